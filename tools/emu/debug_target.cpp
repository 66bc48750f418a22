#include "emu/debug_target.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "platform/memory_map.hpp"
#include "sim/register_directory.hpp"

namespace emu {

namespace {

constexpr std::size_t CODE_COMPARATORS = 6;   // the flash patch unit's instruction comparators
constexpr std::size_t DATA_COMPARATORS = 4;   // the data watch unit's comparators
constexpr std::uint32_t LARGEST_WATCH = 1U << 15;  // its widest address mask
constexpr std::uint32_t CODE_REGION_END = 0x20000000;
// How often a running core asks whether the client wants it stopped.
constexpr std::uint32_t BLOCKS_PER_INTERRUPT_CHECK = 4096;

Access access_of(gdb::WatchKind kind) {
    switch (kind) {
    case gdb::WatchKind::Write: return Access::Write;
    case gdb::WatchKind::Read: return Access::Read;
    case gdb::WatchKind::Access: break;
    }
    return Access::Either;
}

// The peripheral and system regions: the bus's, not the core's memory.
bool on_the_bus(std::uint32_t address) { return address >= platform::memory_map::PERIPHERALS.base; }

// The System Control Space's words that no register holds read as zero.
using platform::memory_map::SYSTEM_CONTROL_SPACE;

}  // namespace

DebugTarget::DebugTarget(CortexM3& core, sim::Time run_end) : core_(core), run_end_(run_end) {
    const elf::Image& image = core.image();
    // Only the cue index is sure to be there (the loader checks it): an
    // image without the others is debugged without what they give.
    cue_index_ = core.address_of("instrNum");
    if (const auto clock = image.symbol("lifeClock")) {
        show_clock_ = clock->address;
    }
    if (const auto table = image.symbol("script")) {
        cue_table_ = table->address;
        cue_count_ = table->size / 4;
    }
    if (const auto main = image.symbol("main")) {
        main_ = main->address;
    }
    if (const auto wait = image.symbol("waitForCue")) {
        cue_wait_ = wait->address;
        // A symbol's size may run past the top of the address space.
        cue_wait_end_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{wait->address} + wait->size, 0xFFFFFFFFU));
    }
    core.before_block([this](std::uint32_t pc) { before_block(pc); });
}

static_assert(gdb::REGISTER_COUNT == CORE_REGISTER_COUNT, "GDB's registers are the core's, in its order");

std::optional<std::uint32_t> DebugTarget::read_register(gdb::Register r) {
    const std::uint32_t value = core_.read_register(static_cast<CoreRegister>(r));
    // The core runs Thumb code only: the PC's bit 0 is no part of the address.
    return r == gdb::Register::PC ? value & ~1U : value;
}

bool DebugTarget::write_register(gdb::Register r, std::uint32_t value) {
    core_.write_register(static_cast<CoreRegister>(r), r == gdb::Register::PC ? value | 1U : value);
    return true;
}

std::uint32_t DebugTarget::ram_word(std::uint32_t address) {
    std::uint32_t value = 0;
    core_.read_memory(address, &value, sizeof value);
    return value;
}

std::size_t DebugTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> bytes) {
    if (!on_the_bus(address) && core_.read_memory(address, bytes.data(), bytes.size())) {
        return bytes.size();
    }
    // Word by word, as the registers are laid out; a range that runs out of
    // memory or into nothing gives what lies before.
    sim::Board& board = core_.board();
    // A look, not an access: what a model reports of an offset it does not
    // model is no finding of the firmware's.
    const sim::Findings findings = board.findings;
    std::size_t read = 0;
    while (read < bytes.size()) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(read);
        if (at < address) {
            break;  // past the top of the address space
        }
        const std::uint32_t word_address = at & ~3U;
        std::uint32_t word = 0;
        if (!on_the_bus(at)) {
            if (!core_.read_memory(at, &bytes[read], 1)) {
                break;
            }
            ++read;
            continue;
        }
        if (!board.bus.peek(word_address, 4, word) && !SYSTEM_CONTROL_SPACE.contains(word_address)) {
            break;
        }
        for (std::uint32_t b = at - word_address; b < 4 && read < bytes.size(); ++b, ++read) {
            bytes[read] = static_cast<std::uint8_t>(word >> (8 * b));
        }
    }
    board.findings = findings;
    return read;
}

