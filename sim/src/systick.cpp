#include "sim/systick.hpp"

namespace sim {

namespace {

constexpr std::uint32_t CTRL_ENABLE = 1U << 0;
constexpr std::uint32_t CTRL_TICKINT = 1U << 1;
constexpr std::uint32_t CTRL_CLKSOURCE = 1U << 2;
constexpr std::uint32_t CTRL_COUNTFLAG = 1U << 16;
constexpr std::uint32_t COUNT_MASK = 0x00FFFFFFU;
constexpr std::uint32_t CALIB = 9000;

}  // namespace

Time SysTickTimer::clock_period() const {
    const Time core = rcc_.core_cycle();
    return (ctrl_ & CTRL_CLKSOURCE) != 0U ? core : core * 8U;
}

std::uint32_t SysTickTimer::current_value() const {
    if ((ctrl_ & CTRL_ENABLE) == 0U) {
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
    case 0x0: {
        const std::uint32_t value = ctrl_ | (count_flag_ ? CTRL_COUNTFLAG : 0U);
        count_flag_ = false;  // reading CTRL clears COUNTFLAG
        return value;
    }
    case 0x4: return load_;
    case 0x8: return current_value();
    case 0xC: return CALIB;
    default: return 0;
    }
}

std::uint32_t SysTickTimer::peek(std::uint32_t offset, unsigned size) {
    if ((offset & ~3U) == 0x0) {
        return ctrl_ | (count_flag_ ? CTRL_COUNTFLAG : 0U);  // without clearing COUNTFLAG
    }
    return read(offset, size);
}

void SysTickTimer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const Time now = scheduler_.now();
    switch (offset & ~3U) {
    case 0x0: {
        const bool was_enabled = (ctrl_ & CTRL_ENABLE) != 0U;
        if (was_enabled) {
            stopped_value_ = current_value();
        }
        ctrl_ = merge_narrow_write(ctrl_, offset, size, value) & (CTRL_ENABLE | CTRL_TICKINT | CTRL_CLKSOURCE);
        if (!was_enabled && (ctrl_ & CTRL_ENABLE) != 0U) {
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
    case 0x4: load_ = value & COUNT_MASK; break;
    case 0x8:
        // Any write clears the count and COUNTFLAG; the next clock reloads.
        count_flag_ = false;
        stopped_value_ = 0;
        if ((ctrl_ & CTRL_ENABLE) != 0U) {
            restart(now);
        }
        break;
    default: break;
    }
    due = (ctrl_ & CTRL_ENABLE) != 0U && load_ != 0U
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
    if ((ctrl_ & CTRL_TICKINT) != 0U) {
        nvic_.pend(EXCEPTION_SYSTICK);
    }
    due = now + static_cast<Time>(load_ + 1U) * clock_period();
}

}  // namespace sim
