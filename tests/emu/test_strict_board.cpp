// Images that the chip would not run as they expect, caught by the emulator:
// interrupts masked before the show, flash too slow for the clock for a
// moment, static storage left as the RAM came up. And a dead crystal or PLL
// costs the same time on both runners.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "emu/emulated_show.hpp"
#include "emu/cortex_m3.hpp"
#include "main.hpp"
#include "native/run.hpp"
#include "platform/hal.hpp"
#include "show/show_run.hpp"

namespace strict_board_tests {

constexpr std::uint32_t SRAM_BASE = 0x20000000;

sim::RunOptions up_to_the_first_heart() {
    sim::RunOptions options;
    options.horizon_on_show_clock = 12'900 * sim::UNITS_PER_MS;  // the first heart is due at 12870 ms
    return options;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + '\n';
    }
    return text;
}

// The healthy image up to the first heart, played once for the whole suite
// and only where a test holds a broken image against it: ctest runs each
// test in a process of its own, where the others must not pay for it.
class StrictBoard : public ::testing::Test {
protected:
    static void TearDownTestSuite() { healthy_.reset(); }
    static const emu::EmulatedShow& healthy() {
        if (!healthy_) {
            healthy_ = std::make_unique<emu::EmulatedShow>(
                emu::play_image(LEDSHOW_IMAGE, up_to_the_first_heart(), decode::WS2812));
        }
        return *healthy_;
    }

private:
    static inline std::unique_ptr<emu::EmulatedShow> healthy_;
};

TEST_F(StrictBoard, AnImageThatMasksInterruptsBeforeMainNeverPlaysTheShow) {
    const emu::EmulatedShow run = emu::play_image(LEDSHOW_MASKED_PROBE_IMAGE, up_to_the_first_heart(), decode::WS2812);
    EXPECT_EQ(run.show.run.reason, sim::StopReason::Horizon);
    EXPECT_TRUE(run.show.decoded.frames.empty()) << "no tick was ever taken";
    EXPECT_EQ(healthy().show.decoded.frames.size(), 16U) << "the first heart's 16 frames";
}

TEST_F(StrictBoard, RaisingTheFlashLatencyAfterTheClockSwitchIsAFinding) {
    const emu::EmulatedShow run =
        emu::play_image(LEDSHOW_LATE_LATENCY_PROBE_IMAGE, up_to_the_first_heart(), decode::WS2812);
    ASSERT_GE(run.finding_count, 1U);
    EXPECT_NE(joined(run.findings).find("FLASH_ACR: LATENCY 0 wait states at SYSCLK 72 MHz"), std::string::npos)
        << joined(run.findings);
}

// Start-up as the image's own, minus the clearing of static storage: .data
// gets its initial values from flash, .bss keeps what the RAM held at power-on.
TEST_F(StrictBoard, AStartUpThatLeavesBssUnclearedVisiblyFails) {
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    sim::RunOptions options = up_to_the_first_heart();
    options.memory = sim::BoardMemory::AddedByEmulator;
    sim::RunResult run = sim::run_board(options, [&image](sim::Board& board) {
        emu::CortexM3 emulator(image, board);
        emulator.call("SystemInit");
        for (const elf::Segment& segment : image.segments()) {
            if (segment.address >= SRAM_BASE && !segment.bytes.empty()) {
                emulator.write_memory(segment.address, segment.bytes.data(), segment.bytes.size());
            }
        }
        emulator.call("main");
    });
    const show::ShowRun show = show::collect_show(std::move(run), decode::WS2812);
    const std::vector<decode::Frame>& healthy_frames = healthy().show.decoded.frames;
    ASSERT_EQ(healthy_frames.size(), 16U);
    bool differs = show.decoded.frames.size() != healthy_frames.size() || show.console != "";
    for (std::size_t i = 0; !differs && i < show.decoded.frames.size(); ++i) {
        differs = show.decoded.frames[i].leds != healthy_frames[i].leds;
    }
    EXPECT_TRUE(differs) << "uncleared static storage must show";
}

namespace {

// From the start of SystemClock_Config to the end of the run, in
// Error_Handler: how long the clock set-up waited for a dead clock.
struct GaveUp {
    sim::Time after = 0;
    std::string where;
};

GaveUp gave_up(const sim::RunResult& run) { return {run.end_time - static_cast<sim::Time>(run.value("start")), run.where}; }

GaveUp on_the_pc(const sim::RunOptions& options) {
    return gave_up(native::run_board(options, [](sim::Board& board) {
        SystemInit();
        HAL_Init();
        sim::report("start", static_cast<std::int64_t>(board.now()));
        SystemClock_Config();
    }));
}

GaveUp on_the_image(sim::RunOptions options) {
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    options.memory = sim::BoardMemory::AddedByEmulator;
    return gave_up(sim::run_board(options, [&image](sim::Board& board) {
        emu::CortexM3 emulator(image, board);
        emulator.start_up_static_storage();
        emulator.call("SystemInit");
        emulator.call("HAL_Init");
        sim::report("start", static_cast<std::int64_t>(board.now()));
        emulator.call("SystemClock_Config");
    }));
}

}  // namespace

// Both runners time the waits for the oscillators on the core's cycle
// counter, not in polls: a dead crystal is given up 100 ms after it was
// started, a PLL that never locks 2 ms after the crystal's 2 ms start-up.
TEST_F(StrictBoard, BothRunnersGiveUpOnADeadClockAfterTheSameTime) {
    struct Case {
        const char* fault;
        sim::Time wait;
    };
    const Case cases[] = {{"hse-dead", 100 * sim::UNITS_PER_MS},
                          {"pll-no-lock", sim::Rcc::HSE_STARTUP + 2 * sim::UNITS_PER_MS}};
    for (const Case& c : cases) {
        sim::RunOptions options;
        ASSERT_TRUE(show::apply_fault(options.faults, c.fault));
        const GaveUp pc = on_the_pc(options);
        const GaveUp chip = on_the_image(options);
        for (const GaveUp& run : {pc, chip}) {
            EXPECT_EQ(run.where, "Error_Handler") << c.fault;
            EXPECT_GE(run.after, c.wait) << c.fault;
            EXPECT_LT(run.after, c.wait + 50 * sim::UNITS_PER_US) << c.fault;
        }
        // Apart by the image's own set-up code, which the PC build runs in no
        // time: about 33 us of it at the 8 MHz the chip starts on.
        const auto apart = std::llabs(static_cast<long long>(pc.after) - static_cast<long long>(chip.after));
        EXPECT_LT(apart, static_cast<long long>(50 * sim::UNITS_PER_US)) << c.fault << ": the runners disagree";
    }
}

}  // namespace strict_board_tests
