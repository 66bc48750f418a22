// The show clock's 64-bit read, single-stepped on the chip image with a tick
// forced in before each of its instructions: it must never return a value
// made of halves from two different ticks.
#include <gtest/gtest.h>

#include <set>

#include "emu/cortex_m3.hpp"
#include "sim/run.hpp"

namespace {

constexpr std::uint64_t BEFORE_CARRY = 0xFFFFFFFFULL;  // the next tick carries into the upper half
constexpr std::uint64_t AFTER_CARRY = 0x100000000ULL;
constexpr int SYSTICK = 15;

// Every value the read returned, one run of it per instruction it can be
// interrupted before.
std::set<std::uint64_t> values_read(const std::string& image_path, const std::string& function) {
    const elf::Image image = elf::Image::load(image_path);
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    const sim::RunResult run = sim::run_board(options, [&](sim::Board& board) {
        emu::CortexM3 emulator(image, board);
        const std::size_t instructions = emulator.instructions_of(function);
        for (std::size_t before = 0; before <= instructions; ++before) {
            emulator.write_memory("lifeClock", &BEFORE_CARRY, sizeof BEFORE_CARRY);
            const std::uint64_t value = emulator.call_with_exception(function, before, SYSTICK);
            sim::report("read" + std::to_string(before), static_cast<std::int64_t>(value));
        }
    });
    EXPECT_EQ(run.reason, sim::StopReason::ScenarioDone);
    std::set<std::uint64_t> values;
    for (const auto& [name, value] : run.values) {
        values.insert(static_cast<std::uint64_t>(value));
    }
    return values;
}

}  // namespace

TEST(ShowClockRead, NeverReturnsHalvesOfTwoTicks) {
    const std::set<std::uint64_t> values = values_read(LEDSHOW_IMAGE, "readLifeClock");
    ASSERT_FALSE(values.empty());
    for (const std::uint64_t v : values) {
        EXPECT_TRUE(v == BEFORE_CARRY || v == AFTER_CARRY) << std::hex << "torn value 0x" << v;
    }
    EXPECT_TRUE(values.contains(AFTER_CARRY)) << "some forced tick must land before the read";
}

// The same check on a read of the two halves one after the other: it must
// catch the tick that lands between them.
TEST(ShowClockRead, TheCheckCatchesANaiveRead) {
    const std::set<std::uint64_t> values = values_read(LEDSHOW_CLOCK_PROBE_IMAGE, "naiveReadLifeClock");
    const bool torn = std::any_of(values.begin(), values.end(),
                                  [](std::uint64_t v) { return v != BEFORE_CARRY && v != AFTER_CARRY; });
    EXPECT_TRUE(torn);
}
