// Plays the PC build of the firmware from reset on the virtual board.
#pragma once

#include "show/show_run.hpp"

namespace show {

// Whether the result keeps the record of PB0..PB15 (a VCD is written from
// it) or only what it decodes to.
enum class LedRecord { Kept, Dropped };

// PB0..PB15 are decoded as the run plays them, on the caller's side.
ShowRun play_show(const sim::RunOptions& options, const decode::LedPart& part, LedRecord record = LedRecord::Kept);

}  // namespace show
