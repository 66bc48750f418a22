// Rows, columns and the column wipe: the lowest drawing operations, each one
// frame per picture step.
#include <algorithm>

#include "global.hpp"

namespace {

constexpr std::uint8_t LINE_RED = 51;
constexpr std::uint16_t LAST_COLUMN = DRAWING_COLUMNS - 1U;

// Rows first..last as a set, cut at the last row; empty when first lies
// beyond last.
std::uint16_t rowSpan(std::uint16_t first, std::uint16_t last) {
    last = std::min<std::uint16_t>(last, MATRIX_ROWS - 1U);
    if (first > last) {
        return 0;
    }
    return static_cast<std::uint16_t>(((2U << last) - 1U) & ~((1U << first) - 1U));
}

}  // namespace

// The whole row is rewritten: black, then the segment red on top.
void drawHorLine(std::uint8_t row, std::uint16_t x1, std::uint16_t x2) {
    waitForTransmitter();
    const std::uint16_t rows = rowSpan(row, row);
    WS2812_framedata_fill(rows, 0, LAST_COLUMN, 0, 0, 0);
    WS2812_framedata_fill(rows, x1, std::min(x2, LAST_COLUMN), LINE_RED, 0, 0);
    WS2812_sendbuf(FRAME_SLOTS);
}

void drawVerLine(std::uint8_t column, std::uint16_t y1, std::uint16_t y2) {
    waitForTransmitter();
    // A column past the drawing area is no column of a picture: positions
    // 23..29 stay dark whatever a caller asks.
    if (column < DRAWING_COLUMNS) {
        const std::uint16_t lit = rowSpan(y1, y2);
        WS2812_framedata_fill(static_cast<std::uint16_t>(ALL_ROWS & ~lit), column, column, 0, 0, 0);
        WS2812_framedata_fill(lit, column, column, LINE_RED, 0, 0);
    }
    WS2812_sendbuf(FRAME_SLOTS);
}

// Frame k shows columns 0..k black; each step rewrites the black ones too.
void clearScreen() {
    for (std::uint16_t k = 0; k < DRAWING_COLUMNS; ++k) {
        waitForTransmitter();
        WS2812_framedata_fill(ALL_ROWS, 0, k, 0, 0, 0);
        WS2812_sendbuf(FRAME_SLOTS);
    }
}
