#include "sim/timer.hpp"

#include <string>

namespace sim {

namespace {

constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14;
constexpr std::uint32_t CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C;
constexpr std::uint32_t CCR1 = 0x34, CCR4 = 0x40, DCR = 0x48, DMAR = 0x4C;

constexpr std::uint32_t CR1_CEN = 1U << 0;
constexpr std::uint32_t CR1_UDIS = 1U << 1;
constexpr std::uint32_t CR1_URS = 1U << 2;
constexpr std::uint32_t CR1_ARPE = 1U << 7;
constexpr std::uint32_t DIER_UDE = 1U << 8;
constexpr std::uint32_t DIER_INTERRUPTS = 0x5FU;
constexpr std::uint32_t SR_UIF = 1U << 0;
constexpr std::uint32_t SR_TIF = 1U << 6;
constexpr std::uint32_t SR_WRITABLE = 0x1E5FU;
constexpr std::uint32_t EGR_UG = 1U << 0;
constexpr std::uint32_t EGR_TG = 1U << 6;
constexpr std::uint32_t COUNTER_WRAP = 0x10000U;

// The name of the register at a word offset, for findings; null where TIM2
// has none.
const char* register_name(std::uint32_t word) {
    switch (word) {
    case CR1: return "CR1";
    case CR2: return "CR2";
    case SMCR: return "SMCR";
    case DIER: return "DIER";
    case SR: return "SR";
    case EGR: return "EGR";
    case CCMR1: return "CCMR1";
    case CCMR2: return "CCMR2";
    case CCER: return "CCER";
    case CNT: return "CNT";
    case PSC: return "PSC";
    case ARR: return "ARR";
    case CCR1: return "CCR1";
    case CCR1 + 4: return "CCR2";
    case CCR1 + 8: return "CCR3";
    case CCR4: return "CCR4";
    case DCR: return "DCR";
    case DMAR: return "DMAR";
    default: return nullptr;
    }
}

// OCxPE of each channel in CCMR1 / CCMR2.
bool preloaded(std::uint32_t ccmr1, std::uint32_t ccmr2, unsigned channel) {
    const std::uint32_t ccmr = channel < 2 ? ccmr1 : ccmr2;
    return ((ccmr >> (3U + 8U * (channel % 2U))) & 1U) != 0U;
}

}  // namespace

std::uint32_t Timer::counter() const {
    if (!running() || counter_blocked()) {
        return count_;
    }
    return count_ + static_cast<std::uint32_t>((scheduler_.now() - count_time_) / tick_);
}

std::uint32_t Timer::register_at(std::uint32_t offset) const {
    switch (offset & ~3U) {
    case CR1: return cr1_;
    case CR2: return cr2_;
    case SMCR: return smcr_;
    case DIER: return dier_;
    case SR: return sr_;
    case CCMR1: return ccmr1_;
    case CCMR2: return ccmr2_;
    case CCER: return ccer_;
    case CNT: return counter();
    case PSC: return psc_;
    case ARR: return arr_;
    case CCR1:
    case CCR1 + 4:
    case CCR1 + 8:
    case CCR4: return ccr_[((offset & ~3U) - CCR1) / 4U];
    case DCR: return dcr_;
    default: return 0;  // EGR is write-only
    }
}

std::uint32_t Timer::peek(std::uint32_t offset, unsigned size) {
    return narrow_read(register_at(offset), offset, size);
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t word = offset & ~3U;
    if (word == DMAR) {
        report("TIM2.DMAR: read; DMA bursts are not modelled");
    } else if (register_name(word) == nullptr) {
        report("TIM2 offset " + hex(word) + ": read where no register is");
    }
    return peek(offset, size);
}

// TIM2 is on APB1: "the peripheral registers can be accessed by half-words
// or words"; a byte reaches the register repeated in both its bytes.
void Timer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word = offset & ~3U;
    const char* name = register_name(word);
    if (name == nullptr) {
        report("TIM2 offset " + hex(word) + ": written where no register is");
        return;
    }
    const ApbWrite access = apb_write(offset, size, value, 16);
    if (!access.as_addressed) {
        report(widened_write(std::string("TIM2.") + name, offset, size));
    }
    const std::uint32_t v = access.word & 0xFFFFU;
    report_unmodelled(word, v);
    freeze(scheduler_.now());
    write_register(word, v);
    schedule();
}

