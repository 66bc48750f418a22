// How the matrix is drawn for people, in the GIF and in the browser player
// alike: upright, every LED a round dot on a dark board, each level shown at
// the screen brightness that looks like the LED.
#pragma once

#include <array>
#include <cstdint>

#include "decode/ws2812_decoder.hpp"

namespace exports {

// A WS2812 channel gives out light in proportion to its level (it is
// pulse-width modulated), while a screen gives out light in proportion to
// its value raised to about 2.2. Showing level v as 255 * (v / 255)^(1 / 2.2)
// makes the screen's light keep the LEDs' proportions, so a dim level looks
// lit as it does on the matrix: 17 (7 % of full) shows as 74 of 255, where a
// plain copy would show it at 17, next to black.
inline constexpr double SCREEN_GAMMA = 2.2;

std::uint8_t screen_level(std::uint8_t led_level);

// The colour a lit LED is drawn in; an LED that is off is drawn UNLIT.
decode::Rgb screen_colour(const decode::Rgb& led);

inline constexpr decode::Rgb BOARD{12, 12, 14};
inline constexpr decode::Rgb UNLIT{40, 40, 44};  // an LED that is off still shows as a dot

// The view: row 0 at the left, position 0 at the bottom, so that the
// pictures (positions 0..21) stand upright with position 21 at their top.
// Positions 22..29 exist on the strips and are drawn above them: 22 lights
// with full-row fills, 23..29 stay dark.
inline constexpr int PITCH = 14;           // pixels from one LED's centre to the next
inline constexpr double DOT_RADIUS = 5.5;  // pixels
inline constexpr int VIEW_WIDTH = PITCH * static_cast<int>(decode::STRIPS);
inline constexpr int VIEW_HEIGHT = PITCH * static_cast<int>(decode::LEDS_PER_STRIP);

// The top-left pixel of the cell an LED is drawn in.
constexpr int cell_left(unsigned row) { return static_cast<int>(row) * PITCH; }
constexpr int cell_top(unsigned position) { return static_cast<int>(decode::LEDS_PER_STRIP - 1 - position) * PITCH; }
// The LED whose cell holds a pixel of the view.
constexpr unsigned row_at(int x) { return static_cast<unsigned>(x / PITCH); }
constexpr unsigned position_at(int y) { return decode::LEDS_PER_STRIP - 1 - static_cast<unsigned>(y / PITCH); }

// Whether the pixel at (x, y) of a cell is inside its dot: the dot is a
// disc around the cell's centre, and a pixel counts by its own centre.
bool in_dot(int x, int y);

// Every LED's screen colour, row by row, position 0 first.
using DotColours = std::array<decode::Rgb, decode::LEDS>;
DotColours dot_colours(const decode::Picture& picture);

}  // namespace exports
