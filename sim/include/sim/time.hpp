// Simulated time: a fixed unit of 1/72 us, one core cycle once the PLL runs.
#pragma once

#include <cstdint>
#include <limits>

namespace sim {

using Time = std::uint64_t;

inline constexpr Time UNITS_PER_SECOND = 72'000'000;
inline constexpr Time UNITS_PER_MS = 72'000;
inline constexpr Time UNITS_PER_US = 72;
inline constexpr Time NEVER = std::numeric_limits<Time>::max();

// Nanoseconds, rounded to the nearest.
constexpr std::int64_t to_ns(std::int64_t units) {
    const std::int64_t scaled = units * 1000;
    return scaled >= 0 ? (scaled + 36) / 72 : -((-scaled + 36) / 72);
}

constexpr double to_ms(std::int64_t units) { return static_cast<double>(units) / UNITS_PER_MS; }

// Units per cycle of a clock; every clock of this board divides 72 MHz evenly.
constexpr Time units_per_cycle(std::uint32_t hz) { return hz == 0 ? NEVER : UNITS_PER_SECOND / hz; }

}  // namespace sim
