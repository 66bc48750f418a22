// The decoder takes a run of stores (sim::PinRun), as a steady LED stream
// hands them on, exactly as it takes the run's changes one by one: the same
// frames, violations and unlatched bits, whether the run's periods follow
// the lockstep and go whole or something in them makes the decoder look at
// each change.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "decode/ws2812_decoder.hpp"

namespace {

using sim::Time;

constexpr unsigned BITS = decode::LEDS_PER_STRIP * decode::BITS_PER_LED;

// One frame's stores as TIM2's three DMA streams make them, a run of three
// slots a period: the data at the first compare, every line low at the
// second, every line high at the wrap, which starts the next bit. Store 2,
// the first high, starts the frame; the last is the low of its last bit.
struct Stream {
    Time period = 90;
    std::array<Time, 3> offset{0, 27, 66};
    // Levels each slot gives a period, where it varies; else held.
    std::function<std::uint16_t(unsigned period)> data;
    std::function<std::uint16_t(unsigned period)> low;   // unset: held at 0
    std::function<std::uint16_t(unsigned period)> high;  // unset: held at 0xFFFF
};

struct Case {
    const char* name;
    Stream stream;
    std::size_t first_store = 2;  // of each frame's run
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::uint16_t pseudo_random(unsigned n) { return static_cast<std::uint16_t>((n + 1) * 0x9E3779B9U >> 16U); }

// A frame's run, its varying levels in `varied`.
sim::PinRun frame_run(const Stream& s, Time start, std::size_t first_store, std::vector<std::uint16_t>& varied) {
    sim::PinRun run;
    run.start = start;
    run.period = s.period;
    run.slots = 3;
    run.offset = {s.offset[0], s.offset[1], s.offset[2]};
    run.held = {0, 0, 0xFFFF};
    run.driven = 0xFFFF;
    const std::function<std::uint16_t(unsigned)> slots[] = {s.data, s.low, s.high};
    for (unsigned j = 0; j < 3; ++j) {
        run.varying |= slots[j] ? 1U << j : 0U;
    }
    varied.clear();
    for (unsigned k = 0; k <= BITS; ++k) {
        for (unsigned j = 0; j < 3; ++j) {
            if (slots[j]) {
                varied.push_back(slots[j](k));
            }
        }
    }
    run.varied = varied.data();
    run.begin = first_store;
    run.end = 2 + 3 * BITS;
    return run;
}

// Two frames, a latch apart, decoded from their runs cut into pieces of
// uneven length as the board's record hands them on (each piece's first and
// last store as a change of its own), and from all their changes one by one.
struct Decodings {
    decode::Decoding by_runs;
    decode::Decoding by_changes;
};

Decodings decode_both(const Case& c) {
    decode::Ws2812Decoder by_runs(decode::WS2812);
    decode::Ws2812Decoder by_changes(decode::WS2812);
    sim::PinSample last{0, 0, 0xFFFF};
    by_runs.samples(std::span(&last, 1));
    by_changes.samples(std::span(&last, 1));
    const auto one_by_one = [&](const sim::PinRun& run, bool also_by_runs) {
        run.changes(last.levels, [&](Time time, std::uint16_t levels) {
            last = {time, levels, 0xFFFF};
            by_changes.samples(std::span(&last, 1));
            if (also_by_runs) {
                by_runs.samples(std::span(&last, 1));
            }
        });
    };
    std::vector<std::uint16_t> varied;
    Time start = 1000;
    Time end = 0;
    for (unsigned frame = 0; frame < 2; ++frame) {
        const sim::PinRun run = frame_run(c.stream, start, c.first_store, varied);
        const std::size_t pieces[] = {1, 2, 3, 4, 100, 7, 333, 1024};
        std::size_t begin = run.begin;
        for (unsigned n = frame; begin < run.end; ++n) {
            sim::PinRun piece = run;
            piece.begin = begin;
            piece.end = std::min(run.end, begin + pieces[n % std::size(pieces)]);
            begin = piece.end;
            if (piece.end - piece.begin < 3) {
                one_by_one(piece, true);
                continue;
            }
            sim::PinRun edge = piece;
            edge.end = edge.begin + 1;
            one_by_one(edge, true);
            sim::PinRun middle = piece;
            ++middle.begin;
            --middle.end;
            by_runs.run(middle);
            one_by_one(middle, false);
            edge.begin = piece.end - 1;
            edge.end = piece.end;
            one_by_one(edge, true);
        }
        end = run.time(run.end - 1);
        start = end + 100 * sim::UNITS_PER_US;
    }
    return {by_runs.finish(end + 100 * sim::UNITS_PER_US), by_changes.finish(end + 100 * sim::UNITS_PER_US)};
}

class DecoderRuns : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderRuns, DecodeAsTheirChangesOneByOne) {
    const Decodings d = decode_both(GetParam());
    const decode::Decoding& expected = d.by_changes;
    ASSERT_EQ(d.by_runs.frames.size(), expected.frames.size());
    EXPECT_GE(expected.frames.size(), 2U);
    for (std::size_t i = 0; i < expected.frames.size(); ++i) {
        const decode::Frame& got = d.by_runs.frames[i];
        const decode::Frame& want = expected.frames[i];
        EXPECT_TRUE(got.index == want.index && got.start == want.start && got.end == want.end &&
                    got.strips == want.strips && got.leds == want.leds)
            << "frame " << i;
    }
    EXPECT_EQ(d.by_runs.violation_count, expected.violation_count);
    ASSERT_EQ(d.by_runs.violations.size(), expected.violations.size());
    for (std::size_t i = 0; i < expected.violations.size(); ++i) {
        EXPECT_EQ(d.by_runs.violations[i].time, expected.violations[i].time) << i;
        EXPECT_EQ(d.by_runs.violations[i].line, expected.violations[i].line) << i;
        EXPECT_EQ(d.by_runs.violations[i].what, expected.violations[i].what) << i;
    }
    EXPECT_EQ(d.by_runs.unlatched_bits, expected.unlatched_bits);
}

// The cases' violations, as the changes one by one find them: a clean
// stream has none, each broken one some.
TEST_P(DecoderRuns, FindWhatTheirChangesFind) {
    const Decodings d = decode_both(GetParam());
    const bool clean = std::string(GetParam().name).starts_with("clean");
    EXPECT_EQ(d.by_changes.violation_count == 0, clean) << d.by_changes.violation_count;
}

using Levels = std::function<std::uint16_t(unsigned period)>;

// The stream with the show's times, or others.
Stream stream(Levels data, Levels low = {}, Levels high = {}, Time period = 90, std::array<Time, 3> offset = {0, 27, 66}) {
    Stream s;
    s.period = period;
    s.offset = offset;
    s.data = std::move(data);
    s.low = std::move(low);
    s.high = std::move(high);
    return s;
}

const Case CASES[] = {
    {"clean", stream(pseudo_random)},
    {"clean_with_every_line_a_one_or_a_zero",
     stream([](unsigned k) { return static_cast<std::uint16_t>(k % 3 == 0 ? 0xFFFF : k % 3 == 1 ? 0 : k); })},
    // Each frame from the data before its first rise: a first bit that is no bit.
    {"from_each_run_s_first_store", stream(pseudo_random), 0},
    // The low stream's compare late: a 1's high of 37 units fits no bit.
    {"high_fits_no_bit", stream(pseudo_random, {}, {}, 90, {0, 37, 66})},
    // A shorter period: a 1's low of 29 units is too short.
    {"low_fits_no_bit", stream(pseudo_random, {}, {}, 80, {0, 27, 56})},
    // Now and then a line the low stream leaves high: it misses its fall.
    {"a_line_misses_its_fall",
     stream(pseudo_random, [](unsigned k) { return static_cast<std::uint16_t>(k % 97 == 5 ? 1U << (k % 16) : 0U); })},
    // Now and then a line the high stream leaves low: it misses its rise.
    {"a_line_misses_its_rise",
     stream(pseudo_random, {},
            [](unsigned k) { return static_cast<std::uint16_t>(k % 89 == 7 ? ~(1U << (k % 16)) : 0xFFFF); })},
    // A period longer than a reset: every bit is a latch of its own.
    {"periods_longer_than_a_reset", stream(pseudo_random, {}, {}, 4000)},
};

std::string case_name(const ::testing::TestParamInfo<Case>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(Streams, DecoderRuns, ::testing::ValuesIn(CASES), case_name);

}  // namespace
