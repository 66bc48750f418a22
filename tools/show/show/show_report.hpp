// The text report of a run of the show: the cue table, the reveal's pace,
// the sparkle, and a summary of what happened.
#pragma once

#include <string>
#include <string_view>

#include "show/show_run.hpp"

namespace show {

std::string format_show_report(const ShowRun& show, std::string_view board, double until_ms,
                               const decode::LedPart& part);

// A board time as the show clock reads it, or, before the tick ever
// started, as the time since reset, saying so: "12.000 ms on the show clock".
std::string on_show_clock(const sim::RunResult& run, sim::Time board_time);

// Where the firmware was when the run ended, and why it ended.
std::string where_it_stopped(const sim::RunResult& run);

// Milliseconds with three decimals.
std::string ms(sim::Time units);

}  // namespace show
