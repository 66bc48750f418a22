// The drawing operations, seen as the strips would show them: each frame's
// picture and how many frames each operation sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "board_scenarios.hpp"
#include "drawing.hpp"
#include "global.hpp"

namespace {

using decode::Picture;
using decode::Rgb;

constexpr Rgb BLUE{0, 0, 9};
constexpr Rgb LINE_RED{51, 0, 0};
constexpr Rgb GLYPH_GREEN_DOT{0, 17, 0};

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
    const sim::RunResult run = sim::run_board({}, [&draw](sim::Board&) {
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

// The hearts as lit column spans per row; {22, 0} draws an empty row.
struct Span {
    int first;
    int last;
};
using HeartTable = std::array<Span, 16>;
constexpr Span NONE{22, 0};
const HeartTable BIG = {{{14, 16}, {13, 17}, {12, 18}, {11, 19}, {10, 19}, {9, 19}, {8, 18}, {7, 17},
                         {7, 17}, {8, 18}, {9, 19}, {10, 19}, {11, 19}, {12, 18}, {13, 17}, {14, 16}}};
const HeartTable MIDDLE = {{NONE, {14, 15}, {13, 16}, {12, 17}, {11, 17}, {10, 17}, {9, 16}, {8, 15},
                            {8, 15}, {9, 16}, {10, 17}, {11, 17}, {12, 17}, {13, 16}, {14, 15}, NONE}};
const HeartTable SMALL = {{NONE, NONE, {14, 15}, {13, 16}, {12, 17}, {11, 17}, {10, 16}, {9, 15},
                           {9, 15}, {10, 16}, {11, 17}, {12, 17}, {13, 16}, {14, 15}, NONE, NONE}};

void draw_heart_row(Picture& p, unsigned row, Span span, int y) {
    for (int x = 0; x < 22; ++x) {
        p[row][static_cast<unsigned>(x)] = (x >= span.first + y && x <= span.last + y) ? LINE_RED : Rgb{};
    }
}

// The question mark's lit rows by column.
const std::map<unsigned, std::vector<unsigned>> GLYPH = {
    {19, {5, 6, 7, 8, 9}},      {18, {4, 5, 6, 7, 8, 9, 10}}, {17, {3, 4, 5, 9, 10, 11}}, {16, {2, 3, 4, 10, 11, 12}},
    {15, {2, 3, 11, 12}},       {14, {11, 12}},               {13, {11, 12}},             {12, {10, 11, 12}},
    {11, {9, 10, 11}},          {10, {7, 8, 9, 10}},          {9, {6, 7, 8, 9}},          {8, {6, 7}},
    {7, {6, 7}},                {6, {6, 7}},                  {5, {6, 7}},                {3, {6, 7}},
    {2, {6, 7}},
};

Picture question_picture(Rgb background, Rgb glyph) {
    Picture p{};
    for (auto& strip : p) {
        for (unsigned pos = 0; pos <= 22; ++pos) {
            strip[pos] = background;
        }
    }
    for (const auto& [column, rows] : GLYPH) {
        for (unsigned row : rows) {
            p[row][column] = glyph;
        }
    }
    return p;
}

}  // namespace

TEST(Lines, AHorizontalLineRewritesItsWholeRowInOneFrame) {
    struct Case {
        std::uint16_t x1, x2;
        std::set<unsigned> lit;
    };
    const Case cases[] = {
        {5, 9, {5, 6, 7, 8, 9}},
        {9, 5, {}},                        // first beyond last: an all-black row
        {7, 7, {7}},
        {20, 40, {20, 21}},                // cut at column 21
        {22, 30, {}},                      // starts beyond the drawing area
        {0, 21, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
    };
    for (const Case& c : cases) {
        const auto frames = frames_of([&c] { drawHorLine(6, c.x1, c.x2); });
        ASSERT_EQ(frames.size(), 1U) << c.x1 << ".." << c.x2;
        Picture expected = blue_picture();
        for (unsigned x = 0; x < 22; ++x) {
            expected[6][x] = c.lit.contains(x) ? LINE_RED : Rgb{};
        }
        EXPECT_EQ(frames[0].leds, expected) << c.x1 << ".." << c.x2;  // position 22 keeps its blue
    }
}

TEST(Lines, AVerticalLineRewritesItsWholeColumnInOneFrame) {
    struct Case {
        std::uint16_t y1, y2;
        std::set<unsigned> lit;
    };
    const Case cases[] = {{3, 5, {3, 4, 5}}, {16, 0, {}}, {14, 40, {14, 15}}, {16, 20, {}}};
    for (const Case& c : cases) {
        const auto frames = frames_of([&c] { drawVerLine(12, c.y1, c.y2); });
        ASSERT_EQ(frames.size(), 1U) << c.y1 << ".." << c.y2;
        Picture expected = blue_picture();
        for (unsigned y = 0; y < 16; ++y) {
            expected[y][12] = c.lit.contains(y) ? LINE_RED : Rgb{};
        }
        EXPECT_EQ(frames[0].leds, expected) << c.y1 << ".." << c.y2;
    }
}

TEST(Lines, TheWipeBlackensOneMoreColumnPerFrame) {
    const auto frames = frames_of([] { clearScreen(); });
    ASSERT_EQ(frames.size(), 22U);
    for (unsigned k = 0; k < 22; ++k) {
        Picture expected = blue_picture();
        for (auto& strip : expected) {
            for (unsigned x = 0; x <= k; ++x) {
                strip[x] = Rgb{};
            }
        }
        EXPECT_EQ(frames[k].leds, expected) << "frame " << k;  // position 22 stays blue throughout
    }
}

TEST(Hearts, EachHeartReplacesThePictureRowByRow) {
    struct Case {
        const char* name;
        void (*draw)(std::int32_t);
        const HeartTable* table;
        unsigned lit;
    };
    const Case cases[] = {{"big", drawBigHeart, &BIG, 134},
                          {"middle", drawMiddleHeart, &MIDDLE, 86},
                          {"small", drawSmallHeart, &SMALL, 66}};
    for (const Case& c : cases) {
        const auto frames = frames_of([&c] { c.draw(0); });
        ASSERT_EQ(frames.size(), 16U) << c.name;
        Picture expected = blue_picture();
        for (unsigned row = 0; row < 16; ++row) {
            draw_heart_row(expected, row, (*c.table)[row], 0);
            EXPECT_EQ(frames[row].leds, expected) << c.name << ", frame " << row;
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
    Picture expected = blue_picture();
    for (unsigned row = 0; row < 16; ++row) {
        draw_heart_row(expected, row, BIG[row], 3);
    }
    EXPECT_EQ(frames.back().leds, expected);
}

TEST(QuestionMark, TheTwoFlashPicturesUseTheSame58Pixels) {
    unsigned pixels = 0;
    for (const auto& [column, rows] : GLYPH) {
        pixels += static_cast<unsigned>(rows.size());
    }
    ASSERT_EQ(pixels, 58U);

    const auto normal = frames_of([] { drawNormalQuestion(); });
    ASSERT_EQ(normal.size(), 1U);
    EXPECT_EQ(normal[0].leds, question_picture(Rgb{}, GLYPH_GREEN_DOT));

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
    EXPECT_EQ(both_twice[2].leds, question_picture(Rgb{}, GLYPH_GREEN_DOT));
}
