#include <gtest/gtest.h>

#include "sim/run.hpp"

namespace {

// A finding made inside a run's process must reach the caller: a runner fails a
// run on what the parent sees, not on what the child knew.
TEST(Findings, ReachTheCallerWithTheirTimeAndTheCountBeyondWhatIsKept) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board& board) {
        board.scheduler.run_until(5);
        for (std::size_t i = 0; i < sim::Findings::KEPT + 3; ++i) {
            board.findings.report(board.now(), "rule " + std::to_string(i));
        }
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone);
    EXPECT_EQ(run.finding_count, sim::Findings::KEPT + 3);
    ASSERT_EQ(run.findings.size(), sim::Findings::KEPT);
    EXPECT_EQ(run.findings.front().what, "rule 0");
    EXPECT_EQ(run.findings.front().time, 5U);
    EXPECT_EQ(run.findings.back().what, "rule " + std::to_string(sim::Findings::KEPT - 1));
}

}  // namespace
