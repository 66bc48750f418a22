#include "sim/timer.hpp"

namespace sim {

namespace {

constexpr std::uint32_t CR1_UDIS = 1U << 1;
constexpr std::uint32_t CR1_URS = 1U << 2;
constexpr std::uint32_t DIER_UIE = 1U << 0;
constexpr std::uint32_t DIER_UDE = 1U << 8;
constexpr std::uint32_t DIER_INTERRUPTS = 0x5FU;
constexpr std::uint32_t SR_UIF = 1U << 0;
constexpr std::uint32_t SR_WRITABLE = 0x1E5FU;
constexpr std::uint32_t EGR_UG = 1U << 0;

}  // namespace

std::uint32_t Timer::counter() const {
    if (!running()) {
        return count_;
    }
    return count_ + static_cast<std::uint32_t>((scheduler_.now() - count_time_) / tick_);
}

std::uint32_t Timer::register_at(std::uint32_t offset) const {
    switch (offset & ~3U) {
    case 0x00: return cr1_;
    case 0x04: return cr2_;
    case 0x08: return smcr_;
    case 0x0C: return dier_;
    case 0x10: return sr_;
    case 0x18: return ccmr1_;
    case 0x1C: return ccmr2_;
    case 0x20: return ccer_;
    case 0x24: return counter();
    case 0x28: return psc_;
    case 0x2C: return arr_;
    case 0x34: return ccr_[0];
    case 0x38: return ccr_[1];
    case 0x3C: return ccr_[2];
    case 0x40: return ccr_[3];
    case 0x48: return dcr_;
    default: return 0;  // EGR is write-only
    }
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned size) {
    static_cast<void>(size);
    return register_at(offset);
}

void Timer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const Time now = scheduler_.now();
    const std::uint32_t v = merge_narrow_write(register_at(offset), offset, size, value) & 0xFFFFU;
    switch (offset & ~3U) {
    case 0x00: {
        const bool was_running = running();
        cr1_ = v & 0x3FFU;
        if (!was_running && running()) {
            start(now);
        } else if (was_running && !running()) {
            freeze(now);
        }
        break;
    }
    case 0x04: cr2_ = v & 0xF8U; break;
    case 0x08: smcr_ = v; break;
    case 0x0C:
        dier_ = v & 0x5F5FU;
        update_line();
        break;
    case 0x10:
        sr_ &= v | ~SR_WRITABLE;  // a flag clears where 0 is written
        update_line();
        break;
    case 0x14:
        if ((v & EGR_UG) != 0U) {
            freeze(now);
            count_ = 0;
            if (running()) {
                start(now);
            }
            update_event(false);
        }
        break;
    case 0x18: ccmr1_ = v; break;
    case 0x1C: ccmr2_ = v; break;
    case 0x20: ccer_ = v & 0x3333U; break;
    case 0x24:
        freeze(now);  // the prescaler keeps its phase
        count_ = v;
        break;
    case 0x28: psc_ = v; break;
    case 0x2C:
        freeze(now);
        arr_ = v;
        rebuild_stops();
        break;
    case 0x34:
    case 0x38:
    case 0x3C:
    case 0x40:
        ccr_[((offset & ~3U) - 0x34U) / 4U] = v;
        rebuild_stops();
        break;
    case 0x48: dcr_ = v & 0x1F1FU; break;
    default: break;
    }
    schedule();
}

void Timer::start(Time now) {
    tick_ = units_per_cycle(rcc_.apb1_timer_hz()) * (psc_active_ + 1U);
    count_time_ = now;
}

// Folds the ticks elapsed so far into count_, so count_time_ can move to now.
void Timer::freeze(Time now) {
    if (running() && tick_ != 0) {
        const Time ticks = (now - count_time_) / tick_;
        count_ += static_cast<std::uint32_t>(ticks);
        count_time_ += ticks * tick_;
    }
}

// The counts that matter in a period: each compare value within it, and
// the wrap, where a compare value of 0 matches too.
void Timer::rebuild_stops() {
    const std::uint32_t period = period_ticks();
    stop_count_ = 0;
    std::uint8_t at_wrap = 0;
    for (unsigned ch = 0; ch < 4; ++ch) {
        const std::uint32_t target = ccr_[ch];
        if (target == 0) {
            at_wrap = static_cast<std::uint8_t>(at_wrap | (1U << ch));
            continue;
        }
        if (target >= period) {
            continue;  // never reached
        }
        unsigned i = 0;
        while (i < stop_count_ && stops_[i].count < target) {
            ++i;
        }
        if (i < stop_count_ && stops_[i].count == target) {
            stops_[i].channels = static_cast<std::uint8_t>(stops_[i].channels | (1U << ch));
            continue;
        }
        for (unsigned j = stop_count_; j > i; --j) {
            stops_[j] = stops_[j - 1];
        }
        stops_[i] = {target, static_cast<std::uint8_t>(1U << ch), false};
        ++stop_count_;
    }
    stops_[stop_count_++] = {period, at_wrap, true};
}

void Timer::schedule() {
    if (!running() || tick_ == 0 || tick_ == NEVER) {
        due = NEVER;
        return;
    }
    const std::uint32_t period = period_ticks();
    const std::uint32_t now_count = count_ < period ? count_ : count_ % period;
    next_stop_ = 0;
    while (stops_[next_stop_].count <= now_count) {
        ++next_stop_;  // ends at the wrap at the latest
    }
    due = count_time_ + static_cast<Time>(stops_[next_stop_].count - now_count) * tick_;
}

// While nothing else is due and nothing needs the CPU's attention, the timer
// runs its next stops in the same call: a frame's thousands of DMA requests
// then cost no trip through the scheduler each.
void Timer::on_due(Time now) {
    for (;;) {
        const Stop stop = stops_[next_stop_];
        count_time_ = now;
        if (stop.update) {
            count_ = 0;
            update_event(true);
        } else {
            count_ = stop.count;
        }
        for (unsigned ch = 0; stop.channels >> ch != 0; ++ch) {
            if (((stop.channels >> ch) & 1U) != 0U) {
                compare_event(ch);
            }
        }
        next_stop_ = stop.update ? 0 : next_stop_ + 1;
        due = now + static_cast<Time>(stops_[next_stop_].count - count_) * tick_;
        if (!scheduler_.may_run_ahead(due)) {
            return;
        }
        now = due;
        due = NEVER;
        scheduler_.run_ahead_to(now);
    }
}

void Timer::update_event(bool overflow) {
    if ((cr1_ & CR1_UDIS) != 0U) {
        return;
    }
    if (psc_active_ != psc_) {
        psc_active_ = psc_;
        if (running()) {
            tick_ = units_per_cycle(rcc_.apb1_timer_hz()) * (psc_active_ + 1U);
        }
    }
    // With URS set, only an overflow raises the flag, not a software update.
    if ((cr1_ & CR1_URS) == 0U || overflow) {
        sr_ |= SR_UIF;
    }
    if ((dier_ & DIER_UDE) != 0U) {
        dma_.request(wiring_.update_channel);
    }
    update_line();
}

void Timer::compare_event(unsigned channel) {
    sr_ |= 1U << (channel + 1U);
    if ((dier_ & (1U << (channel + 9U))) != 0U) {
        dma_.request(wiring_.cc_channels[channel]);
    }
    update_line();
}

void Timer::update_line() {
    const bool asserted = (sr_ & dier_ & DIER_INTERRUPTS) != 0U;
    if (asserted != line_) {
        line_ = asserted;
        nvic_.set_line(wiring_.irq, asserted);
    }
}

}  // namespace sim
