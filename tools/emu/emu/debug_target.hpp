// The emulated core as GDB sees it: its registers and memory, breakpoints
// and watchpoints as the Cortex-M3's debug units offer them, and the board's
// time, which stands still while the core is halted.
//
// Where it departs from the chip's debug access:
// - Software breakpoints cost no flash write and have no limit; hardware
//   ones are limited to the six code comparators of the flash patch unit.
// - Watchpoints are the data watch unit's four comparators, each over a
//   naturally aligned power-of-two range; the core stops at the next
//   instruction boundary after the access.
// - A step, a halt or a breakpoint inside an IT block comes at the block's
//   end: a step of the IT instruction runs the block whole, and a
//   breakpoint on one of its instructions is passed over.
// - Stepping takes interrupts where running does, at the boundaries of the
//   emulator's blocks, never between two steps inside one: debugging leaves
//   the show's timing exactly as it would have been.
// - Memory reads of the peripheral and system regions show the models'
//   registers without side effects and without findings (the chip's
//   debugger would read them with their side effects, clearing what a read
//   clears). An offset a model does not hold reads as the model answers it
//   (zero), a word of the System Control Space that no model holds as
//   zero; a range that runs into a peripheral region where nothing answers
//   gives the part before it.
// - `monitor reset` resets the core alone, as the debug-only VECTRESET
//   does: its registers and the NVIC's active exceptions; the peripherals,
//   SysTick, the NVIC's enables, pending bits and priorities, RAM and board
//   time are left as they are.
// - `monitor until` and `cue` refuse a point at or past the run's end,
//   where the run, and with it the session, would end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "emu/cortex_m3.hpp"
#include "gdb/target.hpp"

namespace emu {

class DebugTarget : public gdb::Target {
public:
    // The core must be at reset, not yet run. The run ends when the show
    // clock reads `run_end`: no `monitor` run goes past it.
    explicit DebugTarget(CortexM3& core, sim::Time run_end = sim::NEVER);

    std::optional<std::uint32_t> read_register(gdb::Register r) override;
    bool write_register(gdb::Register r, std::uint32_t value) override;
    std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> bytes) override;
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override;
    bool insert_breakpoint(gdb::BreakKind kind, std::uint32_t address) override;
    bool remove_breakpoint(gdb::BreakKind kind, std::uint32_t address) override;
    bool insert_watchpoint(gdb::WatchKind kind, std::uint32_t address, std::uint32_t length) override;
    bool remove_watchpoint(gdb::WatchKind kind, std::uint32_t address, std::uint32_t length) override;
    gdb::Stop resume(const gdb::InterruptCheck& interrupted) override;
    gdb::Stop step(const gdb::InterruptCheck& interrupted) override;
    std::string describe_time() override;
    gdb::MonitorRun run_until_show_time(std::uint64_t ms, const gdb::InterruptCheck& interrupted) override;
    gdb::MonitorRun run_to_cue(std::uint32_t cue, const gdb::InterruptCheck& interrupted) override;
    std::optional<std::string> describe_peripheral(std::string_view name) override;
    void reset() override;
    void kill() override;
    void detach() override;

private:
    struct Breakpoint {
        gdb::BreakKind kind;
        std::uint32_t address;
    };
    struct Watchpoint {
        gdb::WatchKind kind;
        std::uint32_t address;
        std::uint32_t length;
    };

    CortexM3& core_;
    sim::Time run_end_;  // on the show clock
    std::vector<Breakpoint> breakpoints_;
    std::vector<Watchpoint> watchpoints_;

    // While running: where to stop besides breakpoints and watchpoints.
    const gdb::InterruptCheck* interrupted_ = nullptr;
    bool interrupt_seen_ = false;
    std::optional<sim::Time> stop_at_show_time_;
    std::optional<std::uint32_t> stop_at_cue_;
    std::uint32_t blocks_ = 0;

    std::uint32_t cue_index_ = 0, cue_table_ = 0, cue_count_ = 0;
    std::uint32_t cue_wait_ = 0, cue_wait_end_ = 0;
    std::uint32_t show_clock_ = 0;
    std::uint32_t main_ = 0;
    bool static_storage_ready_ = false;  // the start-up has run: main has been entered

    void before_block(std::uint32_t pc);
    bool cue_has_begun(std::uint32_t pc);
    sim::Time cue_due(std::uint32_t cue);  // on the show clock
    gdb::Stop run(const gdb::InterruptCheck& interrupted);
    gdb::Stop stop_for(Halt halt);
    void remove_all_points();
    std::uint32_t ram_word(std::uint32_t address);
};

}  // namespace emu
