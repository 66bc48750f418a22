// How fast the emulator plays the chip image's whole show: board time over
// wall time, for its run in a child process and for the whole command as a
// user types it (process start, ELF, run, decoding, report); and how fast
// the core alone stores and loads, on the two kinds of SRAM page.
#include <benchmark/benchmark.h>

#include <chrono>

#include "emu/cortex_m3.hpp"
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

// 1: str r1, [r0]; ldr r2, [r0]; subs r3, #1; bne 1b; bx lr
const std::uint16_t STORE_LOAD_LOOP[] = {0x6001, 0x6802, 0x3B01, 0xD1FB, 0x4770};
constexpr std::uint32_t LOOP_CODE = 0x08008000;  // erased flash, far above the image
constexpr std::uint32_t FREE_RAM = 0x20004000;   // far above the image's static storage and stack
constexpr std::uint32_t PAIRS = 1'000'000;

// A store and a load in a loop, on the core alone: at the bottom of the
// image's stack, where the image keeps its data, or in free RAM (argument
// 1). Unicorn takes the two kinds of page different ways (emu/sram_mapping.hpp).
void CoreStoresAndLoads(benchmark::State& state) {
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    const elf::Section* stack = image.section(".stack");
    if (stack == nullptr) {
        state.SkipWithError("the image has no .stack section");
        return;
    }
    const std::uint32_t data = state.range(0) == 0 ? stack->address : FREE_RAM;
    double pairs = 0;
    double seconds = 0;
    for (auto _ : state) {
        sim::RunOptions options;
        options.memory = sim::BoardMemory::AddedByEmulator;
        options.horizon_before_tick = 600'000 * sim::UNITS_PER_MS;
        const sim::RunResult run = sim::run_board(options, [&](sim::Board& board) {
            emu::CortexM3 core(image, board);
            core.write_memory(LOOP_CODE, STORE_LOAD_LOOP, sizeof STORE_LOAD_LOOP);
            const auto start = std::chrono::steady_clock::now();
            core.call_at(LOOP_CODE, {data, 1, 0, PAIRS});
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            sim::report("microseconds", static_cast<std::int64_t>(took.count()));
        });
        if (run.reason != sim::StopReason::ScenarioDone) {
            state.SkipWithError("the loop did not run to its end");
            break;
        }
        pairs += PAIRS;
        seconds += static_cast<double>(run.value("microseconds")) / 1e6;
    }
    state.counters["pairs_per_second"] = pairs / seconds;
}

}  // namespace

BENCHMARK(CoreStoresAndLoads)->ArgName("free_ram")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(EmulatedShow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(EmulatorCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
