// The sparkle finale, the second timed effect; the question-mark reveal, its
// pictures and its pace, is in test_fills.cpp.
#include <gtest/gtest.h>

#include "board_scenarios.hpp"
#include "drawing.hpp"
#include "expected_show.hpp"
#include "global.hpp"

namespace {

using decode::Picture;
using decode::Rgb;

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

TEST(Sparkle, TheGeneratorGivesTheSequenceOfTheResetState) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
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
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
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
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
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
