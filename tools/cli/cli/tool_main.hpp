// What every ledshow tool does the same way: its exit status, its version,
// reading its command line, and a one-line error for what it cannot use.
#pragma once

#include <functional>
#include <optional>

#include <CLI/CLI.hpp>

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

// Adds --version and the exit statuses to a tool's help.
void describe_tool(CLI::App& app);

// Reads the command line. --help and --version print and give AS_EXPECTED, a
// bad option a one-line error and BAD_INPUT; nothing if the tool goes on.
std::optional<int> parse(CLI::App& app, int argc, char** argv);

// Runs a tool's work: whatever escapes it becomes one line on standard error
// and BAD_INPUT (an image or file the tool cannot use).
int guarded(const CLI::App& app, const std::function<int()>& work);

// A check for a number that must be finite and within [low, high].
CLI::Validator finite_within(double low, double high);

}  // namespace cli
