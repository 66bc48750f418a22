// The chip image plays the whole show from reset on the emulator; its
// pictures must be the PC build's, and nothing that must not happen may.
#include <gtest/gtest.h>

#include "emu/emulated_show.hpp"
#include "show/cue_table.hpp"

namespace {

const emu::EmulatedShow& on_the_chip() {
    static const emu::EmulatedShow run = emu::play_image(LEDSHOW_IMAGE, {}, decode::WS2812);
    return run;
}

const show::ShowRun& on_the_pc() {
    static const show::ShowRun run = show::play_show({}, decode::WS2812);
    return run;
}

// Frames sent before the sparkle: the hearts up to the wipe that opens it.
std::size_t frames_before_sparkle(const show::ShowRun& run) {
    const auto rows = show::cue_rows(run.decoded.frames, run.run.show_clock_zero);
    std::size_t count = 0;
    for (const show::CueRow& row : rows) {
        count += row.entry < 28 ? row.frames : 0;
    }
    return count + 22;
}

}  // namespace

TEST(EmulatedShow, PlaysFromResetWithoutAFaultOrAStrayAccess) {
    const emu::EmulatedShow& chip = on_the_chip();
    EXPECT_EQ(chip.show.run.reason, sim::StopReason::Horizon);
    EXPECT_EQ(chip.show.run.where, "main");
    EXPECT_EQ(chip.finding_count, 0U) << (chip.findings.empty() ? "" : chip.findings.front());
    EXPECT_EQ(chip.show.run.finding_count, 0U)
        << (chip.show.run.findings.empty() ? "" : chip.show.run.findings.front().what);
    EXPECT_TRUE(chip.show.decoded.violations.empty());
    EXPECT_EQ(chip.show.console, "");
    EXPECT_GT(chip.stack_used, 0U);
    EXPECT_LT(chip.stack_used, chip.stack_size);
    EXPECT_EQ(chip.tim2_handler.count % 51, 0U) << "51 latch interrupts a frame";
}

TEST(EmulatedShow, ShowsThePicturesOfThePcBuild) {
    const show::ShowRun& chip = on_the_chip().show;
    const show::ShowRun& pc = on_the_pc();
    const std::size_t before = frames_before_sparkle(pc);
    ASSERT_EQ(frames_before_sparkle(chip), before);
    ASSERT_GT(chip.decoded.frames.size(), before);
    for (std::size_t i = 0; i < before; ++i) {
        ASSERT_EQ(chip.decoded.frames[i].leds, pc.decoded.frames[i].leds) << "frame " << i;
    }
    // The chip draws each sparkle picture in its own time, so it sends fewer
    // of them; the random pictures come in the same order.
    const std::size_t chip_sparkle = chip.decoded.frames.size() - before - 22;
    const std::size_t pc_sparkle = pc.decoded.frames.size() - before - 22;
    ASSERT_GT(chip_sparkle, 0U);
    for (std::size_t i = 0; i < std::min(chip_sparkle, pc_sparkle); ++i) {
        ASSERT_EQ(chip.decoded.frames[before + i].leds, pc.decoded.frames[before + i].leds) << "sparkle frame " << i;
    }
    EXPECT_EQ(chip.decoded.frames.back().leds, decode::Picture{});
}

// Drawing takes the chip's own time, most before a flash: 368 pixels of
// background and the 58 of the glyph.
TEST(EmulatedShow, EveryCueStartsWithinAMillisecondOfItsTime) {
    const show::ShowRun& chip = on_the_chip().show;
    for (const show::CueRow& row : show::cue_rows(chip.decoded.frames, chip.run.show_clock_zero)) {
        if (row.lag()) {
            EXPECT_GE(*row.lag(), 0) << "entry " << row.entry;
            EXPECT_LT(*row.lag(), sim::UNITS_PER_MS) << "entry " << row.entry;
        }
    }
}
