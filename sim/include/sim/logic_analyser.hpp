// Records every pin of GPIOA..D as the chip would drive it, with the time of
// each change: the only thing the decoders ever read.
#pragma once

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

#include "sim/time.hpp"

namespace sim {

enum Port : unsigned { PORT_A = 0, PORT_B = 1, PORT_C = 2, PORT_D = 3, PORT_COUNT = 4 };

struct PinSample {
    Time time;
    std::uint16_t levels;  // 1: the pin is high
    std::uint16_t driven;  // 1: the chip drives it; 0: it floats (the board's pull-downs hold it low)
};

// The recorded life of one port: its state from reset, then every change.
using PortTrace = std::vector<PinSample>;

// Stores to a port that repeat with a period, as a timer's DMA streams make
// them: `slots` stores a period, each at its fixed offset from the period's
// start, with the levels they give the pins, which a slot either keeps in
// every period or takes afresh in each. Store i lies in period i / slots at
// slot i % slots; a run holds stores `begin` to `end` - 1. A store that
// leaves the levels as they were changes no pin: the run stands for the
// changes among its stores, each at its own time, every pin driven as
// `driven` says. Carried whole, a stream's millions of pin changes cost a
// few bytes a period instead of a sample each.
struct PinRun {
    static constexpr unsigned MAX_SLOTS = 8;

    Time start = 0;   // period 0's start, where slot 0 lies
    Time period = 0;
    unsigned slots = 0;
    std::array<Time, MAX_SLOTS> offset{};          // rising, slot 0's 0, all below `period`
    std::array<std::uint16_t, MAX_SLOTS> held{};   // a slot's levels in every period, unless it varies
    std::uint32_t varying = 0;                     // bit j: slot j's levels vary
    // The varying slots' levels, a period after the other from period
    // `varied_from` on, each period's in slot order.
    const std::uint16_t* varied = nullptr;
    std::size_t varied_from = 0;
    std::uint16_t driven = 0;
    std::size_t begin = 0;
    std::size_t end = 0;

    // How many of the slots below `slot` vary (all of them: how many vary).
    unsigned varying_below(unsigned slot) const {
        unsigned count = 0;
        for (std::uint32_t bits = varying & ((1U << slot) - 1U); bits != 0; bits &= bits - 1U) {
            ++count;
        }
        return count;
    }
    unsigned varying_count() const { return varying_below(MAX_SLOTS); }
    Time time(std::size_t i) const { return start + static_cast<Time>(i / slots) * period + offset[i % slots]; }
    std::uint16_t levels(std::size_t i) const {
        const auto slot = static_cast<unsigned>(i % slots);
        if ((varying >> slot & 1U) == 0U) {
            return held[slot];
        }
        return varied[(i / slots - varied_from) * varying_count() + varying_below(slot)];
    }
    // Calls `change(time, levels)` for each store that changes the levels,
    // in order, the pins standing at `before` until the first; returns where
    // they stand after the last.
    template <typename Change>
    std::uint16_t changes(std::uint16_t before, Change&& change) const {
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint16_t now = levels(i);
            if (now != before) {
                change(time(i), now);
                before = now;
            }
        }
        return before;
    }
};

struct Trace {
    std::array<PortTrace, PORT_COUNT> ports;
};

