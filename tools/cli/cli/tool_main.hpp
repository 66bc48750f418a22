// What every ledshow tool's exit status means; command_line.hpp reads the
// command line and says what a tool cannot use in one line.
#pragma once

namespace cli {

enum ExitStatus : int {
    AS_EXPECTED = 0,  // the show as expected
    PROBLEM = 1,      // the run or the capture shows a problem
    BAD_INPUT = 2,    // bad input or usage
    TOOL_FAILED = 3,  // the tool itself failed: its run of the board died, or a sanitizer stopped it
};

// The exit statuses, for --help.
inline constexpr const char* EXIT_STATUS_HELP =
    "Exit status: 0 the show as expected; 1 the run shows a problem (findings, WS2812 timing violations, a fault "
    "handler, a show that never began, a report on the console, an injected fault); 2 bad input or usage; 3 the tool "
    "itself failed.";

}  // namespace cli
