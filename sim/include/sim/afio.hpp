// The AFIO's remap, event output and external interrupt registers; of them
// only the debug port's configuration acts, on the pins of ports A and B.
//
// Where it departs from the chip:
// - The remaps and the event output are not modelled: setting them is a
//   finding. EXTICR, the event output's pin and MAPR2 are kept and do
//   nothing: no EXTI is modelled, and MAPR2's remaps belong to timers this
//   chip does not have.
// - SWJ_CFG is write-only on the chip (reads undefined): the model reads it
//   as 0 and keeps the written state for the debug pins.
#pragma once

#include <cstdint>

#include "sim/device.hpp"
#include "sim/gpio.hpp"
#include "sim/scheduler.hpp"

namespace sim {

struct AfioRegisters;

class Afio : public Device {
public:
    Afio(const Scheduler& scheduler, Findings& findings, GpioPort& port_a, GpioPort& port_b)
        : report_(findings, scheduler), port_a_(port_a), port_b_(port_b) {
        reset();
    }

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    // MAPR as written, SWJ_CFG included.
    std::uint32_t peek(std::uint32_t offset, unsigned size) override;

private:
    friend struct AfioRegisters;
    void reset();
    void mapr_written(std::uint32_t old_mapr, std::uint32_t written);
    std::uint32_t mapr_as_written() const { return mapr_ | swj_cfg_; }
    void apply_debug_pins();

    Reporter report_;
    GpioPort& port_a_;
    GpioPort& port_b_;
    // From their reset values in the reference (see reset()).
    std::uint32_t evcr_ = 0;
    std::uint32_t mapr_ = 0;     // the fields a read returns
    std::uint32_t swj_cfg_ = 0;  // MAPR's write-only SWJ_CFG, in place
    std::uint32_t exticr_[4] = {};
    std::uint32_t mapr2_ = 0;
};

}  // namespace sim
