#include "sim/timer.hpp"

#include <cstring>
#include <tuple>

#include "sim/chip_registers.hpp"
#include "sim/register_map.hpp"

namespace sim {

namespace {

// The reference gives TIM2's layout, which TIM3..TIM5 share.
namespace tim = chip::TIM2;
using chip::Field;

// TIM2..TIM5 are 16-bit timers.
constexpr std::uint32_t COUNTER_WRAP = 0x10000U;
constexpr std::uint32_t DIER_INTERRUPTS = tim::DIER::UIE.mask | tim::DIER::CC1IE.mask | tim::DIER::CC2IE.mask |
                                          tim::DIER::CC3IE.mask | tim::DIER::CC4IE.mask | tim::DIER::TIE.mask;
// Each channel's flag, DMA enable and compare generation lie at CC1's bit
// plus the channel's index.
static_assert(tim::SR::CC4IF.lsb - tim::SR::CC1IF.lsb == 3 && tim::DIER::CC4DE.lsb - tim::DIER::CC1DE.lsb == 3 &&
              tim::EGR::CC4G.lsb - tim::EGR::CC1G.lsb == 3);

// OCxPE of each channel in CCMR1 / CCMR2.
bool preloaded(std::uint32_t ccmr1, std::uint32_t ccmr2, unsigned channel) {
    static constexpr Field PRELOAD[] = {tim::CCMR1::OC1PE, tim::CCMR1::OC2PE, tim::CCMR2::OC3PE, tim::CCMR2::OC4PE};
    return ((channel < 2 ? ccmr1 : ccmr2) & PRELOAD[channel].mask) != 0U;
}

constexpr RegisterDecl<Timer> reg(std::uint32_t offset) { return {tim::BLOCK, offset}; }

}  // namespace

bool Timer::running() const { return (cr1_ & tim::CR1::CEN.mask) != 0U; }

std::uint32_t Timer::counter() const {
    if (!running() || counter_blocked()) {
        return count_;
    }
    return count_ + static_cast<std::uint32_t>((scheduler_.now() - count_time_) / tick_);
}

// The timer's registers. They take 16 bits from a write (APB1: "the
// peripheral registers can be accessed by half-words or words"; a byte
// reaches the register repeated in both its bytes): the reference lists no
// fields for the counter, prescaler, reload and compare registers, so their
// width is given here.
struct TimerRegisters {
    static constexpr RegisterMap MAP{
        tim::BLOCK,
        {
            reg(tim::CR1::OFFSET)
                .in<&Timer::cr1_>()
                .then(&Timer::cr1_written)
                .unimplemented(tim::CR1::DIR, tim::CR1::CMS),
            reg(tim::CR2::OFFSET).in<&Timer::cr2_>().unimplemented(tim::CR2::CCDS, tim::CR2::MMS),
            reg(tim::SMCR::OFFSET).in<&Timer::smcr_>().unimplemented(tim::SMCR::SMS, tim::SMCR::ECE),
            reg(tim::DIER::OFFSET).in<&Timer::dier_>().then(&Timer::dier_written),
            reg(tim::SR::OFFSET).in<&Timer::sr_>().then(&Timer::sr_written),
            reg(tim::EGR::OFFSET).then(&Timer::egr_written),
            reg(tim::CCMR1::OFFSET)
                .in<&Timer::ccmr1_>()
                .then(&Timer::preload_written)
                .unimplemented(tim::CCMR1::CC1S, tim::CCMR1::CC2S),
            reg(tim::CCMR2::OFFSET)
                .in<&Timer::ccmr2_>()
                .then(&Timer::preload_written)
                .unimplemented(tim::CCMR2::CC3S, tim::CCMR2::CC4S),
            reg(tim::CCER::OFFSET)
                .in<&Timer::ccer_>()
                .unimplemented(tim::CCER::CC1E, tim::CCER::CC2E, tim::CCER::CC3E, tim::CCER::CC4E),
            // A write moves the count; the prescaler keeps its phase.
            reg(tim::CNT::OFFSET).in<&Timer::count_>().reads(&Timer::counter),
            reg(tim::PSC::OFFSET).in<&Timer::psc_>(),  // always buffered: taken at the next update
            reg(tim::ARR::OFFSET).in<&Timer::arr_>().then(&Timer::preload_written),
            reg(tim::CCR1::OFFSET).in<&Timer::ccr_, 0>().then(&Timer::preload_written),
            reg(tim::CCR2::OFFSET).in<&Timer::ccr_, 1>().then(&Timer::preload_written),
            reg(tim::CCR3::OFFSET).in<&Timer::ccr_, 2>().then(&Timer::preload_written),
            reg(tim::CCR4::OFFSET).in<&Timer::ccr_, 3>().then(&Timer::preload_written),
            reg(tim::DCR::OFFSET).in<&Timer::dcr_>(),
            reg(tim::DMAR::OFFSET).not_modelled("DMA bursts are not modelled"),
        },
        16,
    };
};

Timer::Timer(Scheduler& scheduler, Findings& findings, Rcc& rcc, Nvic& nvic, Dma& dma, const Instance& instance,
             const Wiring& wiring)
    : scheduler_(scheduler), report_(findings, scheduler), rcc_(rcc), nvic_(nvic), dma_(dma), instance_(instance),
      wiring_(wiring) {
    TimerRegisters::MAP.reset(*this);
    psc_active_ = psc_;
    arr_active_ = arr_;
    rebuild_stops();
}

std::uint32_t Timer::peek(std::uint32_t offset, unsigned size) {
    return TimerRegisters::MAP.peek(*this, offset, size);
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned size) {
    return TimerRegisters::MAP.read(*this, report_, instance_.name, offset, size);
}

void Timer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const auto landing = TimerRegisters::MAP.land(*this, report_, instance_.name, offset, size, value);
    if (landing.decl == nullptr) {
        return;
    }
    freeze(scheduler_.now());
    landing.decl->store(*this, landing.write);
    schedule();
}

