// A general-purpose timer (TIM2 to TIM5, one register layout) counting up:
// prescaler, auto-reload, four compare channels, update and compare events
// with their flags, interrupt and DMA requests, the preload registers and
// their update. Events are computed and scheduled, never ticked. Which
// timer it is (the name its findings carry, the clock that drives it) and
// how it is wired are given when it is built.
//
// Where it departs from the chip (each harmless for what runs here):
// - Only up-counting on the internal clock; one-pulse mode (OPM) stops the
//   counter at its update event, as the manual says, with no pulse on a pin
//   (the channel outputs are not modelled). Down and centre-aligned
//   counting, slave modes, the external clock, input capture, the channel
//   outputs, the trigger output, DMA requests on update (CCDS) and DMA
//   bursts (DMAR) are not modelled: setting any of them is a finding.
//   Bits that only act through those are kept and do nothing: the
//   output-compare modes and their fast and clear enables (OCxM, OCxFE,
//   OCxCE), the output polarities (CCxP), the filter clock (CKD), TI1S, the
//   slave mode's trigger and external trigger settings (TS, MSM, ETF, ETPS,
//   ETP) and the burst's DCR.
// - The prescaler's counter restarts when the counter is enabled: the first
//   tick comes one prescaled period after CEN is set. On the chip it keeps
//   its phase while stopped, so the first tick may come up to PSC timer
//   clocks earlier: at most 28 ns on the first bit of a frame here.
// - A counter above ARR counts on to 0xFFFF and rolls over to 0, then runs
//   to ARR; the model takes that roll-over for no overflow (no update
//   event), which the manual does not settle. The firmware never sets the
//   counter above ARR.
// - The timer clock is read from the clock tree when the counter starts and
//   when an update loads a new prescaler.
#pragma once

#include <array>
#include <cstdint>

#include "sim/device.hpp"
#include "sim/dma.hpp"
#include "sim/nvic.hpp"
#include "sim/rcc.hpp"
#include "sim/scheduler.hpp"
#include "sim/signal_observer.hpp"

namespace sim {

struct TimerRegisters;

class Timer : public Device, public EventSource {
public:
    // Which timer: its name in findings and the clock tree's frequency that
    // drives its counter (APB1's timer clock for TIM2..TIM5).
    struct Instance {
        const char* name;
        std::uint32_t (Rcc::*clock_hz)() const;
    };
    // As the board wires the timer: its interrupt line and the DMA1 channels
    // of its update and compare requests.
    struct Wiring {
        int irq;
        unsigned update_channel;
        std::array<unsigned, 4> cc_channels;
    };

    Timer(Scheduler& scheduler, Findings& findings, Rcc& rcc, Nvic& nvic, Dma& dma, const Instance& instance,
          const Wiring& wiring);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset, unsigned size) override;
    void on_due(Time now) override;

    // Whether a steady stream may run its stops in short (the default), or
    // each goes the general way: the two must agree to the last pin change.
    void set_steady_runs(bool allowed) {
        steady_allowed_ = allowed;
        steady_runs_ = allowed && observer_ == nullptr;
    }
    // Told each update and compare event; the steady stream's stops then
    // go the general way, each told at its time. Null: none.
    void set_observer(SignalObserver* observer) {
        observer_ = observer;
        set_steady_runs(steady_allowed_);
    }
    // How many stops ran in short so far.
    std::uint64_t steady_stops() const { return steady_stops_; }
    // How many whole periods of them ran at once (run_periods).
    std::uint64_t steady_periods() const { return steady_periods_; }

    bool running() const;
    std::uint32_t counter() const;
    std::uint32_t dier() const { return dier_; }

private:
    friend struct TimerRegisters;
    // What a write to each register does once it is stored.
    void cr1_written(std::uint32_t old_cr1, std::uint32_t written);
    void dier_written(std::uint32_t old_dier, std::uint32_t written);
    void sr_written(std::uint32_t old_sr, std::uint32_t written);
    void egr_written(std::uint32_t unused, std::uint32_t written);
    void preload_written(std::uint32_t old_value, std::uint32_t written);
    std::uint32_t timer_hz() const { return (rcc_.*instance_.clock_hz)(); }
    void start(Time now);
    void freeze(Time now);
    void rebuild_stops();
    void schedule();
    void follow_preloads();
    // Each returns the DMA channels it requests, for the caller to make
    // together with the other requests of the same instant.
    std::uint32_t update_event(bool overflow);
    std::uint32_t compare_event(unsigned channel);
    void withdraw_requests(std::uint32_t old_dier);
    // A steady stream: the stops to come repeat the last period's exactly
    // (no preload to take, no flag to raise, no one-pulse stop), each with
    // its DMA requests in `steady_requests_`. False where they may not.
    bool steady();
    // Runs the stops from `due` on while each is steady and its requests
    // are plain transfers (Dma::serve_plain), and while no other source is
    // due before it; false, `due` standing at the stop, where one is not.
    bool run_steady();
    // Within a steady run, from the period's first stop at `due`: as many
    // whole periods as lie before the next other event and stay plain
    // transfers, served at once (Dma::serve_plain_periods). False, nothing
    // run, where there are too few.
    bool run_periods();
    void update_line();
    std::uint32_t period_ticks() const { return arr_active_ + 1U; }
    bool counter_blocked() const { return arr_active_ == 0; }

    Scheduler& scheduler_;
    Reporter report_;
    Rcc& rcc_;
    Nvic& nvic_;
    Dma& dma_;
    Instance instance_;
    Wiring wiring_;

    // The registers' values; the constructor gives each its reset value
    // from the reference.
    std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0;
    std::uint32_t ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0;
    // Buffered registers: what software writes and reads, and what counts.
    std::uint32_t psc_ = 0, psc_active_ = 0;
    std::uint32_t arr_ = 0, arr_active_ = 0;
    std::uint32_t ccr_[4] = {};
    std::uint32_t ccr_active_[4] = {};
    std::uint32_t dcr_ = 0;
    bool line_ = false;  // the interrupt request as last told to the NVIC

    // While running: the count reached at `count_time`, and the length of a tick.
    std::uint32_t count_ = 0;
    Time count_time_ = 0;
    Time tick_ = 0;

    // The counts of a period at which something happens, in order; the last
    // is the wrap (ARR + 1, counted as 0), with its update event.
    struct Stop {
        std::uint32_t count;
        std::uint8_t channels;  // compare channels that match here, bit n for channel n + 1
        bool update;
    };
    std::array<Stop, 5> stops_{};
    unsigned stop_count_ = 0;
    unsigned next_stop_ = 0;  // the stop at `due`
    std::array<std::uint32_t, 5> steady_requests_{};  // of each stop, while steady()
    bool steady_runs_ = true;  // allowed, and no observer to tell each stop
    bool steady_allowed_ = true;
    SignalObserver* observer_ = nullptr;
    std::uint64_t steady_stops_ = 0;
    std::uint64_t steady_periods_ = 0;
    // Above ARR: the count at `due` (0x10000 is the roll-over to 0).
    bool beyond_arr_ = false;
    std::uint32_t beyond_next_ = 0;
};

}  // namespace sim
