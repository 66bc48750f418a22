// Plays the PC build of the firmware from reset on the virtual board.
#pragma once

#include "show/led_stream.hpp"
#include "show/show_run.hpp"

namespace show {

// PB0..PB15 are decoded as the run plays them, on the caller's side.
ShowRun play_show(const sim::RunOptions& options, const decode::LedPart& part, LedRecord record = LedRecord::Kept);

}  // namespace show
