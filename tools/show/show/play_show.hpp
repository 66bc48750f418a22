// Plays the PC build of the firmware from reset on the virtual board.
#pragma once

#include "show/show_run.hpp"

namespace show {

ShowRun play_show(const sim::RunOptions& options, const decode::LedPart& part);

}  // namespace show
