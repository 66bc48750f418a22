#include <gtest/gtest.h>

#include "sim/run.hpp"

namespace {

// This program links no firmware: a board with no vector table cannot take an
// exception, and says so instead of calling through a null table.
TEST(BoardAlone, AnExceptionWithNoVectorTableStopsTheRunAsAFault) {
    ASSERT_EQ(sim::vectors_of({}), nullptr);
    const sim::RunResult run = sim::run_board({}, [](sim::Board& board) {
        board.nvic.pend(sim::EXCEPTION_SYSTICK);
        board.cpu.take_pending();
    });
    EXPECT_EQ(run.reason, sim::StopReason::Fault);
    EXPECT_EQ(run.where, "an exception with no vector table");
}

}  // namespace
