// Pixels into the bit-plane frame buffer: which slots and bits a write
// touches, and what the strips then show.
#include <gtest/gtest.h>

#include "board_scenarios.hpp"
#include "global.hpp"

namespace {

// A pixel's colour as the buffer holds it: bit `row` of the position's 24 slots.
decode::Rgb colour_at(const std::vector<std::uint16_t>& slots, unsigned row, unsigned position) {
    // Each channel must start at zero because the loop builds it by shifting bits in from the
    // right.
    std::uint8_t channel[3] = {};  // green, red, blue
    for (unsigned k = 0; k < 24; ++k) {
        const bool bit = ((slots[24 * position + k] >> row) & 1U) != 0U;
        // The first slot of each group of eight ends up as bit 7, so channels are read most
        // significant bit first. Slots 0..7 go to channel[0], 8..15 to channel[1] and 16..23 to
        // channel[2].
        channel[k / 8] = static_cast<std::uint8_t>((channel[k / 8] << 1) | (bit ? 1 : 0));
    }
    // Swaps the first two channels, since Rgb is filled in red, green, blue order.
    return {channel[1], channel[0], channel[2]};
}

}  // namespace

TEST(FrameEncoding, WorkedExampleSetsBitThreeOfFourRedSlotsOnly) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        WS2812_framedata_setPixel(3, 1, 51, 0, 0);
        scenario::report_frame_buffer();
    });
    const std::vector<std::uint16_t> slots = scenario::slots(run);
    // 30 positions of 24 slots; without this check the loop below would pass on an empty buffer.
    ASSERT_EQ(slots.size(), 720U);
    for (unsigned s = 0; s < slots.size(); ++s) {
        // Position 1 starts at slot 24 and its red byte at 32. 51 is 00110011, so its ones fall at
        // offsets 2, 3, 6 and 7, and row 3 contributes the value 1 << 3 = 8.
        const bool red_bit = s == 34 || s == 35 || s == 38 || s == 39;
        EXPECT_EQ(slots[s], red_bit ? 8 : 0) << "slot " << s;
    }
}

TEST(FrameEncoding, TheStripsShowEachPixelAsLastWrittenAndNothingElse) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        scenario::bring_up();
        WS2812_framedata_setPixel(4, 7, 255, 0, 0);
        WS2812_framedata_setPixel(5, 7, 0, 255, 0);  // same position, next row: row 4 keeps its red
        WS2812_framedata_setPixel(9, 21, 10, 20, 30);
        WS2812_framedata_setPixel(9, 21, 200, 100, 50);  // the second write replaces the first
        WS2812_framedata_setPixel(0, 0, 1, 2, 3);
        WS2812_framedata_setPixel(15, 13, 0, 0, 255);
        WS2812_framedata_setPixel(6, 3, 80, 80, 80);
        WS2812_framedata_setPixel(6, 3, 0, 0, 0);  // black clears all 24 bits
        WS2812_framedata_setRow(2, 22, 7, 8, 9);
        WS2812_sendbuf(720);
        // The run must not end before the frame has left the lines, or the decoder would have no
        // whole frame to compare.
        scenario::wait_until_ready();
    });
    const decode::Decoding decoded = scenario::frames(run);
    ASSERT_EQ(decoded.frames.size(), 1U);
    EXPECT_TRUE(decoded.violations.empty());
    decode::Picture expected = scenario::black();
    expected[4][7] = {255, 0, 0};
    expected[5][7] = {0, 255, 0};
    expected[9][21] = {200, 100, 50};
    expected[0][0] = {1, 2, 3};
    expected[15][13] = {0, 0, 255};
    for (unsigned p = 0; p <= 22; ++p) {
        expected[2][p] = {7, 8, 9};
    }
    // Compares every LED, so any pixel missing from the list above, [6][3] included, has to be
    // black.
    EXPECT_EQ(decoded.frames[0].leds, expected);
    EXPECT_EQ(decoded.frames[0].strips, 0xFFFF);
}

TEST(FrameEncoding, RowFillsEndAtTheirInclusiveBound) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        // A bound of 0 still fills one position, which is 24 slots holding 1 << 1 = 2.
        WS2812_framedata_setRow(1, 0, 255, 255, 255);
        scenario::report_frame_buffer("one");
        WS2812_framedata_setRow(1, 22, 255, 255, 255);
        scenario::report_frame_buffer("twenty-three");
    });
    const std::vector<std::uint16_t> one = scenario::slots(run, "one");
    const std::vector<std::uint16_t> full = scenario::slots(run, "twenty-three");
    for (unsigned s = 0; s < 720; ++s) {
        EXPECT_EQ(one[s], s < 24 ? 2 : 0) << "slot " << s;
        // Bound 22 covers 23 positions, and 23 * 24 = 552.
        EXPECT_EQ(full[s], s < 552 ? 2 : 0) << "slot " << s;
    }
}

TEST(FrameEncoding, OutOfRangeRowsAndPositionsWriteNothing) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        for (std::uint8_t row = 0; row < 16; ++row) {
            // Fills the whole buffer with a mix of ones and zeros first, so a stray white write
            // would change some slot wherever it landed.
            WS2812_framedata_setRow(row, 29, row, static_cast<std::uint8_t>(2 * row), 77);
        }
        scenario::report_frame_buffer("before");
        // 16 and 30 are the first row and position past the end; the larger values catch an index
        // that wraps or is truncated.
        WS2812_framedata_setPixel(16, 0, 255, 255, 255);
        WS2812_framedata_setPixel(255, 5, 255, 255, 255);
        WS2812_framedata_setPixel(0, 30, 255, 255, 255);
        WS2812_framedata_setPixel(7, 65535, 255, 255, 255);
        WS2812_framedata_setRow(16, 22, 255, 255, 255);
        WS2812_framedata_setRow(200, 65535, 255, 255, 255);
        scenario::report_frame_buffer("after");
    });
    EXPECT_EQ(scenario::slots(run, "before"), scenario::slots(run, "after"));
}

// With an 8-bit counter, a bound of 255 or more would never be passed.
TEST(FrameEncoding, RowFillsWithHugeBoundsEndAtTheLastPosition) {
    // Cut to 8 bits, 256 would become 0 and 1000 would become 232, so these bounds also expose a
    // truncated argument.
    for (const std::uint16_t bound : std::initializer_list<std::uint16_t>{255, 256, 1000, 65535}) {
        const sim::RunResult run = native::run_board({}, [bound](sim::Board&) {
            WS2812_framedata_setRow(3, bound, 9, 8, 7);
            scenario::report_frame_buffer();
        });
        // A fill that never returned could not finish the scenario, so this must hold before the
        // reported slots are read.
        ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << bound;
        const std::vector<std::uint16_t> slots = scenario::slots(run);
        for (unsigned p = 0; p < 30; ++p) {
            EXPECT_EQ(colour_at(slots, 3, p), (decode::Rgb{9, 8, 7})) << "bound " << bound << ", position " << p;
            // The neighbouring row shares the same slot words and must stay black.
            EXPECT_EQ(colour_at(slots, 2, p), (decode::Rgb{})) << "bound " << bound << ", position " << p;
        }
    }
}
