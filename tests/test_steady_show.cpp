// The show's LED streams run in short, as the board does by default, against
// the same show taken event by event: without a fault and with each one the
// command line offers, every pin of every port must change at the same
// instant, and the run must end, find and print the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "show/show_run.hpp"
#include "native/run.hpp"

namespace {

sim::RunResult play(const std::string& fault, bool steady_runs) {
    sim::RunOptions options;
    if (!fault.empty()) {
        EXPECT_TRUE(show::apply_fault(options.faults, fault)) << fault;
        // A fault's effects all lie in the first heart's frames.
        options.horizon_on_show_clock = 13'000 * sim::UNITS_PER_MS;
    }
    return native::run_board(options, [steady_runs](sim::Board& board) {
        board.tim2.set_steady_runs(steady_runs);
        board.at_finish([&board] { sim::report("steady_stops", static_cast<std::int64_t>(board.tim2.steady_stops())); });
        native::firmware_vectors()[0]();  // exception 1: reset
    });
}

class SteadyShow : public ::testing::TestWithParam<std::string> {};

TEST_P(SteadyShow, RunsInShortAsEventByEvent) {
    const sim::RunResult step_by_step = play(GetParam(), false);
    const sim::RunResult carried = play(GetParam(), true);
    EXPECT_EQ(step_by_step.value("steady_stops"), 0);
    if (GetParam() != "hse-dead" && GetParam() != "pll-no-lock") {  // these never send a frame
        EXPECT_GT(carried.value("steady_stops"), 10'000) << "the show never went in short";
    }

    EXPECT_EQ(carried.reason, step_by_step.reason);
    EXPECT_EQ(carried.end_time, step_by_step.end_time);
    EXPECT_EQ(carried.show_clock_zero, step_by_step.show_clock_zero);
    EXPECT_EQ(carried.where, step_by_step.where);
    EXPECT_EQ(carried.active_exception, step_by_step.active_exception);
    EXPECT_EQ(carried.usart_written, step_by_step.usart_written);
    EXPECT_EQ(carried.bus_errors, step_by_step.bus_errors);
    EXPECT_EQ(carried.finding_count, step_by_step.finding_count);
    ASSERT_EQ(carried.findings.size(), step_by_step.findings.size());
    for (std::size_t i = 0; i < carried.findings.size(); ++i) {
        EXPECT_EQ(carried.findings[i].time, step_by_step.findings[i].time);
        EXPECT_EQ(carried.findings[i].what, step_by_step.findings[i].what);
    }
    for (unsigned port = 0; port < sim::PORT_COUNT; ++port) {
        const sim::PortTrace& a = carried.trace.ports[port];
        const sim::PortTrace& b = step_by_step.trace.ports[port];
        ASSERT_EQ(a.size(), b.size()) << "port " << port;
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_TRUE(a[i].time == b[i].time && a[i].levels == b[i].levels && a[i].driven == b[i].driven)
                << "port " << port << ", change " << i << " at " << b[i].time;
        }
    }
}

std::string fault_case_name(const ::testing::TestParamInfo<std::string>& fault) {
    std::string name = fault.param.empty() ? "no_fault" : fault.param;
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Faults, SteadyShow,
                         ::testing::Values("", "hse-dead", "pll-no-lock", "dma-error-high", "dma-error-data",
                                           "dma-error-low"),
                         fault_case_name);

// The table above covers every fault the command line names.
TEST(SteadyShow, CoversEveryFault) {
    EXPECT_EQ(show::fault_names(), (std::vector<std::string>{"dma-error-data", "dma-error-high", "dma-error-low",
                                                              "hse-dead", "pll-no-lock"}));
}

}  // namespace
