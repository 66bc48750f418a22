// Records every pin of GPIOA..D as the chip would drive it, with the time of
// each change: the only thing the decoders ever read.
#pragma once

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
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
        if (last.time == time) {
            samples.back() = {time, levels, driven};  // two changes at one instant: the last one stands
            return;
        }
        samples.push_back({time, levels, driven});
        if (samples.size() >= handed_on_at_[port]) [[unlikely]] {
            hand_on(port);
        }
    }

    // Hands `port`'s record to `receiver` in pieces while the run makes it,
    // instead of keeping it: the reader of a show's tens of megabytes of
    // PB0..PB15 can take them as they come, from storage that stays in the
    // cache. A sample is handed on once it is final; the last one, which a
    // change at the same instant may still replace, waits for the next.
    void stream(Port port, std::function<void(std::span<const PinSample>)> receiver) {
        streamed_ = port;
        receiver_ = std::move(receiver);
        handed_on_at_[port] = STREAM_PIECE;
    }

    // The record ends: the streamed port's last samples go to its receiver,
    // and its trace stays empty. Nothing is recorded after it.
    void end_stream() {
        if (!receiver_) {
            return;
        }
        PortTrace& samples = trace_.ports[streamed_];
        receiver_(samples);
        samples.clear();
        receiver_ = nullptr;
    }

    const Trace& trace() const { return trace_; }
    Trace take() { return std::move(trace_); }

private:
    static constexpr std::size_t STREAM_PIECE = 16384;

    void hand_on(Port port) {
        PortTrace& samples = trace_.ports[port];
        receiver_(std::span<const PinSample>(samples.data(), samples.size() - 1));
        samples.front() = samples.back();
        samples.resize(1);
    }

    Trace trace_;
    Port streamed_ = PORT_A;
    std::function<void(std::span<const PinSample>)> receiver_;
    // The length at which a port's record is handed on: never, unless streamed.
    std::array<std::size_t, PORT_COUNT> handed_on_at_{SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
};

}  // namespace sim
