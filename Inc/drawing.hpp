// The question mark, its reveal and flashes, and the sparkle finale.
#pragma once

#include <array>
#include <cstdint>

#include "global.hpp"

struct GlyphPixel {
    std::uint8_t row;
    std::uint8_t column;
};

inline constexpr unsigned QUESTION_MARK_PIXELS = 58;

// Listed by column from 19 down to 2, rows ascending within a column.
inline constexpr std::array<GlyphPixel, QUESTION_MARK_PIXELS> questionMark = {{
    {5, 19}, {6, 19}, {7, 19}, {8, 19}, {9, 19},
    {4, 18}, {5, 18}, {6, 18}, {7, 18}, {8, 18}, {9, 18}, {10, 18},
    {3, 17}, {4, 17}, {5, 17}, {9, 17}, {10, 17}, {11, 17},
    {2, 16}, {3, 16}, {4, 16}, {10, 16}, {11, 16}, {12, 16},
    {2, 15}, {3, 15}, {11, 15}, {12, 15},
    {11, 14}, {12, 14},
    {11, 13}, {12, 13},
    {10, 12}, {11, 12}, {12, 12},
    {9, 11}, {10, 11}, {11, 11},
    {7, 10}, {8, 10}, {9, 10}, {10, 10},
    {6, 9}, {7, 9}, {8, 9}, {9, 9},
    {6, 8}, {7, 8},
    {6, 7}, {7, 7},
    {6, 6}, {7, 6},
    {6, 5}, {7, 5},
    {6, 3}, {7, 3},
    {6, 2}, {7, 2},
}};

constexpr bool glyphWellFormed() {
    for (unsigned i = 0; i < questionMark.size(); ++i) {
        const GlyphPixel& p = questionMark[i];
        if (p.row < 2 || p.row > 12 || p.column < 2 || p.column > 19 || p.column == 4) {
            return false;
        }
        if (i > 0) {
            const GlyphPixel& q = questionMark[i - 1];
            const bool ordered = p.column < q.column || (p.column == q.column && p.row > q.row);
            if (!ordered) {
                return false;  // also rules out a pixel listed twice
            }
        }
    }
    return true;
}
static_assert(glyphWellFormed(), "58 distinct pixels in rows 2..12, columns 2..19, none in column 4");

// The glyph's rows at each position a full-row fill reaches (0..22), bit r for
// row r: the glyph as the two-colour pictures and the reveal paint it.
using GlyphColumns = std::array<std::uint16_t, FULL_ROW_LAST + 1>;
constexpr GlyphColumns glyphColumns() {
    GlyphColumns columns{};
    for (const GlyphPixel& p : questionMark) {
        columns[p.column] = static_cast<std::uint16_t>(columns[p.column] | (1U << p.row));
    }
    return columns;
}
inline constexpr GlyphColumns questionMarkColumns = glyphColumns();

inline constexpr std::uint8_t GLYPH_GREEN = 17;

void drawNormalQuestion();
void drawInvertedQuestion(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
void drawQuestionMark();
void boom();

// The sparkle's generator: state := state * 1103515245 + 12345 (mod 2^32),
// result state >> 1, from state 0 at reset.
std::uint32_t sparkleRandom();

inline constexpr unsigned SPARKLE_FRAME_LIMIT = 500;
inline constexpr std::array<std::uint8_t, 21> brightness = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 150, 255, 150, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
