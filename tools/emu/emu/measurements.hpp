// What the emulator measures of the image while it runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "show/show_run.hpp"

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

using CueChange = show::CueChange;

struct Measurements {
    Spread tim2_handler;                  // core cycles from the handler's first instruction to its return
    Spread drawing;                       // core cycles from the ready flag to the next frame's start, unless a cue came between
    std::uint32_t lowest_sp = 0;          // the deepest the main stack went
    std::vector<sim::Time> flag_rises;    // board times the ready flag went to 1
    std::vector<CueChange> cue_changes;   // board times of each store to the cue index
    std::vector<std::string> findings;    // the first few things that must not happen
    std::uint64_t finding_count = 0;
};

}  // namespace emu
