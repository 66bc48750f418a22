// The question-mark pictures, the timed reveal and the sparkle finale.
#include "drawing.hpp"

namespace {

constinit std::uint32_t sparkleState = 0;

constexpr unsigned REVEAL_STEPS = DRAWING_COLUMNS;

// Positions 0..22 of every row in the background, the glyph's pixels on top:
// composed in one pass, so a flash starts as soon after its cue as a frame can.
void drawQuestionPicture(Colour background, Colour glyph) {
    waitForTransmitter();
    WS2812_framedata_setTwoColours(questionMarkColumns, background, glyph);
    WS2812_sendbuf(FRAME_SLOTS);
}

}  // namespace

std::uint32_t sparkleRandom() {
    sparkleState = sparkleState * 1103515245U + 12345U;
    return sparkleState >> 1;
}

void drawNormalQuestion() { drawQuestionPicture({0, 0, 0}, {0, GLYPH_GREEN, 0}); }

void drawInvertedQuestion(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    drawQuestionPicture({red, green, blue}, {0, 0, 0});
}

// Paced by the gap between the current cue and the next, split into equal
// steps; starts at the next cue and sweeps from column 21 down to 0.
void drawQuestionMark() {
    const std::uint32_t n = instrNum;
    const std::uint32_t next = script[n + 1];
    const std::uint32_t delta = (next - script[n]) / REVEAL_STEPS;
    advanceCue();
    for (std::uint32_t k = 0; k < REVEAL_STEPS; ++k) {
        const auto x = static_cast<std::uint8_t>(DRAWING_COLUMNS - 1U - k);
        waitForCue(k * delta);
        drawVerLine(x, MATRIX_ROWS, 0);
        if (questionMarkColumns[x] != 0U) {
            waitForTransmitter();
            WS2812_framedata_fill(questionMarkColumns[x], x, x, 0, GLYPH_GREEN, 0);
            WS2812_sendbuf(FRAME_SLOTS);
        }
    }
    waitForCue(REVEAL_STEPS * delta);
}

// One random white picture per frame until the next cue or the frame limit;
// the end test follows each start, so at least one frame is always sent.
void boom() {
    advanceCue();
    for (std::uint16_t count = 0; count < SPARKLE_FRAME_LIMIT; ++count) {
        waitForTransmitter();
        for (std::uint8_t row = 0; row < MATRIX_ROWS; ++row) {
            for (std::uint16_t column = 0; column < DRAWING_COLUMNS; ++column) {
                const std::uint8_t v = brightness[sparkleRandom() % brightness.size()];
                WS2812_framedata_setPixel(row, column, v, v, v);
            }
        }
        WS2812_sendbuf(FRAME_SLOTS);
        if (readLifeClock() >= script[instrNum]) {
            break;
        }
    }
    clearScreen();
}
