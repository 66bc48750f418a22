// The two timed effects: the question-mark reveal and the sparkle finale.
#include <gtest/gtest.h>

#include <set>

#include "board_scenarios.hpp"
#include "drawing.hpp"
#include "global.hpp"

using sim::Time;

namespace {

constexpr decode::Rgb DIM_BLUE{0, 0, 34};

double ms(Time units) { return sim::to_ms(static_cast<std::int64_t>(units)); }

}  // namespace

TEST(Reveal, UncoversTheQuestionMarkColumnByColumnOnItsOwnPace) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board& board) {
        scenario::bring_up();
        instrNum = 19;
        waitForCue();
        for (std::uint8_t row = 0; row < 16; ++row) {
            WS2812_framedata_setRow(row, 22, 0, 0, 34);
        }
        WS2812_sendbuf(720);
        instrNum = 20;
        waitForCue();
        drawQuestionMark();
        sim::report("returned", static_cast<std::int64_t>(board.show_time()));
        sim::report("clock", static_cast<std::int64_t>(readLifeClock()));
        sim::report("entry", instrNum);
    });
    EXPECT_EQ(run.value("entry"), 21);
    // 485 ms split into 22 steps drops the remainder: the steps are 22 ms apart
    // and the reveal returns 484 ms after its first step.
    EXPECT_EQ(run.value("clock"), 34269);
    EXPECT_NEAR(ms(static_cast<Time>(run.value("returned"))), 34269.0, 0.01);

    const decode::Decoding decoded = scenario::frames(run);
    EXPECT_TRUE(decoded.violations.empty());
    std::vector<decode::Frame> frames = decoded.frames;
    ASSERT_EQ(frames.size(), 1U + 39U);  // the blue screen, then 22 column clears and 17 glyph frames
    frames.erase(frames.begin());

    const Time zero = run.show_clock_zero;
    const std::set<unsigned> without_glyph = {21, 20, 4, 1, 0};
    std::size_t next = 0;
    for (unsigned k = 0; k < 22; ++k) {
        const unsigned column = 21 - k;
        ASSERT_LT(next, frames.size());
        const double start = ms(frames[next].start - zero);
        EXPECT_GE(start, 33785.0 + 22.0 * k) << "step " << k;
        EXPECT_LT(start, 33785.0 + 22.0 * k + 0.01) << "step " << k;
        // The first frame of a step shows its column all black.
        for (unsigned row = 0; row < 16; ++row) {
            EXPECT_EQ(frames[next].leds[row][column], (decode::Rgb{})) << "step " << k << ", row " << row;
        }
        next += without_glyph.contains(column) ? 1 : 2;
    }
    EXPECT_EQ(next, frames.size());

    const decode::Picture& last = frames.back().leds;
    unsigned green = 0;
    for (unsigned row = 0; row < 16; ++row) {
        for (unsigned x = 0; x < 22; ++x) {
            const decode::Rgb& led = last[row][x];
            EXPECT_TRUE(led == (decode::Rgb{}) || led == (decode::Rgb{0, 17, 0})) << row << "," << x;
            green += led == decode::Rgb{0, 17, 0} ? 1U : 0U;
        }
        EXPECT_EQ(last[row][22], DIM_BLUE) << "position 22 keeps the blue, row " << row;
    }
    EXPECT_EQ(green, 58U);
}

TEST(Sparkle, TheGeneratorGivesTheSequenceOfTheResetState) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board&) {
        for (int i = 0; i < 3; ++i) {
            sim::report("r" + std::to_string(i), sparkleRandom());
        }
    });
    EXPECT_EQ(run.value("r0"), 6172);
    EXPECT_EQ(run.value("r1"), 1777208127);
    EXPECT_EQ(run.value("r2"), 1401033711);
}

// Drawing takes no time on the PC, so 500 frames end long before entry 29.
TEST(Sparkle, StopsAtItsFrameLimitWhenTheClockNeverReachesTheEnd) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board&) {
        scenario::bring_up();
        instrNum = 28;
        boom();
        scenario::wait_until_ready();
        sim::report("entry", instrNum);
        sim::report("clock", static_cast<std::int64_t>(readLifeClock()));
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone);
    EXPECT_EQ(run.value("entry"), 29);
    EXPECT_LT(run.value("clock"), script[29]);

    const decode::Decoding decoded = scenario::frames(run);
    EXPECT_TRUE(decoded.violations.empty());
    ASSERT_EQ(decoded.frames.size(), 500U + 22U);

    const decode::Picture& first = decoded.frames.front().leds;
    unsigned at_150 = 0;
    unsigned at_255 = 0;
    for (unsigned row = 0; row < 16; ++row) {
        for (unsigned x = 0; x < 22; ++x) {
            const decode::Rgb& led = first[row][x];
            EXPECT_TRUE(led.red == led.green && led.green == led.blue) << row << "," << x;
            at_150 += led.red == 150 ? 1U : 0U;
            at_255 += led.red == 255 ? 1U : 0U;
        }
    }
    EXPECT_EQ(at_150, 36U);
    EXPECT_EQ(at_255, 15U);
    EXPECT_EQ(first[0][0].red, 0);
    EXPECT_EQ(first[0][1].red, 150);
    EXPECT_EQ(first[0][2].red, 0);
    EXPECT_EQ(decoded.frames.back().leds, scenario::black());
}

TEST(Sparkle, SendsOneFrameWhenItsEndHasAlreadyPassed) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board&) {
        scenario::bring_up();
        instrNum = 1;
        waitForCue();
        instrNum = 0;  // the sparkle's end is then entry 1, already reached
        boom();
        scenario::wait_until_ready();
    });
    const decode::Decoding decoded = scenario::frames(run);
    ASSERT_EQ(decoded.frames.size(), 1U + 22U);
    EXPECT_NE(decoded.frames.front().leds, scenario::black());
    EXPECT_EQ(decoded.frames.back().leds, scenario::black());
}
