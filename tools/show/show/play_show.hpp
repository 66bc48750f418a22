// Plays the PC build of the firmware from reset on the virtual board.
#pragma once

#include "native/native_cpu.hpp"
#include "show/led_stream.hpp"
#include "show/show_run.hpp"

namespace show {

// PB0..PB15 are decoded as the run plays them, on the caller's side.
// Exception n's handler is vectors[n - 1]; by default the firmware's table.
ShowRun play_show(const sim::RunOptions& options, const decode::LedPart& part, LedRecord record = LedRecord::Kept,
                  const native::VectorHandler* vectors = nullptr);

}  // namespace show
