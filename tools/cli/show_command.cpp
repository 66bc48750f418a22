#include "cli/show_command.hpp"

#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "cli/tool_main.hpp"
#include "show/frames_jsonl.hpp"
#include "show/show_report.hpp"

namespace cli {

namespace {

// Registers by their reference-manual names; none if the show never began.
bool write_registers(const std::string& path, const show::ShowRun& show) {
    nlohmann::ordered_json registers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : show.registers_at_show) {
        registers[name] = value;
    }
    std::ofstream out(path);
    out << registers.dump(2) << '\n';
    if (!out) {
        std::cerr << "cannot write " << path << '\n';
        return false;
    }
    if (!show.show_began) {
        std::cerr << "the show never began: no registers to dump\n";
    }
    return true;
}

bool write_frames(const std::string& path, const show::ShowRun& show) {
    std::ofstream out(path);
    show::write_frames_jsonl(out, show.decoded.frames, show.run.show_clock_zero);
    if (!out) {
        std::cerr << "cannot write " << path << '\n';
        return false;
    }
    return true;
}

}  // namespace

sim::RunOptions ShowOptions::run_options() const {
    sim::RunOptions options;
    options.horizon_on_show_clock = static_cast<sim::Time>(until_ms * sim::UNITS_PER_MS);
    for (const std::string& fault : faults) {
        show::apply_fault(options.faults, fault);
    }
    return options;
}

const decode::LedPart& ShowOptions::part() const { return *decode::find_led_part(part_name); }

void add_show_options(CommandLine& command_line, ShowOptions& options) {
    command_line.number("--until", options.until_ms, "end of the run, in ms on the show clock", 0.001, LONGEST_RUN_MS);
    command_line.text("--frames", options.frames_path, "write every decoded frame to this file, as JSON Lines");
    command_line.choice("--led-part", options.part_name, "LED part whose timing the decoder checks",
                        {"ws2812", "ws2812b"});
    command_line.text("--dump-registers", options.registers_path,
                      "write every modelled register at the moment the show begins, as JSON");
    command_line.choices("--fault", options.faults, "inject a hardware fault (repeatable)", show::fault_names());
    command_line.flag("--expect-fault", options.expect_fault,
                      "the injected faults are the point of the run: what they are meant to cause (a show that never "
                      "begins, a frame cut short, a report on the console) passes; findings, a fault handler or a "
                      "hang still fail it",
                      "--fault");
    exports::add_export_options(command_line, options.exported);
}

std::vector<std::string> run_problems(const ShowOptions& options, const show::ShowRun& show) {
    const sim::RunResult& run = show.run;
    std::vector<std::string> problems;
    // What no injected fault excuses.
    if (run.reason == sim::StopReason::Watchdog) {
        problems.push_back("the firmware spun without the idle hint until the run's watchdog stopped it");
    }
    if (run.reason == sim::StopReason::Debugger) {
        problems.push_back("the debugger ended the run at " + show::on_show_clock(run, run.end_time) +
                           ": the show was not played to its end");
    }
    if (run.reason == sim::StopReason::Fault) {
        problems.push_back(fmt::format("a fault handler stopped the firmware, in {}", run.where));
    }
    if (const std::size_t findings = run.finding_count; findings != 0) {
        problems.push_back(fmt::format("{} finding{}: what the chip would refuse or no model implements", findings,
                                       findings == 1 ? "" : "s"));
        for (const sim::Finding& f : run.findings) {
            problems.push_back(fmt::format("  {} ms: {}", show::ms(f.time), f.what));
        }
    }
    // What an injected fault may be meant to cause.
    std::vector<std::string> excused;
    if (!show.show_began) {
        excused.push_back(fmt::format("the show never began: the run ended in {}", run.where));
    }
    if (show.decoded.violation_count != 0) {
        excused.push_back(fmt::format("{} WS2812 timing violation{}", show.decoded.violation_count,
                                      show.decoded.violation_count == 1 ? "" : "s"));
    }
    if (!show.console.empty()) {
        excused.push_back(fmt::format("the firmware reported \"{}\" on its console", show.console));
    }
    if (!options.expect_fault) {
        for (const std::string& fault : options.faults) {
            excused.push_back(fmt::format("an injected fault, {} (--expect-fault if that is the point)", fault));
        }
        problems.insert(problems.end(), excused.begin(), excused.end());
    }
    return problems;
}

int report_and_write(std::string_view tool, const ShowOptions& options, const show::ShowRun& show,
                     std::string_view board, const std::string& extra_report,
                     const std::vector<exports::VcdWire>& internal) {
    if (show.run.reason == sim::StopReason::Crashed) {
        std::cerr << tool << ": the run's process died: the tool failed\n";
        return TOOL_FAILED;
    }
    if (const auto problem = exports::window_problem(options.exported, show.run)) {
        std::cerr << tool << ": " << *problem << '\n';
        return BAD_INPUT;
    }
    const decode::LedPart& part = options.part();
    std::cout << show::format_show_report(show, board, options.until_ms, part) << extra_report << '\n'
              << exports::supply_summary(show, part);
    if (!options.registers_path.empty() && !write_registers(options.registers_path, show)) {
        return BAD_INPUT;
    }
    if (!options.frames_path.empty() && !write_frames(options.frames_path, show)) {
        return BAD_INPUT;
    }
    if (!exports::write_exports(options.exported, show, part, internal)) {
        return BAD_INPUT;
    }
    const std::vector<std::string> problems = run_problems(options, show);
    std::cout << (problems.empty() ? "\nResult: the show as expected\n" : "\nResult: the run shows a problem\n");
    for (const std::string& problem : problems) {
        std::cout << "  " << problem << '\n';
    }
    return problems.empty() ? AS_EXPECTED : PROBLEM;
}

}  // namespace cli
