// What ledshow-sim and ledshow-emu share: the options of a run of the show,
// its report, and the files it writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "exports/export_options.hpp"
#include "show/led_stream.hpp"
#include "show/show_run.hpp"

namespace cli {

struct ShowOptions {
    double until_ms = 40000;
    std::string frames_path;
    std::string part_name = "ws2812";
    std::vector<std::string> faults;
    bool expect_fault = false;
    std::string registers_path;
    exports::ExportOptions exported;

    sim::RunOptions run_options() const;
    const decode::LedPart& part() const;
    // Only a VCD is written from the record of PB0..PB15 itself.
    show::LedRecord led_record() const {
        return exported.vcd_path.empty() ? show::LedRecord::Dropped : show::LedRecord::Kept;
    }
};

void add_show_options(CommandLine& command_line, ShowOptions& options);

// The longest run the command line takes, in ms on the show clock: the show
// is over after 38 s, and the run's times must stay far from overflowing.
inline constexpr double LONGEST_RUN_MS = 600'000;

// What the run shows that it should not, one line each; none for the show
// as expected.
std::vector<std::string> run_problems(const ShowOptions& options, const show::ShowRun& show);

// Prints the report of the run (on `board`) and its problems, and writes
// every file asked for; returns the exit status (tool_main.hpp): PROBLEM for
// any problem, BAD_INPUT for a file that could not be written or a window
// the run cannot give (one line naming `tool`, and no report), TOOL_FAILED
// if the run's process died. `internal` are the VCD's wires of the chip's own.
int report_and_write(std::string_view tool, const ShowOptions& options, const show::ShowRun& show,
                     std::string_view board, const std::string& extra_report = {},
                     const std::vector<exports::VcdWire>& internal = {});

}  // namespace cli
