// ledshow-sim's options for the files people look at, kept apart from the
// run's own options.
#pragma once

#include <optional>
#include <string>

#include "cli/command_line.hpp"
#include "exports/vcd.hpp"
#include "show/show_run.hpp"

namespace exports {

struct ExportOptions {
    std::string vcd_path;
    std::string gif_path;
    std::string html_path;
    std::string window;  // "FROM_MS:TO_MS" on the show clock; empty: the whole run
};

// --window without a file it cuts is refused as the command line is read.
void add_export_options(cli::CommandLine& command_line, ExportOptions& options);

// A window "FROM_MS:TO_MS" as two show-clock times in ms, or none if it does
// not read as one (FROM must come before TO).
std::optional<std::pair<double, double>> parse_window(const std::string& text);

// Why the window cannot cut this run's files (outside the run, or a run
// whose show clock never started), or nothing: said before the report.
std::optional<std::string> window_problem(const ExportOptions& options, const sim::RunResult& run);

// Writes every file asked for, the VCD with the `internal` wires. Returns
// false, having said why on standard error, if one could not be written.
bool write_exports(const ExportOptions& options, const show::ShowRun& show, const decode::LedPart& part,
                   const std::vector<VcdWire>& internal = {});

// The estimate of the strips' supply current over the run, for people.
std::string supply_summary(const show::ShowRun& show, const decode::LedPart& part);

}  // namespace exports