bool DebugTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (std::uint64_t{address} + bytes.size() > 0x1'0000'0000ULL) {
        return false;  // past the top of the address space
    }
    if (!on_the_bus(address)) {
        return core_.write_memory(address, bytes.data(), bytes.size());
    }
    // As the core's stores: the largest naturally aligned accesses, on the
    // board at the core's time.
    core_.sync_board();
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint32_t at = address + static_cast<std::uint32_t>(i);
        unsigned size = 4;
        while (size > 1 && ((at % size) != 0 || bytes.size() - i < size)) {
            size /= 2;
        }
        std::uint32_t value = 0;
        for (unsigned b = 0; b < size; ++b) {
            value |= static_cast<std::uint32_t>(bytes[i + b]) << (8 * b);
        }
        if (!core_.board().bus.write(at, size, value)) {
            return false;
        }
        i += size;
    }
    return true;
}

bool DebugTarget::insert_breakpoint(gdb::BreakKind kind, std::uint32_t address) {
    if (kind == gdb::BreakKind::Hardware) {
        const auto hardware = std::count_if(breakpoints_.begin(), breakpoints_.end(),
                                            [](const Breakpoint& b) { return b.kind == gdb::BreakKind::Hardware; });
        if (static_cast<std::size_t>(hardware) >= CODE_COMPARATORS || address >= CODE_REGION_END) {
            return false;
        }
    }
    breakpoints_.push_back({kind, address & ~1U});
    core_.add_breakpoint(address);
    return true;
}

bool DebugTarget::remove_breakpoint(gdb::BreakKind kind, std::uint32_t address) {
    const auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), [&](const Breakpoint& b) {
        return b.kind == kind && b.address == (address & ~1U);
    });
    if (it == breakpoints_.end()) {
        return false;
    }
    breakpoints_.erase(it);
    // Another kind may still sit at the same address.
    if (std::none_of(breakpoints_.begin(), breakpoints_.end(),
                     [&](const Breakpoint& b) { return b.address == (address & ~1U); })) {
        core_.remove_breakpoint(address);
    }
    return true;
}

bool DebugTarget::insert_watchpoint(gdb::WatchKind kind, std::uint32_t address, std::uint32_t length) {
    const bool comparator_fits = std::has_single_bit(length) && length <= LARGEST_WATCH && address % length == 0;
    if (!comparator_fits || watchpoints_.size() >= DATA_COMPARATORS) {
        return false;
    }
    watchpoints_.push_back({kind, address, length});
    core_.add_watchpoint(address, length, access_of(kind));
    return true;
}

bool DebugTarget::remove_watchpoint(gdb::WatchKind kind, std::uint32_t address, std::uint32_t length) {
    const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
        return w.kind == kind && w.address == address && w.length == length;
    });
    if (it == watchpoints_.end()) {
        return false;
    }
    watchpoints_.erase(it);
    core_.remove_watchpoint(address, length, access_of(kind));
    return true;
}

void DebugTarget::remove_all_points() {
    while (!breakpoints_.empty()) {
        remove_breakpoint(breakpoints_.back().kind, breakpoints_.back().address);
    }
    while (!watchpoints_.empty()) {
        const Watchpoint w = watchpoints_.back();
        remove_watchpoint(w.kind, w.address, w.length);
    }
}

sim::Time DebugTarget::cue_due(std::uint32_t cue) {
    const std::uint64_t entry = cue_table_ + 4ULL * cue;
    if (entry > 0xFFFFFFFCULL) {
        return sim::NEVER;  // a table that runs past the top of the address space
    }
    return static_cast<sim::Time>(ram_word(static_cast<std::uint32_t>(entry))) * sim::UNITS_PER_MS;
}

bool DebugTarget::cue_has_begun(std::uint32_t pc) {
    const std::uint32_t cue = *stop_at_cue_;
    const sim::Time due = cue_due(cue);
    const bool waiting = pc >= cue_wait_ && pc < cue_wait_end_;
    // Before main, the index is the start-up's, not the show's.
    return static_storage_ready_ && ram_word(cue_index_) == cue && core_.board().show_time() >= due && !waiting &&
           core_.board().nvic.active_exception() == 0;
}

void DebugTarget::before_block(std::uint32_t pc) {
    if (pc == main_) {
        static_storage_ready_ = true;
    }
    if (interrupted_ == nullptr) {
        return;  // halted, or running on its own after the client left
    }
    const bool reached = (stop_at_show_time_ && core_.board().show_time() >= *stop_at_show_time_) ||
                         (stop_at_cue_ && cue_has_begun(pc));
    if (reached) {
        core_.request_halt();
    } else if (++blocks_ % BLOCKS_PER_INTERRUPT_CHECK == 0 && (*interrupted_)()) {
        interrupt_seen_ = true;
        core_.request_halt();
    }
}

