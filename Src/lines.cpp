// Rows, columns and the column wipe: the lowest drawing operations, each one
// frame per picture step.
#include "global.hpp"

namespace {

constexpr std::uint8_t LINE_RED = 51;

void setLinePixel(std::uint8_t row, std::uint16_t column, bool lit) {
    WS2812_framedata_setPixel(row, column, lit ? LINE_RED : 0, 0, 0);
}

}  // namespace

void drawHorLine(std::uint8_t row, std::uint16_t x1, std::uint16_t x2) {
    waitForTransmitter();
    for (std::uint16_t x = 0; x < DRAWING_COLUMNS; ++x) {
        setLinePixel(row, x, x1 <= x && x <= x2);
    }
    WS2812_sendbuf(FRAME_SLOTS);
}

void drawVerLine(std::uint8_t column, std::uint16_t y1, std::uint16_t y2) {
    waitForTransmitter();
    // A column past the drawing area is no column of a picture: positions
    // 23..29 stay dark whatever a caller asks.
    for (std::uint16_t y = 0; y < MATRIX_ROWS && column < DRAWING_COLUMNS; ++y) {
        setLinePixel(static_cast<std::uint8_t>(y), column, y1 <= y && y <= y2);
    }
    WS2812_sendbuf(FRAME_SLOTS);
}

// Frame k shows columns 0..k black; each step rewrites the black ones too.
void clearScreen() {
    for (std::uint16_t k = 0; k < DRAWING_COLUMNS; ++k) {
        waitForTransmitter();
        for (std::uint8_t row = 0; row < MATRIX_ROWS; ++row) {
            WS2812_framedata_setRow(row, k, 0, 0, 0);
        }
        WS2812_sendbuf(FRAME_SLOTS);
    }
}
