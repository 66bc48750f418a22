// Records every pin of GPIOA..D as the chip would drive it, with the time of
// each change: the only thing the decoders ever read.
#pragma once

#include <sys/mman.h>

#include <array>
#include <cstdint>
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
    }

    const Trace& trace() const { return trace_; }
    Trace take() { return std::move(trace_); }

private:
    Trace trace_;
};

}  // namespace sim
