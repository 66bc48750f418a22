// What the emulator measures of the image while it runs, handed from the
// run's process to its caller as one record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace emu {

struct Spread {
    std::uint64_t count = 0;
    std::uint64_t sum = 0;
    std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max = 0;

    void add(std::uint64_t value) {
        ++count;
        sum += value;
        min = std::min(min, value);
        max = std::max(max, value);
    }
};

// What the show's watch measures.
struct ShowMeasurements {
    Spread tim2_handler;  // core cycles from the handler's first instruction to its return
    Spread drawing;       // core cycles from the ready flag to the next frame's start, unless a cue came between
};

// The whole record of a run of the image.
struct ImageMeasurements {
    std::uint64_t instructions = 0;
    std::uint64_t busy_cycles = 0;  // cycles the core executed, idle spins skipped
    std::uint32_t stack_used = 0;
    std::uint32_t stack_size = 0;
    std::uint8_t flash_wait_states = 0;
    bool prefetch = false;
    ShowMeasurements show;
};

}  // namespace emu
