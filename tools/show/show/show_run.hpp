// What a maker would look at after a run of the show on the virtual board:
// decoded frames, cue progress, console, where it ended.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "decode/ws2812_decoder.hpp"
#include "sim/run.hpp"

namespace show {

// A change of the cue index, as the firmware made it.
struct CueChange {
    sim::Time time;  // board time
    std::uint32_t entry;
};

struct ShowRun {
    sim::RunResult run;
    decode::Decoding decoded;
    std::vector<CueChange> cue_changes;
    std::string console;
    // The show begins when bring-up is over and the firmware first waits for
    // a cue; every modelled register at that moment.
    std::optional<sim::Time> show_began;  // board time
    std::map<std::string, std::uint32_t> registers_at_show;
};

// Reports, from inside a run, that the show begins now, and every register
// as it stands: what collect_show reads back.
void report_show_began(sim::Board& board);

// What a run reported, decoded: frames, console, cue changes (blob
// "cue_changes"), the moment the show began ("show_began") and the
// registers then ("register:NAME").
ShowRun collect_show(sim::RunResult run, const decode::LedPart& part);
// The same, with PB0..PB15 decoded already, as the run streamed them.
ShowRun collect_show(sim::RunResult run, decode::Decoding decoded);

// When the cue index first held `entry`, on the show clock.
std::optional<sim::Time> cue_taken(const ShowRun& show, std::uint32_t entry);

// An injected bus error hits this transfer of the first frame, well inside it.
inline constexpr std::uint32_t INJECTED_ERROR_TRANSFER = 100;

// Adds a fault by its name as the command line takes it (dma-error-high, -data
// and -low hit the show's three streams); false if the name is unknown.
bool apply_fault(sim::InjectedFaults& faults, const std::string& name);
std::vector<std::string> fault_names();

}  // namespace show