void Timer::cr1_written(std::uint32_t old_cr1, std::uint32_t /*written*/) {
    follow_preloads();
    if ((old_cr1 & tim::CR1::CEN.mask) == 0U && running()) {
        start(scheduler_.now());
    }
}

void Timer::dier_written(std::uint32_t old_dier, std::uint32_t /*written*/) {
    withdraw_requests(old_dier);
    update_line();
}

void Timer::sr_written(std::uint32_t /*old_sr*/, std::uint32_t /*written*/) { update_line(); }

void Timer::preload_written(std::uint32_t /*old_value*/, std::uint32_t /*written*/) { follow_preloads(); }

void Timer::egr_written(std::uint32_t /*unused*/, std::uint32_t v) {
    std::uint32_t requests = 0;
    if ((v & tim::EGR::UG.mask) != 0U) {
        // "Re-initializes the counter and generates an update of the
        // registers; the prescaler counter is cleared too."
        count_ = 0;
        if (running()) {
            start(scheduler_.now());
        }
        requests |= update_event(false);
    }
    for (unsigned ch = 0; ch < 4; ++ch) {
        if ((v & (tim::EGR::CC1G.mask << ch)) != 0U) {
            requests |= compare_event(ch);
        }
    }
    if ((v & tim::EGR::TG.mask) != 0U) {
        sr_ |= tim::SR::TIF.mask;
        update_line();
    }
    if (requests != 0U) {
        dma_.request_together(requests);
    }
}

// Unbuffered registers (ARR without ARPE, CCRx without OCxPE) count as
// written; buffered ones wait for an update event.
void Timer::follow_preloads() {
    if ((cr1_ & tim::CR1::ARPE.mask) == 0U) {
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
    tick_ = units_per_cycle(timer_hz()) * (psc_active_ + 1U);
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
        if (steady_runs_ && steady() && run_steady()) {
            return;
        }
        now = due;
        due = NEVER;
        scheduler_.run_ahead_to(now);
    }
}

bool Timer::steady() {
    if (beyond_arr_ || (cr1_ & tim::CR1::OPM.mask) != 0U || psc_active_ != psc_ || arr_active_ != arr_ ||
        std::memcmp(ccr_active_, ccr_, sizeof ccr_) != 0) {
        return false;
    }
    const bool updates = (cr1_ & tim::CR1::UDIS.mask) == 0U;
    for (unsigned i = 0; i < stop_count_; ++i) {
        const Stop& stop = stops_[i];
        std::uint32_t flags = static_cast<std::uint32_t>(stop.channels) << tim::SR::CC1IF.lsb;
        std::uint32_t requests = 0;
        if (stop.update && updates) {
            flags |= tim::SR::UIF.mask;
            requests |= (dier_ & tim::DIER::UDE.mask) != 0U ? 1U << (wiring_.update_channel - 1U) : 0U;
        }
        if ((flags & ~sr_) != 0U) {
            return false;  // a flag to raise, and perhaps an interrupt
        }
        for (unsigned ch = 0; ch < 4; ++ch) {
            if ((stop.channels >> ch & 1U) != 0U && (dier_ & (tim::DIER::CC1DE.mask << ch)) != 0U) {
                requests |= 1U << (wiring_.cc_channels[ch] - 1U);
            }
        }
        steady_requests_[i] = requests;
    }
    return true;
}

