#include "sim/systick.hpp"

#include "sim/chip_registers.hpp"
#include "sim/register_map.hpp"

namespace sim {

namespace {

namespace systick = chip::SysTick;
namespace ctrl = chip::SysTick::CTRL;
// The STM32F103's calibration value: 1 ms at its 9 MHz HCLK/8 reference.
// The reference gives factory-calibrated values as 0.
constexpr std::uint32_t CALIB = 9000;

constexpr RegisterDecl<SysTickTimer> reg(std::uint32_t offset) { return {systick::BLOCK, offset}; }

}  // namespace

// On the core's private peripheral bus: a byte or halfword write reaches its
// own bytes. COUNTFLAG is cleared by a read of CTRL, not by a peek (Cortex-M3
// generic user guide, 4.4.1: rc_r in the reference).
struct SysTickRegisters {
    static constexpr RegisterMap MAP{
        systick::BLOCK,
        {
            reg(ctrl::OFFSET).in<&SysTickTimer::ctrl_>().then(&SysTickTimer::ctrl_written),
            reg(systick::LOAD::OFFSET).in<&SysTickTimer::load_>().then(&SysTickTimer::load_written),
            reg(systick::VAL::OFFSET).reads(&SysTickTimer::current_value).then(&SysTickTimer::val_written),
            reg(systick::CALIB::OFFSET).reads(&SysTickTimer::calibration).write_not_modelled("it is read-only"),
        },
    };
};

SysTickTimer::SysTickTimer(Scheduler& scheduler, Findings& findings, Rcc& rcc, Nvic& nvic)
    : scheduler_(scheduler), report_(findings, scheduler), rcc_(rcc), nvic_(nvic) {
    SysTickRegisters::MAP.reset(*this);
}

Time SysTickTimer::clock_period(std::uint32_t ctrl) const {
    const Time core = rcc_.core_cycle();
    return (ctrl & ctrl::CLKSOURCE.mask) != 0U ? core : core * 8U;
}

std::uint32_t SysTickTimer::value_under(std::uint32_t ctrl) const {
    if ((ctrl & ctrl::ENABLE.mask) == 0U) {
        return stopped_value_;
    }
    const Time elapsed = (scheduler_.now() - zero_time_) / clock_period(ctrl);
    if (elapsed == 0 || load_ == 0) {
        return 0;
    }
    return load_ + 1U - static_cast<std::uint32_t>(elapsed);
}

std::uint32_t SysTickTimer::calibration() const { return CALIB; }

std::uint32_t SysTickTimer::read(std::uint32_t offset, unsigned size) {
    return SysTickRegisters::MAP.read(*this, report_, "SysTick", offset, size);
}

std::uint32_t SysTickTimer::peek(std::uint32_t offset, unsigned size) {
    return SysTickRegisters::MAP.peek(*this, offset, size);
}

void SysTickTimer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    SysTickRegisters::MAP.write(*this, report_, "SysTick", offset, size, value);
}

void SysTickTimer::ctrl_written(std::uint32_t old_ctrl, std::uint32_t /*written*/) {
    const bool was_enabled = (old_ctrl & ctrl::ENABLE.mask) != 0U;
    if (was_enabled) {
        stopped_value_ = value_under(old_ctrl);  // the count as it stood
    }
    if (!was_enabled && (ctrl_ & ctrl::ENABLE.mask) != 0U) {
        if (stopped_value_ == 0U) {
            restart(scheduler_.now());
        } else {
            // Resumes from the held value: it reaches 0 that many clocks on.
            const Time clock = clock_period(ctrl_);
            zero_time_ = scheduler_.now() + static_cast<Time>(stopped_value_) * clock -
                         static_cast<Time>(load_ + 1U) * clock;
        }
    }
    schedule();
}

void SysTickTimer::load_written(std::uint32_t /*old_load*/, std::uint32_t /*written*/) { schedule(); }

// Any write clears the count and COUNTFLAG; the next clock reloads.
void SysTickTimer::val_written(std::uint32_t /*unused*/, std::uint32_t /*written*/) {
    ctrl_ &= ~ctrl::COUNTFLAG.mask;
    stopped_value_ = 0;
    if ((ctrl_ & ctrl::ENABLE.mask) != 0U) {
        restart(scheduler_.now());
    }
    schedule();
}

void SysTickTimer::schedule() {
    due = (ctrl_ & ctrl::ENABLE.mask) != 0U && load_ != 0U
              ? zero_time_ + static_cast<Time>(load_ + 1U) * clock_period(ctrl_)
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
    ctrl_ |= ctrl::COUNTFLAG.mask;
    if ((ctrl_ & ctrl::TICKINT.mask) != 0U) {
        nvic_.pend(EXCEPTION_SYSTICK);
    }
    due = now + static_cast<Time>(load_ + 1U) * clock_period(ctrl_);
}

}  // namespace sim