gdb::Stop DebugTarget::stop_for(Halt halt) {
    gdb::Stop stop;
    if (halt == Halt::Watchpoint) {
        const WatchHit& hit = core_.watch_hit();
        for (const Watchpoint& w : watchpoints_) {
            const bool overlaps = hit.address < std::uint64_t{w.address} + w.length &&
                                  w.address < std::uint64_t{hit.address} + hit.size;
            const bool kind_matches = w.kind == gdb::WatchKind::Access || (w.kind == gdb::WatchKind::Write) == hit.write;
            if (overlaps && kind_matches) {
                stop.reason = gdb::Stop::Reason::Watchpoint;
                stop.watch = w.kind;
                stop.address = hit.address;
                break;
            }
        }
    } else if (halt == Halt::Requested && interrupt_seen_) {
        stop.reason = gdb::Stop::Reason::Interrupted;
    }
    return stop;
}

gdb::Stop DebugTarget::run(const gdb::InterruptCheck& interrupted) {
    interrupted_ = &interrupted;
    interrupt_seen_ = false;
    const Halt halt = core_.resume();
    interrupted_ = nullptr;
    stop_at_show_time_.reset();
    stop_at_cue_.reset();
    return stop_for(halt);
}

gdb::Stop DebugTarget::resume(const gdb::InterruptCheck& interrupted) { return run(interrupted); }

gdb::Stop DebugTarget::step(const gdb::InterruptCheck&) { return stop_for(core_.step()); }

std::string DebugTarget::describe_time() {
    core_.sync_board();
    const sim::Board& board = core_.board();
    std::uint64_t life_clock = 0;
    const std::string firmware_clock = show_clock_ != 0 && core_.read_memory(show_clock_, &life_clock, sizeof life_clock)
                                           ? fmt::format("lifeClock {} ms", life_clock)
                                           : std::string("no lifeClock to read");
    return fmt::format("board time {:.6f} ms since reset; show clock {:.6f} ms ({}); cue index {}",
                       sim::to_ms(static_cast<std::int64_t>(board.now())),
                       sim::to_ms(static_cast<std::int64_t>(board.show_time())), firmware_clock,
                       ram_word(cue_index_));
}

gdb::MonitorRun DebugTarget::run_until_show_time(std::uint64_t ms, const gdb::InterruptCheck& interrupted) {
    const sim::Time at = static_cast<sim::Time>(std::min<std::uint64_t>(ms, sim::NEVER / sim::UNITS_PER_MS)) *
                         sim::UNITS_PER_MS;
    if (at >= run_end_) {
        return fmt::format("the run ends at {} ms on the show clock, before {} ms; `continue` plays it to its end",
                           run_end_ / sim::UNITS_PER_MS, ms);
    }
    stop_at_show_time_ = at;
    return run(interrupted);
}

gdb::MonitorRun DebugTarget::run_to_cue(std::uint32_t cue, const gdb::InterruptCheck& interrupted) {
    // Before the start-up has run, the cue index holds whatever RAM held.
    if (cue >= cue_count_ || (static_storage_ready_ && ram_word(cue_index_) > cue) || cue_wait_ == 0) {
        return fmt::format("no cue {} ahead in the show", cue);
    }
    const sim::Time due = cue_due(cue);
    if (due >= run_end_) {
        return fmt::format("cue {} is due at {} ms on the show clock, after the run ends at {} ms", cue,
                           due / sim::UNITS_PER_MS, run_end_ / sim::UNITS_PER_MS);
    }
    stop_at_cue_ = cue;
    return run(interrupted);
}

std::optional<std::string> DebugTarget::describe_peripheral(std::string_view name) {
    core_.sync_board();
    return sim::describe_registers(core_.board().bus, name);
}

void DebugTarget::reset() {
    // The core's reset state: thread mode, no exception active, the masks
    // clear, LR unknown (all ones, as the core leaves it).
    sim::Nvic& nvic = core_.board().nvic;
    while (const int active = nvic.active_exception()) {
        nvic.deactivate(active);
    }
    for (const CoreRegister r : {CoreRegister::PRIMASK, CoreRegister::FAULTMASK, CoreRegister::BASEPRI,
                                 CoreRegister::CONTROL}) {
        core_.write_register(r, 0);
    }
    core_.write_register(CoreRegister::LR, 0xFFFFFFFFU);
    core_.write_register(CoreRegister::XPSR, 1U << 24);  // Thumb, IPSR 0
    core_.reset();
    static_storage_ready_ = false;
}

void DebugTarget::kill() { remove_all_points(); }

void DebugTarget::detach() { remove_all_points(); }

}  // namespace emu
