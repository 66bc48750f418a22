// The drawing operations, seen as the strips would show them: each frame's
// picture and how many frames each operation sends. The lines and the wipe
// are held to their pixels, slot by slot, in test_fills.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>

#include "board_scenarios.hpp"
#include "drawing.hpp"
#include "expected_show.hpp"
#include "global.hpp"

namespace {

using decode::Picture;
using decode::Rgb;

constexpr Rgb BLUE{0, 0, 9};
using expected::LINE_RED;

// Every row blue at positions 0..22, sent as one frame: the "before" picture.
void fill_blue() {
    for (std::uint8_t row = 0; row < 16; ++row) {
        WS2812_framedata_setRow(row, 22, BLUE.red, BLUE.green, BLUE.blue);
    }
    WS2812_sendbuf(720);
}

Picture blue_picture() {
    Picture p{};
    for (auto& strip : p) {
        for (unsigned pos = 0; pos <= 22; ++pos) {
            strip[pos] = BLUE;
        }
    }
    return p;
}

// Runs `draw` after the blue frame; returns the frames it sent.
std::vector<decode::Frame> frames_of(const std::function<void()>& draw) {
    const sim::RunResult run = native::run_board({}, [&draw](sim::Board&) {
        scenario::bring_up();
        fill_blue();
        draw();
        scenario::wait_until_ready();
    });
    const decode::Decoding decoded = scenario::frames(run);
    EXPECT_TRUE(decoded.violations.empty());
    EXPECT_EQ(scenario::console(run), "");
    std::vector<decode::Frame> frames = decoded.frames;
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
        EXPECT_EQ(frames.front().leds, blue_picture());
        frames.erase(frames.begin());
    }
    return frames;
}

void draw_heart_row(Picture& p, unsigned row, expected::Span span, int y) {
    expected::row_segment(p, row, span.first + y, span.last + y);
}

Picture question_picture(Rgb background, Rgb glyph) {
    Picture p{};
    expected::fill(p, background);
    expected::paint_glyph(p, glyph);
    return p;
}

}  // namespace

TEST(Hearts, EachHeartReplacesThePictureRowByRow) {
    struct Case {
        const char* name;
        void (*draw)(std::int32_t);
        const expected::Heart* table;
        unsigned lit;
    };
    const Case cases[] = {{"big", drawBigHeart, &expected::BIG_HEART, 134},
                          {"middle", drawMiddleHeart, &expected::MIDDLE_HEART, 86},
                          {"small", drawSmallHeart, &expected::SMALL_HEART, 66}};
    for (const Case& c : cases) {
        const auto frames = frames_of([&c] { c.draw(0); });
        ASSERT_EQ(frames.size(), 16U) << c.name;
        Picture want = blue_picture();
        for (unsigned row = 0; row < 16; ++row) {
            draw_heart_row(want, row, (*c.table)[row], 0);
            EXPECT_EQ(frames[row].leds, want) << c.name << ", frame " << row;
        }
        unsigned lit = 0;
        for (const auto& strip : frames.back().leds) {
            lit += static_cast<unsigned>(std::count(strip.begin(), strip.end(), LINE_RED));
        }
        EXPECT_EQ(lit, c.lit) << c.name;
    }
}

TEST(Hearts, DrawingAHeartTwiceSendsThirtyTwoFramesAndTheSamePicture) {
    const auto frames = frames_of([] {
        drawSmallHeart(0);
        drawSmallHeart(0);
    });
    ASSERT_EQ(frames.size(), 32U);
    EXPECT_EQ(frames[15].leds, frames[31].leds);
}

TEST(Hearts, AnOffsetMovesTheHeartAndCutsItAtColumn21) {
    const auto frames = frames_of([] { drawBigHeart(3); });
    ASSERT_EQ(frames.size(), 16U);
    Picture want = blue_picture();
    for (unsigned row = 0; row < 16; ++row) {
        draw_heart_row(want, row, expected::BIG_HEART[row], 3);
    }
    EXPECT_EQ(frames.back().leds, want);
}

TEST(Hearts, AFarOffsetActsByItsLow16BitsAsTheNearOneDoes) {
    struct Case {
        std::int32_t far;
        std::int32_t near;
    };
    const Case cases[] = {{INT32_MAX, -1}, {INT32_MIN + 3, 3}, {-65536 * 7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.far);
        const auto far = frames_of([&c] { drawBigHeart(c.far); });
        const auto near = frames_of([&c] { drawBigHeart(c.near); });
        ASSERT_EQ(far.size(), 16U);
        ASSERT_EQ(near.size(), 16U);
        for (unsigned i = 0; i < 16; ++i) {
            EXPECT_EQ(far[i].leds, near[i].leds) << "frame " << i;
        }
    }
}

TEST(QuestionMark, TheTwoFlashPicturesUseTheSame58Pixels) {
    const auto normal = frames_of([] { drawNormalQuestion(); });
    ASSERT_EQ(normal.size(), 1U);
    EXPECT_EQ(normal[0].leds, question_picture(Rgb{}, expected::GLYPH_GREEN));

    const auto inverted = frames_of([] { drawInvertedQuestion(86, 1, 7); });
    ASSERT_EQ(inverted.size(), 1U);
    EXPECT_EQ(inverted[0].leds, question_picture(Rgb{86, 1, 7}, Rgb{}));

    const auto both_twice = frames_of([] {
        drawInvertedQuestion(0, 0, 0);
        drawNormalQuestion();
        drawNormalQuestion();
    });
    ASSERT_EQ(both_twice.size(), 3U);
    EXPECT_EQ(both_twice[0].leds, Picture{});
    EXPECT_EQ(both_twice[2].leds, question_picture(Rgb{}, expected::GLYPH_GREEN));
}
