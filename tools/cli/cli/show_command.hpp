// What ledshow-sim and ledshow-emu share: the options of a run of the show,
// its report, and the files it writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "export/export_options.hpp"
#include "show/show_run.hpp"

namespace cli {

struct ShowOptions {
    double until_ms = 40000;
    std::string frames_path;
    std::string part_name = "ws2812";
    std::vector<std::string> faults;
    std::string registers_path;
    exports::ExportOptions exported;

    sim::RunOptions run_options() const;
    const decode::LedPart& part() const;
};

void add_show_options(CLI::App& app, ShowOptions& options);

// Prints the report of the run (on `board`) and writes every file asked
// for; returns the exit status: 0, 1 for a timing violation or a run that
// did not end cleanly, 2 for a file that could not be written.
int report_and_write(const ShowOptions& options, const show::ShowRun& show, std::string_view board,
                     const std::string& extra_report = {}, bool extra_failure = false);

}  // namespace cli
