// The whole show from reset, as a maker would watch it.
#include <gtest/gtest.h>

#include <sstream>

#include "board_scenarios.hpp"
#include "expected_show.hpp"
#include "show/cue_table.hpp"
#include "show/frames_jsonl.hpp"
#include "show/play_show.hpp"

namespace {

// Played once, on first use, and shared by the tests below, which only read it; each of them can
// still run alone.
const show::ShowRun& the_show() {
    static const show::ShowRun run = show::play_show({}, scenario::led_part());
    return run;
}

}  // namespace

// Drawing takes no time on the PC, so the sparkle runs to its frame limit.
TEST(WholeShow, PlaysTheExpectedShowPictureByPictureAndOnTime) {
    const show::ShowRun& show = the_show();
    EXPECT_EQ(show.run.reason, sim::StopReason::Horizon);
    EXPECT_EQ(show.run.where, "main") << "the show ends in main's endless loop";
    // The message is built only on failure, but a nonzero count need not mean a stored finding, so
    // front() is guarded.
    EXPECT_EQ(show.run.finding_count, 0U) << (show.run.findings.empty() ? "" : show.run.findings.front().what);
    EXPECT_TRUE(show.decoded.violations.empty()) << show.decoded.violations.front().what;
    EXPECT_EQ(show.console, "");

    // Frame times are taken relative to the show clock's zero, not to power-on.
    const expected::Comparison comparison =
        expected::compare(expected::played(show.decoded.frames, show.run.show_clock_zero));
    EXPECT_TRUE(comparison.matches()) << comparison.summary();
    EXPECT_EQ(comparison.sparkle_frames, expected::SPARKLE_FRAME_LIMIT);
}

TEST(WholeShow, TheRevealStepsAre22msApartAndReturnAt34269) {
    const show::ShowRun& show = the_show();
    const auto steps = show::reveal_step_starts(show.decoded.frames, show.run.show_clock_zero);
    ASSERT_EQ(steps.size(), 22U);
    // Starts at 1 because each step is compared with the one before: 22 steps give 21 gaps, 462 ms
    // from first start to last.
    for (std::size_t k = 1; k < steps.size(); ++k) {
        EXPECT_EQ(steps[k] - steps[k - 1], 22 * sim::UNITS_PER_MS) << "step " << k;
    }
    const auto returned = show::cue_taken(show, 22);
    ASSERT_TRUE(returned.has_value());
    // The tolerance of 0.01 ms leaves 10 us around the tick.
    EXPECT_NEAR(sim::to_ms(static_cast<std::int64_t>(*returned)), 34269.0, 0.01);
}

TEST(WholeShow, EndsDarkAndDrawsNothingAfterItsLastWipe) {
    const show::ShowRun& show = the_show();
    const decode::Frame& last = show.decoded.frames.back();
    // A value-initialized Picture is the dark one.
    EXPECT_EQ(last.leds, decode::Picture{});
    // Nothing follows it up to the horizon at 40 s.
    EXPECT_LT(sim::to_ms(static_cast<std::int64_t>(last.end - show.run.show_clock_zero)), 37280.0);
    EXPECT_EQ(show.cue_changes.back().entry, 29U);
}

TEST(WholeShow, TwoRunsGiveTheSameFramesByteForByte) {
    // Played afresh: the_show() would return the stored run and compare it with itself.
    const show::ShowRun again = show::play_show({}, scenario::led_part());
    std::ostringstream first;
    std::ostringstream second;
    show::write_frames_jsonl(first, the_show().decoded.frames, the_show().run.show_clock_zero);
    show::write_frames_jsonl(second, again.decoded.frames, again.run.show_clock_zero);
    EXPECT_EQ(first.str(), second.str());
    // Two empty outputs would also be equal, so the text must hold something.
    EXPECT_FALSE(first.str().empty());
}
