// Decoded frames as JSON Lines: one object a frame, times in integer
// nanoseconds on the show clock, every LED's colour in hex.
#pragma once

#include <ostream>
#include <vector>

#include "decode/ws2812_decoder.hpp"

namespace show {

void write_frames_jsonl(std::ostream& out, const std::vector<decode::Frame>& frames, sim::Time show_clock_zero);

}  // namespace show
