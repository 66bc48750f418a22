// The pictures the matrix shows over a stretch of the show, each from the
// instant its frame latched: what a person watching the strips would see.
#pragma once

#include <cstdint>
#include <vector>

#include "decode/ws2812_decoder.hpp"

namespace exports {

// Times here are on the show clock, in board units (1/72 us); they may be
// negative before the clock's zero.
using ShowTime = std::int64_t;

struct ShownPicture {
    ShowTime from = 0;
    const decode::Picture* picture = nullptr;
};

// A frame shows once its data has latched: a reset time after its last bit.
ShowTime latch_time(const decode::Frame& frame, const decode::LedPart& part, sim::Time show_clock_zero);

// The picture on the matrix at `from` (dark before the first frame), then
// every frame that latches after `from` and before `to`.
std::vector<ShownPicture> shown_pictures(const std::vector<decode::Frame>& frames, const decode::LedPart& part,
                                         sim::Time show_clock_zero, ShowTime from, ShowTime to);

}  // namespace exports
