#include "show/play_show.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <vector>

#include "global.hpp"
#include "native/run.hpp"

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

ShowRun play_show(const sim::RunOptions& options, const decode::LedPart& part, LedRecord record,
                  const native::VectorHandler* vectors) {
    LedStream leds(part, record);
    const native::VectorHandler* table = vectors != nullptr ? vectors : native::firmware_vectors();
    sim::RunResult run = native::run_board(leds.feeding(options), [table](sim::Board& board, native::NativeCpu& cpu) {
        watched_board = &board;
        cpu.set_vectors(table);
        cpu.set_idle_observer(watch);
        board.at_finish(
            [] { sim::report_bytes("cue_changes", cue_changes.data(), cue_changes.size() * sizeof(CueChange)); });
        table[0]();  // exception 1: reset
    });
    return leds.finish(std::move(run));
}

}  // namespace show