// Bits that select what this model does not implement.
void Timer::report_unmodelled(std::uint32_t word, std::uint32_t v) {
    struct Field {
        std::uint32_t word;
        std::uint32_t mask;
        const char* name;
        const char* what;
    };
    static constexpr Field FIELDS[] = {
        {CR1, 1U << 3, "CR1.OPM", "one-pulse mode"},
        {CR1, 1U << 4, "CR1.DIR", "down-counting"},
        {CR1, 3U << 5, "CR1.CMS", "centre-aligned counting"},
        {CR2, 1U << 3, "CR2.CCDS", "compare DMA requests on update events"},
        {CR2, 7U << 4, "CR2.MMS", "the trigger output"},
        {SMCR, 7U << 0, "SMCR.SMS", "slave modes"},
        {SMCR, 1U << 14, "SMCR.ECE", "the external clock"},
        {CCMR1, 3U << 0, "CCMR1.CC1S", "input capture"},
        {CCMR1, 3U << 8, "CCMR1.CC2S", "input capture"},
        {CCMR2, 3U << 0, "CCMR2.CC3S", "input capture"},
        {CCMR2, 3U << 8, "CCMR2.CC4S", "input capture"},
        {CCER, 1U << 0, "CCER.CC1E", "the channel outputs"},
        {CCER, 1U << 4, "CCER.CC2E", "the channel outputs"},
        {CCER, 1U << 8, "CCER.CC3E", "the channel outputs"},
        {CCER, 1U << 12, "CCER.CC4E", "the channel outputs"},
        {DMAR, 0xFFFFU, "DMAR", "DMA bursts"},
    };
    for (const Field& f : FIELDS) {
        if (f.word == word && ((v & f.mask) != 0U || word == DMAR)) {
            report(std::string("TIM2.") + f.name + ": set, but " + f.what + " is not modelled");
        }
    }
}

void Timer::write_register(std::uint32_t word, std::uint32_t v) {
    const Time now = scheduler_.now();
    switch (word) {
    case CR1: {
        const bool was_running = running();
        cr1_ = v & 0x3FFU;
        follow_preloads();
        if (!was_running && running()) {
            start(now);
        }
        break;
    }
    case CR2: cr2_ = v & 0xF8U; break;
    case SMCR: smcr_ = v & 0xFFF7U; break;
    case DIER: {
        const std::uint32_t old = dier_;
        dier_ = v & 0x5F5FU;
        withdraw_requests(old);
        update_line();
        break;
    }
    case SR:
        sr_ &= v | ~SR_WRITABLE;  // rc_w0: a flag clears where 0 is written
        update_line();
        break;
    case EGR: {
        std::uint32_t requests = 0;
        if ((v & EGR_UG) != 0U) {
            // "Re-initializes the counter and generates an update of the
            // registers; the prescaler counter is cleared too."
            count_ = 0;
            if (running()) {
                start(now);
            }
            requests |= update_event(false);
        }
        for (unsigned ch = 0; ch < 4; ++ch) {
            if ((v & (2U << ch)) != 0U) {  // CCxG
                requests |= compare_event(ch);
            }
        }
        if ((v & EGR_TG) != 0U) {
            sr_ |= SR_TIF;
            update_line();
        }
        if (requests != 0U) {
            dma_.request_together(requests);
        }
        break;
    }
    case CCMR1:
        ccmr1_ = v;
        follow_preloads();
        break;
    case CCMR2:
        ccmr2_ = v;
        follow_preloads();
        break;
    case CCER: ccer_ = v & 0x3333U; break;
    case CNT: count_ = v; break;  // the prescaler keeps its phase
    case PSC: psc_ = v; break;    // always buffered: taken at the next update
    case ARR:
        arr_ = v;
        follow_preloads();
        break;
    case CCR1:
    case CCR1 + 4:
    case CCR1 + 8:
    case CCR4:
        ccr_[(word - CCR1) / 4U] = v;
        follow_preloads();
        break;
    case DCR: dcr_ = v & 0x1F1FU; break;
    default: break;
    }
}

// Unbuffered registers (ARR without ARPE, CCRx without OCxPE) count as
// written; buffered ones wait for an update event.
void Timer::follow_preloads() {
    if ((cr1_ & CR1_ARPE) == 0U) {
        arr_active_ = arr_;
    }
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (!preloaded(ccmr1_, ccmr2_, ch)) {
            ccr_active_[ch] = ccr_[ch];
        }
    }
    rebuild_stops();
}

void Timer::start(Time now) {
    tick_ = units_per_cycle(rcc_.apb1_timer_hz()) * (psc_active_ + 1U);
    count_time_ = now;
}

// Folds the ticks elapsed so far into count_, so count_time_ can move to now.
void Timer::freeze(Time now) {
    if (running() && tick_ != 0 && tick_ != NEVER && !counter_blocked()) {
        const Time ticks = (now - count_time_) / tick_;
        count_ += static_cast<std::uint32_t>(ticks);
        count_time_ += ticks * tick_;
    } else if (running()) {
        count_time_ = now;
    }
}

