// The chip image plays the whole show from reset on the emulator: the
// expected show, picture by picture and on time, and nothing that must not
// happen.
#include <gtest/gtest.h>

#include "emu/emulated_show.hpp"
#include "expected_show.hpp"
#include "led_part.hpp"

namespace {

// The latch the image was built with: its chip build shares this build's
// configuration.
constexpr unsigned LATCH_BIT_PERIODS = LEDSHOW_LATCH_BIT_PERIODS;

const emu::EmulatedShow& on_the_chip() {
    static const emu::EmulatedShow run =
        emu::play_image(LEDSHOW_IMAGE, {}, scenario::strictest_part(LATCH_BIT_PERIODS));
    return run;
}

}  // namespace

TEST(EmulatedShow, PlaysFromResetWithoutAFaultOrAStrayAccess) {
    const emu::EmulatedShow& chip = on_the_chip();
    EXPECT_EQ(chip.show.run.reason, sim::StopReason::Horizon);
    EXPECT_EQ(chip.show.run.where, "main");
    EXPECT_EQ(chip.finding_count, 0U) << (chip.findings.empty() ? "" : chip.findings.front());
    EXPECT_TRUE(chip.show.decoded.violations.empty()) << chip.show.decoded.violations.front().what;
    EXPECT_EQ(chip.show.console, "");
    EXPECT_GT(chip.stack_used, 0U);
    EXPECT_LT(chip.stack_used, chip.stack_size);
    EXPECT_EQ(chip.tim2_handler.count, chip.show.decoded.frames.size() * (LATCH_BIT_PERIODS + 1))
        << "every frame ends in its latch's interrupts, and nothing else takes one";
}

// The chip draws each sparkle picture in its own time, so the end of the
// sparkle, not its frame limit, ends it.
TEST(EmulatedShow, PlaysTheExpectedShowPictureByPictureAndOnTime) {
    const show::ShowRun& chip = on_the_chip().show;
    const expected::Comparison comparison =
        expected::compare(expected::played(chip.decoded.frames, chip.run.show_clock_zero));
    EXPECT_TRUE(comparison.matches()) << comparison.summary();
    EXPECT_LT(comparison.sparkle_frames, expected::SPARKLE_FRAME_LIMIT);
}
