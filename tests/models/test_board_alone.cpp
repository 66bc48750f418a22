#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "native/run.hpp"
#include "sim/run.hpp"

namespace {

// This program links no firmware: a CPU side with no vector table cannot take
// an exception, and says so instead of calling through a null table.
TEST(BoardAlone, AnExceptionWithNoVectorTableStopsTheRunAsAFault) {
    ASSERT_EQ(native::firmware_vectors(), nullptr);
    const sim::RunResult run = native::run_board({}, [](sim::Board& board, native::NativeCpu& cpu) {
        board.nvic.pend(sim::EXCEPTION_SYSTICK);
        cpu.take_pending();
    });
    EXPECT_EQ(run.reason, sim::StopReason::Fault);
    EXPECT_EQ(run.where, "an exception with no vector table");
}

// What a scenario throws comes back to the caller from the run, and the run's
// process ends there: it never unwinds into the caller's own code, which
// would go on running in the child as a second copy of the caller.
TEST(BoardAlone, WhatAScenarioThrowsIsThrownInTheCallerAlone) {
    const pid_t caller = ::getpid();
    bool finished = false;
    try {
        sim::run_board({}, [](sim::Board& board) {
            board.at_finish([] { std::abort(); });  // what it watched is gone with it
            throw std::runtime_error("no such image");
        });
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(::getpid(), caller);
        EXPECT_STREQ(e.what(), "no such image");
        finished = true;
    }
    if (::getpid() != caller) {
        ::_exit(1);  // the run's process got here: the caller sees it die
    }
    EXPECT_TRUE(finished);
}

// A port's record streamed to the caller is the record the run would have
// kept, sample for sample: steps short and long (past 32 bits), the driven
// pins changing, two changes at one instant, pieces of any size.
TEST(BoardAlone, AStreamedRecordIsTheRecordItself) {
    const auto scenario = [](sim::Board& board) {
        sim::Time t = 0;
        const sim::Time steps[] = {1, 90, 0xFFFE, 0xFFFF, 0x10000, sim::Time{1} << 33U, 0};
        for (unsigned i = 0; i < 20'000; ++i) {
            t += steps[i % 7];
            const auto driven = static_cast<std::uint16_t>(i % 1000 < 10 ? i : 0xFFFF);
            board.analyser.record(sim::PORT_B, t, static_cast<std::uint16_t>(i * 40503U), driven);
        }
    };
    const sim::RunResult kept = sim::run_board({}, scenario);
    sim::PortTrace streamed;
    sim::RunOptions options;
    options.stream = sim::PortStream{sim::PORT_B, [&streamed](std::span<const sim::PinSample> samples) {
                                         streamed.insert(streamed.end(), samples.begin(), samples.end());
                                     }};
    const sim::RunResult run = sim::run_board(options, scenario);
    EXPECT_TRUE(run.trace.ports[sim::PORT_B].empty());
    const sim::PortTrace& expected = kept.trace.ports[sim::PORT_B];
    ASSERT_EQ(streamed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(streamed[i].time, expected[i].time) << i;
        ASSERT_EQ(streamed[i].levels, expected[i].levels) << i;
        ASSERT_EQ(streamed[i].driven, expected[i].driven) << i;
    }

    // What the receiver throws reaches the caller once the run is over.
    options.stream->receive = [](std::span<const sim::PinSample>) { throw std::length_error("too much"); };
    EXPECT_THROW(sim::run_board(options, scenario), std::length_error);
}

}  // namespace
