// The show as the strips must show it, frame by frame, written from the
// show's own tables: cue times, heart spans, the question mark, colours,
// the wipe, the reveal's pace and the sparkle's generator. It never uses the
// firmware, so a fault in the firmware's tables or drawing cannot hide in it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "decode/ws2812_decoder.hpp"

namespace expected {

using decode::Picture;
using decode::Rgb;

// ---- The show's tables --------------------------------------------------------

inline constexpr unsigned ROWS = 16;
inline constexpr unsigned COLUMNS = 22;            // the drawing area, positions 0..21
inline constexpr unsigned FULL_ROW_LAST = 22;      // full-row fills reach position 22
inline constexpr unsigned SPARKLE_FRAME_LIMIT = 500;

// Cue times in ms on the show clock.
inline constexpr std::array<std::uint32_t, 30> CUE_MS = {
    12870, 13205, 13530, 13925, 14255, 14600, 14980, 15310, 15640, 16030,
    16360, 16720, 17085, 17415, 17755, 18135, 18465, 18775, 24310, 32275,
    33300, 33785, 35295, 35470, 35620, 35795, 35957, 36127, 36290, 37280,
};

inline constexpr Rgb LINE_RED{51, 0, 0};
inline constexpr Rgb DIM_BLUE{0, 0, 34};
inline constexpr Rgb GLYPH_GREEN{0, 17, 0};
inline constexpr Rgb BLACK{};
// The backgrounds of the three cut-out flashes, in the show's order.
inline constexpr std::array<Rgb, 3> FLASH_BACKGROUNDS = {{{17, 22, 82}, {86, 1, 7}, {4, 101, 17}}};

// A heart row's lit columns, both inclusive; first > last lights nothing.
struct Span {
    int first;
    int last;
};
inline constexpr Span EMPTY{22, 0};
using Heart = std::array<Span, ROWS>;

inline constexpr Heart BIG_HEART = {{{14, 16}, {13, 17}, {12, 18}, {11, 19}, {10, 19}, {9, 19}, {8, 18}, {7, 17},
                                     {7, 17}, {8, 18}, {9, 19}, {10, 19}, {11, 19}, {12, 18}, {13, 17}, {14, 16}}};
inline constexpr Heart MIDDLE_HEART = {{EMPTY, {14, 15}, {13, 16}, {12, 17}, {11, 17}, {10, 17}, {9, 16}, {8, 15},
                                        {8, 15}, {9, 16}, {10, 17}, {11, 17}, {12, 17}, {13, 16}, {14, 15}, EMPTY}};
inline constexpr Heart SMALL_HEART = {{EMPTY, EMPTY, {14, 15}, {13, 16}, {12, 17}, {11, 17}, {10, 16}, {9, 15},
                                       {9, 15}, {10, 16}, {11, 17}, {12, 17}, {13, 16}, {14, 15}, EMPTY, EMPTY}};

// The question mark: for each column 0..21, its lit rows as a bit mask.
constexpr std::uint16_t rows(std::initializer_list<unsigned> lit) {
    std::uint16_t mask = 0;
    for (const unsigned row : lit) {
        mask = static_cast<std::uint16_t>(mask | (1U << row));
    }
    return mask;
}
inline constexpr std::array<std::uint16_t, COLUMNS> GLYPH = [] {
    std::array<std::uint16_t, COLUMNS> g{};
    g[19] = rows({5, 6, 7, 8, 9});
    g[18] = rows({4, 5, 6, 7, 8, 9, 10});
    g[17] = rows({3, 4, 5, 9, 10, 11});
    g[16] = rows({2, 3, 4, 10, 11, 12});
    g[15] = rows({2, 3, 11, 12});
    g[14] = rows({11, 12});
    g[13] = rows({11, 12});
    g[12] = rows({10, 11, 12});
    g[11] = rows({9, 10, 11});
    g[10] = rows({7, 8, 9, 10});
    g[9] = rows({6, 7, 8, 9});
    g[8] = rows({6, 7});
    g[7] = rows({6, 7});
    g[6] = rows({6, 7});
    g[5] = rows({6, 7});
    g[3] = rows({6, 7});
    g[2] = rows({6, 7});
    return g;
}();
static_assert([] {
    int pixels = 0;
    for (const std::uint16_t column : GLYPH) {
        pixels += std::popcount(column);
    }
    return pixels;
}() == 58, "the question mark has 58 pixels");

// The sparkle's levels, drawn by index.
inline constexpr std::array<std::uint8_t, 21> BRIGHTNESS = {0, 0, 0, 0, 0, 0, 0, 0, 0, 150, 255,
                                                            150, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The sparkle's generator from its reset state; never reseeded.
class SparkleGenerator {
public:
    std::uint32_t next() {
        state_ = state_ * 1103515245U + 12345U;
        return state_ >> 1;
    }
    std::uint8_t next_level() { return BRIGHTNESS[next() % BRIGHTNESS.size()]; }

private:
    std::uint32_t state_ = 0;
};

// ---- What the drawing operations make of a picture ------------------------------

// One row of the drawing area: red from `first` to `last`, black elsewhere.
void row_segment(Picture& p, unsigned row, int first, int last);
// One column of the drawing area: red from row `first` to `last`, black elsewhere.
void column_segment(Picture& p, unsigned column, int first, int last);
// Positions 0..22 of every row in one colour.
void fill(Picture& p, Rgb colour);
// The question mark's pixels of one column, or of all, in one colour.
void paint_glyph_column(Picture& p, unsigned column, Rgb colour);
void paint_glyph(Picture& p, Rgb colour);
// The next sparkle picture over the drawing area; position 22 on is kept.
void sparkle(Picture& p, SparkleGenerator& generator);

// ---- The show ----------------------------------------------------------------------

struct Frame {
    unsigned entry;                      // the cue whose action sent it
    std::optional<std::uint32_t> due_ms;  // the first frame of a cue or of a reveal step starts then
    std::string what;
    Picture picture;
};

// Every frame of the show from reset, with `sparkle_frames` (1..500) of sparkle.
std::vector<Frame> show(unsigned sparkle_frames);
// How many frames the show sends besides the sparkle's.
unsigned frames_besides_sparkle();

// A decoded frame: its start in ns on the show clock, and its picture.
struct Played {
    std::int64_t start_ns;
    Picture picture;
};
std::vector<Played> played(const std::vector<decode::Frame>& frames, sim::Time show_clock_zero);

struct Comparison {
    unsigned sparkle_frames = 0;
    std::vector<std::string> differences;

    bool matches() const { return differences.empty(); }
    // The first few differences, one a line.
    std::string summary(std::size_t at_most = 12) const;
};

// Every played frame against the expected show: its picture, and for the
// first frame of each cue and reveal step, its start. Neither the show's
// timing nor the cue wait is finer than a millisecond, and a cue's wait ends
// in the tick that brings the clock to its time: its first frame must start
// in that millisecond, at or after the cue's time and before the next tick.
Comparison compare(const std::vector<Played>& played);

}  // namespace expected
