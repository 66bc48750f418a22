// The two timed effects: the question-mark reveal and the sparkle finale.
#include <gtest/gtest.h>

#include "board_scenarios.hpp"
#include "drawing.hpp"
#include "expected_show.hpp"
#include "global.hpp"

using sim::Time;

namespace {

using decode::Picture;
using decode::Rgb;

double ms(Time units) { return sim::to_ms(static_cast<std::int64_t>(units)); }

// After step k, columns 21-k..21 show the question mark in green on black and
// the others are still blue; position 22 keeps its blue.
Picture after_reveal_step(int k) {
    Picture p{};
    expected::fill(p, expected::DIM_BLUE);
    for (int x = 21; x >= 21 - k; --x) {
        expected::column_segment(p, static_cast<unsigned>(x), 16, 0);
        expected::paint_glyph_column(p, static_cast<unsigned>(x), expected::GLYPH_GREEN);
    }
    return p;
}

struct Levels {
    unsigned at_150 = 0;
    unsigned at_255 = 0;
    friend bool operator==(const Levels&, const Levels&) = default;
};

Levels levels(const Picture& p) {
    Levels l;
    for (unsigned row = 0; row < 16; ++row) {
        for (unsigned x = 0; x < 22; ++x) {
            l.at_150 += p[row][x].red == 150 ? 1U : 0U;
            l.at_255 += p[row][x].red == 255 ? 1U : 0U;
        }
    }
    return l;
}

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

    // Each step first blackens its column, then, if the column holds any of
    // the question mark, lights those pixels in a second frame.
    const Time zero = run.show_clock_zero;
    std::size_t next = 0;
    for (int k = 0; k < 22; ++k) {
        const auto column = static_cast<unsigned>(21 - k);
        ASSERT_LT(next, frames.size());
        const double start = ms(frames[next].start - zero);
        EXPECT_GE(start, 33785.0 + 22.0 * k) << "step " << k;
        EXPECT_LT(start, 33785.0 + 22.0 * k + 0.01) << "step " << k;
        Picture cleared = after_reveal_step(k - 1);
        expected::column_segment(cleared, column, 16, 0);
        EXPECT_EQ(frames[next++].leds, cleared) << "step " << k << ", column " << column << " black";
        if (expected::GLYPH[column] != 0) {
            ASSERT_LT(next, frames.size());
            EXPECT_EQ(frames[next++].leds, after_reveal_step(k)) << "step " << k << ", column " << column << " lit";
        }
    }
    EXPECT_EQ(next, frames.size());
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
    EXPECT_LT(run.value("clock"), expected::CUE_MS[29]);

    const decode::Decoding decoded = scenario::frames(run);
    EXPECT_TRUE(decoded.violations.empty());
    ASSERT_EQ(decoded.frames.size(), 500U + 22U);

    const Picture& first = decoded.frames.front().leds;
    for (unsigned row = 0; row < 16; ++row) {
        for (unsigned x = 0; x < 22; ++x) {
            const Rgb& led = first[row][x];
            EXPECT_TRUE(led.red == led.green && led.green == led.blue) << row << "," << x;
        }
    }
    EXPECT_EQ(first[0][0].red, 0);
    EXPECT_EQ(first[0][1].red, 150);
    EXPECT_EQ(first[0][2].red, 0);
    EXPECT_EQ(levels(first), (Levels{36, 15}));

    // The generator runs on from frame to frame: far into the run, the
    // pictures still follow its sequence from the reset state.
    expected::SparkleGenerator generator;
    Picture drawn{};
    for (unsigned frame = 0; frame < 500; ++frame) {
        expected::sparkle(drawn, generator);
        if (frame == 1 || frame == 250 || frame == 499) {
            EXPECT_EQ(levels(decoded.frames[frame].leds), levels(drawn)) << "frame " << frame;
        }
    }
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
