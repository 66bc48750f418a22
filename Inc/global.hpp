// What the show, the drawing operations and the LED driver share: the frame
// buffer and its ready flag, the show clock and the cue table.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// ---- LED matrix -----------------------------------------------------------

inline constexpr unsigned MATRIX_ROWS = 16;        // one strip per pin PB0..PB15
inline constexpr unsigned STRIP_LEDS = 30;         // positions sent per strip and frame
inline constexpr unsigned DRAWING_COLUMNS = 22;    // positions 0..21 make the pictures
inline constexpr unsigned FULL_ROW_LAST = 22;      // full-row fills reach one further
inline constexpr unsigned BITS_PER_LED = 24;
inline constexpr unsigned FRAME_SLOTS = STRIP_LEDS * BITS_PER_LED;  // 720 bit periods
inline constexpr std::uint16_t ALL_ROWS = 0xFFFF;  // a set of rows: bit r for row r
// TIM2 paces the bit periods from its 72 MHz clock: a tick of
// TIM2_PRESCALER + 1 cycles (1/24 us), a bit period of TIM2_PERIOD + 1 ticks.
inline constexpr std::uint8_t TIM2_PRESCALER = 2;
inline constexpr std::uint8_t TIM2_PERIOD = 29;
inline constexpr unsigned BIT_PERIOD_CYCLES = (TIM2_PRESCALER + 1U) * (TIM2_PERIOD + 1U);  // 1.25 us

struct Colour {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};

// One 16-bit slot per bit period; bit r drives the strip of row r.
alignas(4) extern std::uint16_t WS2812_IO_framedata[FRAME_SLOTS];
// 1: no frame in flight, the buffer may be drawn. 0: a frame is sent or latched.
extern volatile std::uint8_t WS2812_TX;

void WS2812_framedata_setPixel(std::uint8_t row, std::uint16_t column, std::uint8_t red, std::uint8_t green,
                               std::uint8_t blue);
void WS2812_framedata_setRow(std::uint8_t row, std::uint16_t columns, std::uint8_t red, std::uint8_t green,
                             std::uint8_t blue);
// Every row in `rows` takes the colour at positions first..last, inclusive;
// the other rows and positions keep theirs.
void WS2812_framedata_fill(std::uint16_t rows, std::uint16_t first, std::uint16_t last, std::uint8_t red,
                           std::uint8_t green, std::uint8_t blue);
// Positions 0..marks.size() - 1 of every row: the rows in marks[p] take the
// mark colour at position p, all others the background.
void WS2812_framedata_setTwoColours(std::span<const std::uint16_t> marks, Colour background, Colour mark);
void WS2812_sendbuf(std::uint32_t buffersize);

// Spins until no frame is in flight; afterwards the buffer may be changed.
void waitForTransmitter();

// ---- Show clock and cues ----------------------------------------------------

inline constexpr unsigned CUE_COUNT = 30;

extern volatile std::uint64_t lifeClock;  // ms since the 1 ms tick was started
extern volatile std::uint32_t instrNum;   // the current entry of script

// Cue times in ms on lifeClock, each an absolute time, never a delay.
inline constexpr std::array<std::uint32_t, CUE_COUNT> script = {
    12870, 13205, 13530,  // beat 1: middle, big, small heart
    13925, 14255, 14600,  // beat 2
    14980, 15310, 15640,  // beat 3
    16030, 16360, 16720,  // beat 4
    17085, 17415, 17755,  // beat 5
    18135, 18465, 18775,  // beat 6
    24310,                // column wipe
    32275,                // dim blue screen
    33300, 33785,         // question-mark reveal: its pace from these two, its start at the second
    35295, 35470, 35620, 35795, 35957, 36127,  // flashes
    36290,                // wipe, then the sparkle
    37280,                // end of the sparkle
};

// The flashes of entries 22..27, in turn: a question mark cut out of a
// background of the colour given, or the plain green question mark.
struct Flash {
    bool inverted;
    std::uint8_t red, green, blue;
};
inline constexpr unsigned FIRST_FLASH = 22;
inline constexpr Flash flashes[] = {
    {true, 17, 22, 82}, {false, 0, 0, 0}, {true, 86, 1, 7},
    {false, 0, 0, 0},   {true, 4, 101, 17}, {false, 0, 0, 0},
};

constexpr bool strictly_increasing(const std::array<std::uint32_t, CUE_COUNT>& times) {
    for (unsigned i = 1; i < times.size(); ++i) {
        if (times[i] <= times[i - 1]) {
            return false;
        }
    }
    return true;
}
static_assert(strictly_increasing(script), "a cue never comes before the one it follows");

// lifeClock as one tick stored it, never two halves of different ticks.
std::uint64_t readLifeClock();
// Returns once lifeClock has reached script[instrNum] + offset.
void waitForCue(std::uint32_t offset = 0);
void advanceCue();

// ---- Drawing -----------------------------------------------------------------

void drawHorLine(std::uint8_t row, std::uint16_t x1, std::uint16_t x2);
void drawVerLine(std::uint8_t column, std::uint16_t y1, std::uint16_t y2);
void clearScreen();
void drawBigHeart(std::int32_t y);
void drawMiddleHeart(std::int32_t y);
void drawSmallHeart(std::int32_t y);
