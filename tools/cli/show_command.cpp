#include "cli/show_command.hpp"

#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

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

void add_show_options(CLI::App& app, ShowOptions& options) {
    app.add_option("--until", options.until_ms, "end of the run, in ms on the show clock")
        ->check(CLI::PositiveNumber);
    app.add_option("--frames", options.frames_path, "write every decoded frame to this file, as JSON Lines");
    app.add_option("--led-part", options.part_name, "LED part whose timing the decoder checks")
        ->check(CLI::IsMember({"ws2812", "ws2812b"}));
    app.add_option("--dump-registers", options.registers_path,
                   "write every modelled register at the moment the show begins, as JSON");
    app.add_option("--fault", options.faults, "inject a hardware fault (repeatable)")
        ->check(CLI::IsMember(show::fault_names()));
    exports::add_export_options(app, options.exported);
}

int report_and_write(const ShowOptions& options, const show::ShowRun& show, std::string_view board,
                     const std::string& extra_report, bool extra_failure) {
    const decode::LedPart& part = options.part();
    std::cout << show::format_show_report(show, board, options.until_ms, part) << extra_report << '\n'
              << exports::supply_summary(show, part);
    if (!options.registers_path.empty() && !write_registers(options.registers_path, show)) {
        return 2;
    }
    if (!options.frames_path.empty() && !write_frames(options.frames_path, show)) {
        return 2;
    }
    if (!exports::write_exports(options.exported, show, part)) {
        return 2;
    }
    const sim::StopReason reason = show.run.reason;
    const bool failed = !show.decoded.violations.empty() || extra_failure || reason == sim::StopReason::Crashed ||
                        reason == sim::StopReason::Watchdog;
    return failed ? 1 : 0;
}

}  // namespace cli