// The counts that matter in a period: each compare value within it, and
// the wrap, where a compare value of 0 matches too.
void Timer::rebuild_stops() {
    const std::uint32_t period = period_ticks();
    stop_count_ = 0;
    std::uint8_t at_wrap = 0;
    for (unsigned ch = 0; ch < 4; ++ch) {
        const std::uint32_t target = ccr_active_[ch];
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
    if (!running() || tick_ == 0 || tick_ == NEVER || counter_blocked()) {
        due = NEVER;
        return;
    }
    beyond_arr_ = count_ > arr_active_;
    if (beyond_arr_) {
        // On to 0xFFFF: the compare values on the way, then the roll-over.
        beyond_next_ = COUNTER_WRAP;
        for (const std::uint32_t target : ccr_active_) {
            if (target > count_ && target < beyond_next_) {
                beyond_next_ = target;
            }
        }
        due = count_time_ + static_cast<Time>(beyond_next_ - count_) * tick_;
        return;
    }
    next_stop_ = 0;
    while (stops_[next_stop_].count <= count_) {
        ++next_stop_;  // ends at the wrap at the latest
    }
    due = count_time_ + static_cast<Time>(stops_[next_stop_].count - count_) * tick_;
}

// While nothing else is due and nothing needs the CPU's attention, the timer
// runs its next stops in the same call: a frame's thousands of DMA requests
// then cost no trip through the scheduler each.
void Timer::on_due(Time now) {
    for (;;) {
        count_time_ = now;
        std::uint32_t requests = 0;
        if (beyond_arr_) {
            count_ = beyond_next_ & 0xFFFFU;  // the roll-over is no overflow
            for (unsigned ch = 0; ch < 4; ++ch) {
                if (ccr_active_[ch] == count_) {
                    requests |= compare_event(ch);
                }
            }
        } else {
            const Stop stop = stops_[next_stop_];
            std::uint8_t channels = stop.channels;
            if (stop.update) {
                count_ = 0;
                requests |= update_event(true);
                channels = stops_[stop_count_ - 1].channels;  // as the update may have loaded them
            } else {
                count_ = stop.count;
            }
            for (unsigned ch = 0; channels >> ch != 0; ++ch) {
                if (((channels >> ch) & 1U) != 0U) {
                    requests |= compare_event(ch);
                }
            }
        }
        if (requests != 0U) {
            dma_.request_together(requests);
        }
        schedule();
        if (due == NEVER || !scheduler_.may_run_ahead(due)) {
            return;
        }
        now = due;
        due = NEVER;
        scheduler_.run_ahead_to(now);
    }
}

// The update event: the buffered registers take their preloads, UIF rises
// and the DMA request goes out, unless UDIS disables the event or URS keeps
// it from a software update.
std::uint32_t Timer::update_event(bool overflow) {
    if ((cr1_ & CR1_UDIS) != 0U) {
        return 0;
    }
    if (psc_active_ != psc_) {
        psc_active_ = psc_;
        if (running()) {
            tick_ = units_per_cycle(rcc_.apb1_timer_hz()) * (psc_active_ + 1U);
        }
    }
    arr_active_ = arr_;
    for (unsigned ch = 0; ch < 4; ++ch) {
        ccr_active_[ch] = ccr_[ch];
    }
    rebuild_stops();
    if ((cr1_ & CR1_URS) != 0U && !overflow) {
        return 0;  // "only counter overflow generates an update interrupt or DMA request"
    }
    sr_ |= SR_UIF;
    update_line();
    return (dier_ & DIER_UDE) != 0U ? 1U << (wiring_.update_channel - 1U) : 0U;
}

std::uint32_t Timer::compare_event(unsigned channel) {
    sr_ |= 1U << (channel + 1U);
    update_line();
    return (dier_ & (1U << (channel + 9U))) != 0U ? 1U << (wiring_.cc_channels[channel] - 1U) : 0U;
}

// A DMA enable bit cleared drops its request; channel 7 hears CC2 and CC4
// on one line, which stays up while either is enabled.
void Timer::withdraw_requests(std::uint32_t old_dier) {
    std::uint32_t still = 0;
    std::uint32_t dropped = 0;
    const auto source = [&](std::uint32_t bit, unsigned channel) {
        const std::uint32_t line = 1U << (channel - 1U);
        if ((dier_ & bit) != 0U) {
            still |= line;
        } else if ((old_dier & bit) != 0U) {
            dropped |= line;
        }
    };
    source(DIER_UDE, wiring_.update_channel);
    for (unsigned ch = 0; ch < 4; ++ch) {
        source(1U << (ch + 9U), wiring_.cc_channels[ch]);
    }
    for (unsigned channel = 1; channel <= Dma::CHANNELS; ++channel) {
        if ((dropped & ~still) >> (channel - 1U) & 1U) {
            dma_.withdraw(channel);
        }
    }
}

void Timer::update_line() {
    const bool asserted = (sr_ & dier_ & DIER_INTERRUPTS) != 0U;
    if (asserted != line_) {
        line_ = asserted;
        nvic_.set_line(wiring_.irq, asserted);
    }
}

}  // namespace sim