// Asks for huge pages under a record's storage: a whole show's record of
// PB0..PB15 fills some 8000 pages of 4 KB, and the faults of their first
// touch would cost more than recording into them. Only advice: where the
// kernel has none to give, the record works the same.
inline void prefer_huge_pages(const PortTrace& samples) {
    constexpr std::uintptr_t PAGE = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(samples.data());
    const std::uintptr_t end = begin + samples.capacity() * sizeof(PinSample);
    const std::uintptr_t first = (begin + PAGE - 1) & ~(PAGE - 1);
    if (end > first) {
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
}

class LogicAnalyser {
public:
    static constexpr std::size_t LED_PORT_CAPACITY = std::size_t{1} << 22;

    LogicAnalyser() {
        for (PortTrace& port : trace_.ports) {
            port.push_back({0, 0, 0});  // every pin floats at reset
        }
        // A whole show changes PB0..PB15 about two million times: room for
        // that up front spares copying the record as it grows. Untouched
        // capacity costs no memory.
        trace_.ports[PORT_B].reserve(LED_PORT_CAPACITY);
        prefer_huge_pages(trace_.ports[PORT_B]);
    }

    // A port's pins changed (the port knows they did: it keeps their state).
    void record(Port port, Time time, std::uint16_t levels, std::uint16_t driven) {
        PortTrace& samples = trace_.ports[port];
        const PinSample& last = samples.back();
        if (last.time == time) [[unlikely]] {
            replace_last(port, {time, levels, driven});  // two changes at one instant: the last one stands
            return;
        }
        samples.push_back({time, levels, driven});
        if (samples.size() >= handed_on_at_[port]) [[unlikely]] {
            hand_on(port);
        }
    }

    // The port took the stores of `run`, the pins standing as its record's
    // last sample says before the first. Recorded as its changes would be
    // one by one; a streamed port hands the run on whole, but for its first
    // and last store, which a change at the same instant before or after it
    // may still meet.
    void record_run(Port port, const PinRun& run) {
        PortTrace& samples = trace_.ports[port];
        const auto one_by_one = [&](std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i) {
                const std::uint16_t levels = run.levels(i);
                if (levels != samples.back().levels || run.driven != samples.back().driven) {
                    record(port, run.time(i), levels, run.driven);
                }
            }
        };
        if (port != streamed_ || !run_receiver_ || run.end - run.begin < 3) {
            one_by_one(run.begin, run.end);
            return;
        }
        // The first store leaves the driven pins as the run's others do.
        one_by_one(run.begin, run.begin + 1);
        // What came before now stands: the run's second store is later.
        receiver_(std::span<const PinSample>(samples).subspan(sent_));
        PinRun middle = run;
        ++middle.begin;
        --middle.end;
        run_receiver_(middle);
        // The run's last levels, handed on already, for the last store to follow.
        const std::size_t last = middle.end - 1;
        samples.assign(1, {run.time(last), run.levels(last), run.driven});
        sent_ = 1;
        one_by_one(run.end - 1, run.end);
    }

    // Hands `port`'s record to `receiver` in pieces while the run makes it,
    // instead of keeping it: the reader of a show's tens of megabytes of
    // PB0..PB15 can take them as they come, from storage that stays in the
    // cache. A sample is handed on once it is final; the last one, which a
    // change at the same instant may still replace, waits for the next.
    // With `run_receiver`, a run of changes (record_run) goes to it whole,
    // in its place among the samples; without, as its samples.
    void stream(Port port, std::function<void(std::span<const PinSample>)> receiver,
                std::function<void(const PinRun&)> run_receiver = nullptr) {
        streamed_ = port;
        receiver_ = std::move(receiver);
        run_receiver_ = std::move(run_receiver);
        handed_on_at_[port] = STREAM_PIECE;
    }

    // The record ends: the streamed port's last samples go to its receiver,
    // and its trace stays empty. Nothing is recorded after it.
    void end_stream() {
        if (!receiver_) {
            return;
        }
        PortTrace& samples = trace_.ports[streamed_];
        receiver_(std::span<const PinSample>(samples).subspan(sent_));
        samples.clear();
        sent_ = 0;
        receiver_ = nullptr;
        run_receiver_ = nullptr;
    }

    const Trace& trace() const { return trace_; }
    Trace take() { return std::move(trace_); }

private:
    static constexpr std::size_t STREAM_PIECE = 16384;

    void hand_on(Port port) {
        PortTrace& samples = trace_.ports[port];
        receiver_(std::span<const PinSample>(samples.data() + sent_, samples.size() - 1 - sent_));
        samples.front() = samples.back();
        samples.resize(1);
        sent_ = 0;
    }

    void replace_last(Port port, const PinSample& sample) {
        if (port == streamed_ && sent_ == trace_.ports[port].size()) {
            // record_run hands a run on only where no change can follow at its last store's instant.
            throw std::logic_error("a change at the instant of a run's last store, which is handed on already");
        }
        trace_.ports[port].back() = sample;
    }

    Trace trace_;
    Port streamed_ = PORT_A;
    std::function<void(std::span<const PinSample>)> receiver_;
    std::function<void(const PinRun&)> run_receiver_;
    // Of the streamed port's samples, how many at the front went out
    // already, with a run: the last levels a run left.
    std::size_t sent_ = 0;
    // The length at which a port's record is handed on: never, unless streamed.
    std::array<std::size_t, PORT_COUNT> handed_on_at_{SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
};

}  // namespace sim
