// What a debugger has asked of the core: its breakpoints, its watchpoints,
// a step, a halt, and the access that hit a watchpoint. The core asks it at
// its existing points (before an instruction under a debugger, at the start
// of a block, where a run comes back) whether to stop; it decides nothing
// about time, and the core charges a stop's instruction once, when it runs.
//
// Private to the emulator's core: CortexM3 offers it through its debug
// access (emu/cortex_m3.hpp says where that departs from the chip).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "emu/cortex_m3.hpp"

struct uc_struct;

namespace emu {

class DebugState {
public:
    // Why the core stops before an instruction, if it does; InItBlock runs
    // it too, as nothing is decided inside an IT block.
    enum class Stop : std::uint8_t { None, InItBlock, Breakpoint, Watchpoint, Stepped };

    // Whether anything asks the core to look at each instruction.
    bool active() const { return stepping_ || watch_pending_ || !breakpoints_.empty() || !watchpoints_.empty(); }

    // Before the instruction at `address` (`size` bytes) runs: whether the
    // debugger stops it. `halfword_at(address)` reads the code.
    template <typename HalfwordAt>
    Stop before_instruction(std::uint32_t address, std::uint32_t size, HalfwordAt halfword_at) {
        // Unicorn runs an IT block to its end whatever a hook asks: a stop
        // inside one would leave its instructions run but never charged.
        if (address >= it_block_first_ && address < it_block_end_) {
            return Stop::InItBlock;
        }
        if (watch_pending_) {
            // The watched access is done and its instruction retired, as
            // the data watch unit stops the core after it.
            watch_pending_ = false;
            return Stop::Watchpoint;
        }
        Stop stop = Stop::None;
        if (stepping_) {
            // The instruction to step runs even at a breakpoint; the next one does not.
            stop = stepped_ ? Stop::Stepped : Stop::None;
            stepped_ = true;
        } else if (address != step_over_ && breakpoints_.contains(address)) {
            stop = Stop::Breakpoint;
        }
        step_over_ = NO_ADDRESS;
        if (stop == Stop::None && size == 2) {
            note_it_block(address, halfword_at);
        }
        return stop;
    }

    // An access hit a watchpoint since the last stop: taken, the core stops.
    bool take_watch_hit() {
        if (!watch_pending_) {
            return false;
        }
        watch_pending_ = false;
        return true;
    }

    // Safe from any thread; taken at the next block boundary.
    void request_halt() { halt_requested_ = true; }
    bool take_halt_request() {
        // A plain load first: the exchange locks the bus, on every block.
        return halt_requested_.load(std::memory_order_relaxed) && halt_requested_.exchange(false);
    }

    // A resume from `pc` runs the instruction there even at a breakpoint.
    void resume_from(std::uint32_t pc) { step_over_ = breakpoints_.contains(pc) ? pc : NO_ADDRESS; }
    void begin_step() {
        stepping_ = true;
        stepped_ = false;
    }
    void end_step() { stepping_ = false; }
    // The core is reset: nothing of before counts.
    void reset() {
        watch_pending_ = false;
        it_block_first_ = it_block_end_ = 0;
    }

    void add_breakpoint(std::uint32_t address) { breakpoints_.insert(address & ~1U); }
    void remove_breakpoint(std::uint32_t address) { breakpoints_.erase(address & ~1U); }
    // Each watchpoint is a memory hook of unicorn's over its range.
    void add_watchpoint(uc_struct* uc, std::uint32_t address, std::uint32_t size, Access access);
    void remove_watchpoint(uc_struct* uc, std::uint32_t address, std::uint32_t size, Access access);
    const WatchHit& watch_hit() const { return watch_hit_; }
    // An access to a watched range: the first of its instruction is the one reported.
    void watched_access(std::uint32_t address, unsigned size, bool write) {
        if (!watch_pending_) {
            watch_hit_ = {address, size, write};
            watch_pending_ = true;
        }
    }

private:
    static constexpr std::uint32_t NO_ADDRESS = 0xFFFFFFFE;

    struct Watchpoint {
        std::uint32_t address;
        std::uint32_t size;
        Access access;
        std::size_t hook;
    };

    std::set<std::uint32_t> breakpoints_;
    std::uint32_t step_over_ = NO_ADDRESS;  // a breakpoint to run past on resume
    bool watch_pending_ = false;            // an access hit a watchpoint: stop before the next instruction
    bool stepping_ = false, stepped_ = false;  // one instruction to run, and whether it has
    std::uint32_t it_block_first_ = 0, it_block_end_ = 0;  // the last IT block seen: [first, end)
    std::vector<Watchpoint> watchpoints_;
    WatchHit watch_hit_;
    std::atomic<bool> halt_requested_{false};

    // If the instruction at `address` is an IT, the addresses of the
    // instructions it makes conditional. By address, not by count: unicorn
    // calls no hook for an instruction whose condition fails.
    template <typename HalfwordAt>
    void note_it_block(std::uint32_t address, HalfwordAt halfword_at) {
        const std::uint16_t it = halfword_at(address);
        const unsigned mask = it & 0xFU;
        if ((it & 0xFF00U) != 0xBF00U || mask == 0) {
            return;  // not IT, or a hint (NOP, YIELD, WFI ...)
        }
        const unsigned count = 4U - static_cast<unsigned>(std::countr_zero(mask));  // the lowest set bit ends the mask
        std::uint32_t end = address + 2;
        for (unsigned i = 0; i < count; ++i) {
            const bool wide = (halfword_at(end) >> 11) >= 0x1DU;  // 0b11101, 0b11110, 0b11111: 32 bits
            end += wide ? 4 : 2;
        }
        it_block_first_ = address + 2;
        it_block_end_ = end;
    }
};

}  // namespace emu
