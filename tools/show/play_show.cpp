#include "show/play_show.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <vector>

#include "global.hpp"

namespace show {

namespace {

sim::Board* watched_board = nullptr;
std::vector<CueChange> cue_changes;
std::uint32_t last_entry = UINT32_MAX;
bool show_began = false;

bool in_cue_wait(const void* caller) {
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_saddr == reinterpret_cast<void*>(&waitForCue);
}

// Runs whenever the firmware waits. The show waits right after every change
// of the cue index, so none goes unseen; its first wait in the cue wait is
// the moment the show begins.
void watch(sim::Time now, const void* caller) {
    if (!show_began && in_cue_wait(caller)) {
        show_began = true;
        report_show_began(*watched_board);
    }
    const std::uint32_t entry = instrNum;
    if (entry != last_entry) {
        last_entry = entry;
        cue_changes.push_back({now, entry});
    }
}

}  // namespace

ShowRun play_show(const sim::RunOptions& options, const decode::LedPart& part, LedRecord record) {
    LedStream leds(part, record);
    sim::RunResult run = sim::run_board(leds.feeding(options), [&options](sim::Board& board) {
        watched_board = &board;
        board.cpu.set_idle_observer(watch);
        board.at_finish(
            [] { sim::report_bytes("cue_changes", cue_changes.data(), cue_changes.size() * sizeof(CueChange)); });
        sim::vectors_of(options)[0]();  // exception 1: reset
    });
    return leds.finish(std::move(run));
}

}  // namespace show
