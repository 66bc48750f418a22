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
#include "sim/register_map.hpp"
#include "sim/scheduler.hpp"

namespace sim {

struct DwtRegisters;

class Dwt {
public:
    Dwt(Scheduler& scheduler, Rcc& rcc, Findings& findings);
    Dwt(const Dwt&) = delete;
    Dwt& operator=(const Dwt&) = delete;

    // DWT at 0xE0001000, and the debug block's registers at 0xE000EDF0.
    Device& dwt_registers() { return dwt_device_; }
    Device& debug_registers() { return debug_device_; }
    std::uint32_t cycle_count() const;

private:
    friend struct DwtRegisters;
    static bool counting(std::uint32_t ctrl, std::uint32_t demcr);
    // Keeps the count as it stood under the enables `ctrl` and `demcr`,
    // counting on from here if the registers now enable it.
    void hold(std::uint32_t ctrl, std::uint32_t demcr);
    std::uint32_t ctrl_value() const;
    void ctrl_written(const LaneWrite& write);
    void cyccnt_written(const LaneWrite& write);
    void demcr_written(std::uint32_t old_demcr, std::uint32_t written);

    Rcc& rcc_;
    Reporter report_;
    // Every bit of DWT_CTRL written but NUMCOMP, which is read-only.
    std::uint32_t ctrl_ = 0;
    std::uint32_t demcr_ = 0;  // from its reset value in the reference
    // The count was `held_` at core cycle `held_at_`.
    std::uint32_t held_ = 0;
    std::uint64_t held_at_ = 0;
    DeclaredBlock<Dwt> dwt_device_;
    DeclaredBlock<Dwt> debug_device_;
};

}  // namespace sim
