// The show clock and the cue wait, on the board's own 1 ms tick.
#include <gtest/gtest.h>

#include "board_scenarios.hpp"
#include "expected_show.hpp"
#include "global.hpp"
#include "main.hpp"

using sim::Time;

// The wait ends in the tick that brings the clock to the cue, not the next;
// the tick handler runs a few cycles after the tick itself.
TEST(CueWait, EndsInTheTickThatReachesTheCue) {
    const sim::RunResult run = native::run_board({}, [](sim::Board& board) {
        scenario::bring_up();
        instrNum = 0;
        waitForCue();
        sim::report("clock", static_cast<std::int64_t>(readLifeClock()));
        sim::report("us", static_cast<std::int64_t>(board.show_time() / sim::UNITS_PER_US));
    });
    EXPECT_EQ(run.value("clock"), expected::CUE_MS[0]);
    EXPECT_GE(run.value("us"), std::int64_t{expected::CUE_MS[0]} * 1000);
    EXPECT_LT(run.value("us"), std::int64_t{expected::CUE_MS[0]} * 1000 + 10);
}

TEST(CueWait, APassedCueReturnsAtOnce) {
    const sim::RunResult run = native::run_board({}, [](sim::Board& board) {
        scenario::bring_up();
        instrNum = 1;
        waitForCue();
        instrNum = 0;  // entry 0 lies in the past now
        const Time before = board.now();
        waitForCue();
        sim::report("waited", static_cast<std::int64_t>(board.now() - before));
        waitForCue(5);  // so does its time plus an offset still behind the clock
        sim::report("waited_with_offset", static_cast<std::int64_t>(board.now() - before));
    });
    EXPECT_EQ(run.value("waited"), 0);
    EXPECT_EQ(run.value("waited_with_offset"), 0);
}

TEST(CueWait, AnOffsetMovesTheTargetAndChangesNoEntry) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        scenario::bring_up();
        instrNum = 2;
        waitForCue(7);
        sim::report("clock", static_cast<std::int64_t>(readLifeClock()));
        sim::report("entry", instrNum);
    });
    EXPECT_EQ(run.value("clock"), expected::CUE_MS[2] + 7);
    EXPECT_EQ(run.value("entry"), 2);
}

// The lower half passes from 4294967295 to 0 and carries into the upper half.
TEST(ShowClock, CarriesIntoItsUpperHalf) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        scenario::bring_up();
        lifeClock = 0xFFFFFFFEU;
        const std::uint64_t start = readLifeClock();
        while (readLifeClock() < start + 2) {
            platform_idle_hint();
        }
        sim::report("clock", static_cast<std::int64_t>(readLifeClock()));
        // Every cue time lies below 2^32: the wait for any entry ends at once.
        instrNum = 29;
        waitForCue();
        sim::report("clock_after_wait", static_cast<std::int64_t>(readLifeClock()));
    });
    EXPECT_EQ(run.value("clock"), std::int64_t{1} << 32);
    EXPECT_EQ(run.value("clock_after_wait"), std::int64_t{1} << 32);
}

TEST(ShowClock, CountsMillisecondsFromTheTickStartedInClockSetUp) {
    const sim::RunResult run = native::run_board({}, [](sim::Board& board) {
        HAL_Init();
        SystemClock_Config();
        sim::report("at_return", static_cast<std::int64_t>(readLifeClock()));
        const Time zero = board.show_clock_zero();
        while (readLifeClock() < 1000) {
            platform_idle_hint();
        }
        sim::report("one_second", static_cast<std::int64_t>(board.now() - zero));
    });
    EXPECT_EQ(run.value("at_return"), 0);
    // The thousandth tick comes 72 000 000 core cycles after the restart,
    // and its handler a few cycles later.
    EXPECT_GE(run.value("one_second"), 1000 * sim::UNITS_PER_MS);
    EXPECT_LT(run.value("one_second"), 1000 * sim::UNITS_PER_MS + 50);
}
