/*
 * Ties each watchpoint to a unicorn memory hook; a hit is only recorded here, and the core stops
 * later, when before_instruction or take_watch_hit finds it pending.
 */
#include "debug_state.hpp"

#include <unicorn/unicorn.h>

#include <stdexcept>

#include <fmt/format.h>

namespace emu {

namespace {

void on_watchpoint(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* self) {
    // Hooks are added for reads and writes only, so anything but a write is a read.
    static_cast<DebugState*>(self)->watched_access(static_cast<std::uint32_t>(address), static_cast<unsigned>(size),
                                                   type == UC_MEM_WRITE);
}

}  // namespace

void DebugState::add_watchpoint(uc_engine* uc, std::uint32_t address, std::uint32_t size, Access access) {
    const int type = access == Access::Read ? UC_HOOK_MEM_READ
                     : access == Access::Write ? UC_HOOK_MEM_WRITE
                                               : (UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE);
    uc_hook h;
    // Unicorn's end is inclusive: 4 bytes at 0x20000000 end at 0x20000003. Size must not be 0,
    // since a begin above the end hooks every address. Unicorn keeps `this`, so the hook must not
    // outlive it.
    if (const uc_err err = uc_hook_add(uc, &h, type, reinterpret_cast<void*>(on_watchpoint), this, address,
                                       address + size - 1);
        err != UC_ERR_OK) {
        throw std::runtime_error(fmt::format("unicorn: watchpoint: {}", uc_strerror(err)));
    }
    watchpoints_.push_back({address, size, access, h});
}

// Removes one match per call, as duplicates each own a hook; no match does nothing.
void DebugState::remove_watchpoint(uc_engine* uc, std::uint32_t address, std::uint32_t size, Access access) {
    for (auto it = watchpoints_.begin(); it != watchpoints_.end(); ++it) {
        if (it->address == address && it->size == size && it->access == access) {
            uc_hook_del(uc, it->hook);
            // Erasing invalidates the iterator, so the hook is deleted first and the loop ends
            // here.
            watchpoints_.erase(it);
            return;
        }
    }
}

}  // namespace emu
