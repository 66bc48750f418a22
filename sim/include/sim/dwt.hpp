// The core's cycle counter: DWT CYCCNT, with the trace enable TRCENA in the
// debug block's DEMCR that gates it. Firmware times its waits with it before
// any tick runs.
//
// Where it departs from the chip:
// - Only CYCCNT and its enables are modelled: the comparators, the other
//   profiling counters, vector catch, the debug monitor and the halting
//   debug registers are not. Setting any other DWT_CTRL or DEMCR bit,
//   writing DHCSR, DCRSR or DCRDR, or reaching any other DWT offset is a
//   finding; the halting debug registers read as 0.
// - The count is the core cycles the board has charged (the PC build charges
//   each register access, the emulator each instruction), not a pipeline's.
#pragma once

#include <cstdint>

#include "sim/device.hpp"
#include "sim/findings.hpp"
#include "sim/rcc.hpp"
#include "sim/scheduler.hpp"

namespace sim {

class Dwt {
public:
    Dwt(Scheduler& scheduler, Rcc& rcc, Findings& findings) : rcc_(rcc), report_(findings, scheduler) {}

    // DWT at 0xE0001000, and the debug block's registers at 0xE000EDF0.
    Device& dwt_registers() { return dwt_device_; }
    Device& debug_registers() { return debug_device_; }
    std::uint32_t cycle_count() const;

private:
    bool counting() const;
    void hold();  // keeps the count as it stands, counting on from here if enabled

    std::uint32_t read_dwt(std::uint32_t offset, unsigned size);
    void write_dwt(std::uint32_t offset, unsigned size, std::uint32_t value);
    std::uint32_t read_debug(std::uint32_t offset, unsigned size);
    void write_debug(std::uint32_t offset, unsigned size, std::uint32_t value);

    Rcc& rcc_;
    Reporter report_;
    std::uint32_t ctrl_ = 0;
    std::uint32_t demcr_ = 0;
    // The count was `held_` at core cycle `held_at_`.
    std::uint32_t held_ = 0;
    std::uint64_t held_at_ = 0;
    RegisterBlock<Dwt, &Dwt::read_dwt, &Dwt::write_dwt> dwt_device_{*this};
    RegisterBlock<Dwt, &Dwt::read_debug, &Dwt::write_debug> debug_device_{*this};
};

}  // namespace sim
