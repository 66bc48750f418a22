// How fast the emulator plays the chip image's whole show: board time over
// wall time, for its run in a child process and for the whole command as a
// user types it (process start, ELF, run, decoding, report).
#include <benchmark/benchmark.h>

#include "emu/emulated_show.hpp"
#include "run_quietly.hpp"

namespace {

// As `ledshow-emu IMAGE --until 40000` runs it.
constexpr double UNTIL_MS = 40'000;

void EmulatedShow(benchmark::State& state) {
    sim::RunOptions options;
    options.horizon_on_show_clock = static_cast<sim::Time>(UNTIL_MS * sim::UNITS_PER_MS);
    double board_seconds = 0;
    double play_seconds = 0;
    for (auto _ : state) {
        const emu::EmulatedShow run = emu::play_image(LEDSHOW_IMAGE, options, decode::WS2812);
        board_seconds += static_cast<double>(run.show.run.end_time) / sim::UNITS_PER_SECOND;
        play_seconds += run.show.run.wall_seconds;
        benchmark::DoNotOptimize(run.instructions);
    }
    // Playing: the core and the board in the run's process. Whole run: also
    // handing the trace over and decoding it.
    state.counters["play_x_realtime"] = board_seconds / play_seconds;
    state.counters["run_x_realtime"] = benchmark::Counter(board_seconds, benchmark::Counter::kIsRate);
}

void EmulatorCommand(benchmark::State& state) {
    double show_seconds = 0;
    for (auto _ : state) {
        if (!run_quietly({LEDSHOW_EMU, LEDSHOW_IMAGE, "--until", "40000"})) {
            state.SkipWithError("ledshow-emu did not play the show as expected");
            break;
        }
        show_seconds += UNTIL_MS / 1000;
    }
    // The show clock's 40 s, not counting the 3 ms of bring-up before its zero.
    state.counters["command_x_realtime"] = benchmark::Counter(show_seconds, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(EmulatedShow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(EmulatorCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