// What on_due does at each stop, in short: with the flags already up and
// the registers as they were, a stop only moves the count and makes its
// requests.
bool Timer::run_steady() {
    dma_.start_plain_run();
    for (;;) {
        if (next_stop_ == 0 && run_periods()) {
            if (!scheduler_.may_run_ahead(due)) {
                dma_.end_plain_run();
                return true;
            }
            continue;
        }
        scheduler_.run_ahead_to(due);
        const std::uint32_t requests = steady_requests_[next_stop_];
        if (requests != 0U && !dma_.serve_plain(requests)) {
            dma_.end_plain_run();
            return false;
        }
        ++steady_stops_;
        const Stop& stop = stops_[next_stop_];
        count_time_ = due;
        count_ = stop.update ? 0U : stop.count;
        next_stop_ = stop.update ? 0U : next_stop_ + 1U;  // as schedule() finds it: the counts rise to the wrap
        due = count_time_ + static_cast<Time>(stops_[next_stop_].count - count_) * tick_;
        if (!scheduler_.may_run_ahead(due)) {
            dma_.end_plain_run();
            return true;
        }
    }
}

// The stops of whole periods as run_steady would run them one by one: each
// stop's requests served, the count left at the last one, the wrap.
bool Timer::run_periods() {
    // Fewer periods cost more to set up than to run stop by stop.
    constexpr std::uint64_t MIN_PERIODS = 4;
    static_assert(std::tuple_size_v<decltype(stops_)> <= Dma::PeriodRequests::MAX_STOPS);
    Dma::PeriodRequests requests;
    requests.stops = stop_count_;
    for (unsigned i = 0; i < stop_count_; ++i) {
        requests.offset[i] = static_cast<Time>(stops_[i].count - stops_[0].count) * tick_;
        requests.channels[i] = steady_requests_[i];
    }
    const Time period = static_cast<Time>(period_ticks()) * tick_;
    const Time to_wrap = requests.offset[stop_count_ - 1];
    const Time limit = scheduler_.run_ahead_limit();
    if (limit <= due + to_wrap) {
        return false;
    }
    // Every stop of the periods run lies before the limit, the last wrap too.
    const std::uint64_t periods = (limit - 1 - due - to_wrap) / period + 1;
    if (periods < MIN_PERIODS) {
        return false;
    }
    const std::uint64_t served = dma_.serve_plain_periods(requests, due, period, periods);
    if (served == 0) {
        return false;
    }
    steady_stops_ += served * stop_count_;
    steady_periods_ += served;
    const Time wrap = due + (served - 1) * period + to_wrap;
    scheduler_.run_ahead_to(wrap);
    count_time_ = wrap;
    count_ = 0;
    next_stop_ = 0;
    due = wrap + static_cast<Time>(stops_[0].count) * tick_;
    return true;
}

// The update event: the buffered registers take their preloads, UIF rises
// and the DMA request goes out, unless UDIS disables the event or URS keeps
// it from a software update.
std::uint32_t Timer::update_event(bool overflow) {
    if ((cr1_ & tim::CR1::UDIS.mask) != 0U) {
        return 0;
    }
    if (observer_ != nullptr) {
        observer_->timer_update(scheduler_.now());
    }
    // "OPM: counter stops counting at the next update event (clearing the bit CEN)".
    if ((cr1_ & tim::CR1::OPM.mask) != 0U && running()) {
        freeze(scheduler_.now());
        cr1_ &= ~tim::CR1::CEN.mask;
    }
    if (psc_active_ != psc_) {
        psc_active_ = psc_;
        if (running()) {
            tick_ = units_per_cycle(timer_hz()) * (psc_active_ + 1U);
        }
    }
    // The stops follow from ARR and the CCRs alone: a stream's timer loads
    // the same values at every update, and its stops, once built, stand.
    const bool reloaded =
        stop_count_ == 0 || arr_active_ != arr_ || std::memcmp(ccr_active_, ccr_, sizeof ccr_) != 0;
    arr_active_ = arr_;
    for (unsigned ch = 0; ch < 4; ++ch) {
        ccr_active_[ch] = ccr_[ch];
    }
    if (reloaded) {
        rebuild_stops();
    }
    if ((cr1_ & tim::CR1::URS.mask) != 0U && !overflow) {
        return 0;  // "only counter overflow generates an update interrupt or DMA request"
    }
    sr_ |= tim::SR::UIF.mask;
    update_line();
    return (dier_ & tim::DIER::UDE.mask) != 0U ? 1U << (wiring_.update_channel - 1U) : 0U;
}

std::uint32_t Timer::compare_event(unsigned channel) {
    if (observer_ != nullptr) {
        observer_->timer_compare(scheduler_.now(), channel + 1U);
    }
    sr_ |= tim::SR::CC1IF.mask << channel;
    update_line();
    return (dier_ & (tim::DIER::CC1DE.mask << channel)) != 0U ? 1U << (wiring_.cc_channels[channel] - 1U) : 0U;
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
    source(tim::DIER::UDE.mask, wiring_.update_channel);
    for (unsigned ch = 0; ch < 4; ++ch) {
        source(tim::DIER::CC1DE.mask << ch, wiring_.cc_channels[ch]);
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
