// The core's SysTick timer: a 24-bit down-counter on the core clock (or a
// eighth of it) that pends the SysTick exception each time it reaches 0.
//
// Where it departs from the chip:
// - The counter's value is computed from the time it was last restarted.
// - A change of the core clock while it runs is taken at the next reload.
// - CALIB reads 9000 (1 ms at 9 MHz, the chip's HCLK/8 reference); writing
//   it is a finding.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/device.hpp"
#include "sim/nvic.hpp"
#include "sim/rcc.hpp"
#include "sim/scheduler.hpp"

namespace sim {

struct SysTickRegisters;

class SysTickTimer : public Device, public EventSource {
public:
    SysTickTimer(Scheduler& scheduler, Findings& findings, Rcc& rcc, Nvic& nvic);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset, unsigned size) override;
    void on_due(Time now) override;

    // Each instant the count was restarted while enabled: the show clock
    // counts from the last of them.
    const std::vector<Time>& restarts() const { return restarts_; }
    void on_restart(std::function<void(Time)> hook) { on_restart_ = std::move(hook); }

private:
    friend struct SysTickRegisters;
    // What a write to each register does once it is stored.
    void ctrl_written(std::uint32_t old_ctrl, std::uint32_t written);
    void load_written(std::uint32_t old_load, std::uint32_t written);
    void val_written(std::uint32_t unused, std::uint32_t written);
    std::uint32_t calibration() const;
    // The clock that counts, and the count, under the CTRL value `ctrl`.
    Time clock_period(std::uint32_t ctrl) const;
    std::uint32_t value_under(std::uint32_t ctrl) const;
    std::uint32_t current_value() const { return value_under(ctrl_); }
    void restart(Time now);
    void schedule();

    Scheduler& scheduler_;
    Reporter report_;
    Rcc& rcc_;
    Nvic& nvic_;
    // From their reset values in the reference; COUNTFLAG is CTRL's, set as
    // the count reaches 0.
    std::uint32_t ctrl_ = 0;
    std::uint32_t load_ = 0;
    // The count is 0 at `zero_time_`; it reloads one clock later, then counts
    // down to 0 again LOAD clocks after that.
    Time zero_time_ = 0;
    std::uint32_t stopped_value_ = 0;
    std::vector<Time> restarts_;
    std::function<void(Time)> on_restart_;
};

}  // namespace sim
