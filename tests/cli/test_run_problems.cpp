// What makes a run of the show fail, and what an expected fault excuses.
#include <gtest/gtest.h>

#include "cli/show_command.hpp"

namespace {

show::ShowRun sound_run() {
    show::ShowRun show;
    show.run.reason = sim::StopReason::Horizon;
    show.run.where = "waitForCue";
    show.show_began = 1000;
    show.decoded.frames.resize(16);
    return show;
}

TEST(RunProblems, EachProblemFailsTheRunAndOnlySomeAreExcusedByAnExpectedFault) {
    struct Case {
        const char* what;
        void (*spoil)(show::ShowRun&);
        bool excused;  // by --expect-fault
    };
    const Case cases[] = {
        {"a watchdog", [](show::ShowRun& s) { s.run.reason = sim::StopReason::Watchdog; }, false},
        {"a fault handler", [](show::ShowRun& s) { s.run.reason = sim::StopReason::Fault; }, false},
        {"a board finding", [](show::ShowRun& s) { s.run.finding_count = 1; }, false},
        {"a show that never began", [](show::ShowRun& s) { s.show_began.reset(); }, true},
        {"a timing violation", [](show::ShowRun& s) { s.decoded.violation_count = 1; }, true},
        {"a report on the console", [](show::ShowRun& s) { s.console = "Error 3"; }, true},
    };
    cli::ShowOptions plain;
    EXPECT_TRUE(cli::run_problems(plain, sound_run()).empty());
    cli::ShowOptions faulted;
    faulted.faults = {"dma-error-data"};
    EXPECT_EQ(cli::run_problems(faulted, sound_run()).size(), 1U) << "an injected fault is a problem of its own";
    cli::ShowOptions expected = faulted;
    expected.expect_fault = true;
    EXPECT_TRUE(cli::run_problems(expected, sound_run()).empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        show::ShowRun show = sound_run();
        c.spoil(show);
        EXPECT_FALSE(cli::run_problems(plain, show).empty());
        EXPECT_EQ(cli::run_problems(expected, show).empty(), c.excused);
    }
}

}  // namespace
