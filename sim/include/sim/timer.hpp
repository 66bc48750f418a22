// A general-purpose timer (TIM2) counting up: prescaler, auto-reload, four
// compare channels, update and compare events with their flags, interrupt
// and DMA requests. Events are computed and scheduled, never ticked.
//
// Where it departs from the chip:
// - Only up-counting on the internal clock; slave modes, input capture,
//   one-pulse mode, the trigger and the channel outputs are not modelled
//   (the outputs' enable bits are kept, and the disable rule reads them).
// - The prescaler's counter restarts when the counter is enabled: the first
//   tick comes one prescaled period after CEN is set. On the chip it keeps
//   its phase while stopped, so the first tick may come up to PSC timer
//   clocks earlier.
// - ARR and the compare registers take effect at once (no preload), which is
//   what the firmware programs; PSC is preloaded and taken at an update.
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

namespace sim {

class Timer : public Device, public EventSource {
public:
    // As the board wires the timer: its interrupt line and the DMA1 channels
    // of its update and compare requests.
    struct Wiring {
        int irq;
        unsigned update_channel;
        std::array<unsigned, 4> cc_channels;
    };

    Timer(Scheduler& scheduler, Rcc& rcc, Nvic& nvic, Dma& dma, const Wiring& wiring)
        : scheduler_(scheduler), rcc_(rcc), nvic_(nvic), dma_(dma), wiring_(wiring) {
        rebuild_stops();
    }

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void on_due(Time now) override;

    bool running() const { return (cr1_ & 1U) != 0U; }
    std::uint32_t counter() const;
    std::uint32_t dier() const { return dier_; }
    std::uint32_t sr() const { return sr_; }
    std::uint32_t ccer() const { return ccer_; }
    std::uint32_t register_at(std::uint32_t offset) const;

private:
    void start(Time now);
    void freeze(Time now);
    void rebuild_stops();
    void schedule();
    void update_event(bool overflow);
    void compare_event(unsigned channel);
    void update_line();
    std::uint32_t period_ticks() const { return arr_ + 1U; }

    Scheduler& scheduler_;
    Rcc& rcc_;
    Nvic& nvic_;
    Dma& dma_;
    Wiring wiring_;

    std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0;
    std::uint32_t ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0;
    std::uint32_t psc_ = 0, psc_active_ = 0, arr_ = 0xFFFF;
    std::uint32_t ccr_[4] = {};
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
};

}  // namespace sim
