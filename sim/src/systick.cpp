#include "sim/systick.hpp"

#include "sim/chip_registers.hpp"

namespace sim {

namespace {

namespace systick = chip::SysTick;
namespace ctrl = chip::SysTick::CTRL;
constexpr std::uint32_t CTRL_WRITABLE = ctrl::ENABLE.mask | ctrl::TICKINT.mask | ctrl::CLKSOURCE.mask;
// COUNTFLAG is read-only and cleared by a read of CTRL (Cortex-M3 generic
// user guide, 4.4.1); the reference lists it with the register's access.
constexpr std::uint32_t COUNTFLAG = ctrl::COUNTFLAG.mask;
// The STM32F103's calibration value: 1 ms at its 9 MHz HCLK/8 reference.
// The reference gives factory-calibrated values as 0.
constexpr std::uint32_t CALIB = 9000;

}  // namespace

Time SysTickTimer::clock_period() const {
    const Time core = rcc_.core_cycle();
    return (ctrl_ & ctrl::CLKSOURCE.mask) != 0U ? core : core * 8U;
}

std::uint32_t SysTickTimer::current_value() const {
    if ((ctrl_ & ctrl::ENABLE.mask) == 0U) {
        return stopped_value_;
    }
    const Time elapsed = (scheduler_.now() - zero_time_) / clock_period();
    if (elapsed == 0 || load_ == 0) {
        return 0;
    }
    return load_ + 1U - static_cast<std::uint32_t>(elapsed);
}

std::uint32_t SysTickTimer::read(std::uint32_t offset, unsigned size) {
    static_cast<void>(size);
    switch (offset & ~3U) {
    case ctrl::OFFSET: {
        const std::uint32_t value = ctrl_ | (count_flag_ ? COUNTFLAG : 0U);
        count_flag_ = false;  // reading CTRL clears COUNTFLAG
        return value;
    }
    case systick::LOAD::OFFSET: return load_;
    case systick::VAL::OFFSET: return current_value();
    case systick::CALIB::OFFSET: return CALIB;
    default: return 0;
    }
}

std::uint32_t SysTickTimer::peek(std::uint32_t offset, unsigned size) {
    if ((offset & ~3U) == ctrl::OFFSET) {
        return ctrl_ | (count_flag_ ? COUNTFLAG : 0U);  // without clearing COUNTFLAG
    }
    return read(offset, size);
}

void SysTickTimer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const Time now = scheduler_.now();
    switch (offset & ~3U) {
    case ctrl::OFFSET: {
        const bool was_enabled = (ctrl_ & ctrl::ENABLE.mask) != 0U;
        if (was_enabled) {
            stopped_value_ = current_value();
        }
        ctrl_ = merge_narrow_write(ctrl_, offset, size, value) & CTRL_WRITABLE;
        if (!was_enabled && (ctrl_ & ctrl::ENABLE.mask) != 0U) {
            if (stopped_value_ == 0U) {
                restart(now);
            } else {
                // Resumes from the held value: it reaches 0 that many clocks on.
                zero_time_ = now + static_cast<Time>(stopped_value_) * clock_period() -
                             static_cast<Time>(load_ + 1U) * clock_period();
            }
        }
        break;
    }
    case systick::LOAD::OFFSET: load_ = value & systick::LOAD::RELOAD.mask; break;
    case systick::VAL::OFFSET:
        // Any write clears the count and COUNTFLAG; the next clock reloads.
        count_flag_ = false;
        stopped_value_ = 0;
        if ((ctrl_ & ctrl::ENABLE.mask) != 0U) {
            restart(now);
        }
        break;
    default: report_("SysTick.CALIB: written, but it is read-only"); break;
    }
    due = (ctrl_ & ctrl::ENABLE.mask) != 0U && load_ != 0U
              ? zero_time_ + static_cast<Time>(load_ + 1U) * clock_period()
              : NEVER;
}

void SysTickTimer::restart(Time now) {
    zero_time_ = now;
    restarts_.push_back(now);
    if (on_restart_) {
        on_restart_(now);
    }
}

void SysTickTimer::on_due(Time now) {
    zero_time_ = now;
    count_flag_ = true;
    if ((ctrl_ & ctrl::TICKINT.mask) != 0U) {
        nvic_.pend(EXCEPTION_SYSTICK);
    }
    due = now + static_cast<Time>(load_ + 1U) * clock_period();
}

}  // namespace sim
