#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <vector>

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

// PB0..PB15 streamed to the caller, its samples collected into `trace`.
sim::PortStream stream_into(sim::PortTrace& trace) {
    return {sim::PORT_B,
            [&trace](std::span<const sim::PinSample> samples) { trace.insert(trace.end(), samples.begin(), samples.end()); },
            nullptr};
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
    options.stream = stream_into(streamed);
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

// Runs of changes (PinRun) reach the record as their changes one by one
// would, kept or streamed, whole (receive_run) or as samples: any number of
// slots, held and varying, begun and ended inside a period, longer than the
// pipe takes in one piece, driven pins changed or kept, a change at the
// instant of a run's first store and of its last.
TEST(BoardAlone, ARunOfChangesIsRecordedAsItsChanges) {
    const auto scenario = [](sim::Board& board) {
        std::vector<std::uint16_t> varied(20'000 * sim::PinRun::MAX_SLOTS);
        std::uint32_t seed = 1;
        for (std::uint16_t& levels : varied) {
            seed = seed * 1103515245U + 12345U;
            levels = static_cast<std::uint16_t>(seed >> 29U);  // eight values: many a store changes nothing
        }
        sim::Time t = 100;
        std::uint16_t driven = 0xFFFF;
        const std::size_t lengths[] = {0, 1, 2, 3, 7, 100, 4097 * sim::PinRun::MAX_SLOTS + 5};
        for (unsigned r = 0; r < 40; ++r) {
            sim::PinRun run;
            run.slots = 1 + r % sim::PinRun::MAX_SLOTS;
            run.period = 5 * run.slots + r % 4;
            for (unsigned j = 0; j < run.slots; ++j) {
                run.offset[j] = 5 * j + (j > 0 ? r % 3 : 0);
                run.held[j] = static_cast<std::uint16_t>(j * 3 + r);
            }
            run.varying = (r * 37U) & ((1U << run.slots) - 1U);
            run.varied = varied.data();
            run.varied_from = r % 3;
            run.begin = run.varied_from * run.slots + r % run.slots;
            run.end = run.begin + lengths[r % std::size(lengths)];
            run.start = t - run.offset[run.begin % run.slots] - (run.begin / run.slots) * run.period;
            if (r % 4 == 0) {
                driven = static_cast<std::uint16_t>(driven ^ 1U);  // the run's stores drive other pins
            }
            run.driven = driven;
            // At its first store's instant, the driven pins as they were before a run that changes them.
            board.analyser.record(sim::PORT_B, t, static_cast<std::uint16_t>(r),
                                  static_cast<std::uint16_t>(r % 8 == 4 ? driven ^ 1U : driven));
            board.analyser.record_run(sim::PORT_B, run);
            t = run.end > run.begin ? run.time(run.end - 1) : t;
            board.analyser.record(sim::PORT_B, t + r % 2, static_cast<std::uint16_t>(r * 5), run.driven);
            t += 1 + r % 2;
        }
    };
    const sim::PortTrace expected = sim::run_board({}, scenario).trace.ports[sim::PORT_B];
    ASSERT_GT(expected.size(), 50'000U);
    const auto same = [&expected](const sim::PortTrace& got) {
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_TRUE(got[i].time == expected[i].time && got[i].levels == expected[i].levels &&
                        got[i].driven == expected[i].driven)
                << "change " << i << " at " << expected[i].time;
        }
    };

    sim::PortTrace as_samples;
    sim::RunOptions options;
    options.stream = stream_into(as_samples);
    sim::run_board(options, scenario);
    same(as_samples);

    sim::PortTrace from_runs;
    std::size_t runs = 0;
    options.stream = stream_into(from_runs);
    options.stream->receive_run = [&from_runs, &runs](const sim::PinRun& run) {
        ++runs;
        run.changes(from_runs.back().levels, [&](sim::Time time, std::uint16_t levels) {
            from_runs.push_back({time, levels, run.driven});
        });
    };
    sim::run_board(options, scenario);
    same(from_runs);
    EXPECT_GT(runs, 20U);
}

}  // namespace
