// How fast the virtual board plays the whole show: board time over wall time.
#include <benchmark/benchmark.h>

#include "native/run.hpp"
#include "run_quietly.hpp"
#include "show/show_run.hpp"

namespace {

// The whole show from reset to the end of the last wipe, plus a margin.
constexpr double SHOW_MS = 37'400;

void WholeShow(benchmark::State& state) {
    sim::RunOptions options;
    options.horizon_on_show_clock = static_cast<sim::Time>(SHOW_MS * sim::UNITS_PER_MS);
    double board_seconds = 0;
    double play_seconds = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        const sim::RunResult run = native::run_from_reset(options);
        board_seconds += static_cast<double>(run.end_time) / sim::UNITS_PER_SECOND;
        play_seconds += run.wall_seconds;
        frames = run.trace.ports[sim::PORT_B].size();
        benchmark::DoNotOptimize(frames);
    }
    // Playing: the run itself, models, events and trace. Whole run: also the
    // child process and handing the trace to the caller.
    state.counters["play_x_realtime"] = board_seconds / play_seconds;
    state.counters["run_x_realtime"] =
        benchmark::Counter(board_seconds, benchmark::Counter::kIsRate);
    state.counters["pin_changes"] = static_cast<double>(frames);
}

// `ledshow-sim --until 40000` as a user runs it, a process of its own: the
// run, handing its record over, decoding it and the report. The show clock's
// 40 s stand for the board time; the 2 ms before it starts are left out.
constexpr double COMMAND_BOARD_SECONDS = 40.0;

void WholeCommand(benchmark::State& state) {
    double board_seconds = 0;
    for (auto _ : state) {
        if (!run_quietly({LEDSHOW_SIM, "--until", "40000"})) {
            state.SkipWithError("ledshow-sim --until 40000 failed");
            return;
        }
        board_seconds += COMMAND_BOARD_SECONDS;
    }
    state.counters["x_realtime"] = benchmark::Counter(board_seconds, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(WholeShow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(WholeCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

BENCHMARK_MAIN();
