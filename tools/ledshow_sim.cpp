// ledshow-sim: plays the show on the virtual board and reports it cue by cue.
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "export/export_options.hpp"
#include "show/cue_table.hpp"
#include "show/frames_jsonl.hpp"
#include "show/show_run.hpp"

namespace {

std::string where_it_stopped(const sim::RunResult& run) {
    const std::string context =
        run.active_exception == 0 ? "main flow" : fmt::format("handler of exception {}", run.active_exception);
    return fmt::format("{}, in {} ({})", context, run.where, sim::to_string(run.reason));
}

std::string ms(sim::Time units) { return fmt::format("{:.3f}", sim::to_ms(static_cast<std::int64_t>(units))); }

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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays the LED show on the virtual board"};
    double until_ms = 40000;
    std::string frames_path;
    std::string part_name = "ws2812";
    std::vector<std::string> faults;
    std::string registers_path;
    app.add_option("--until", until_ms, "end of the run, in ms on the show clock")->check(CLI::PositiveNumber);
    app.add_option("--frames", frames_path, "write every decoded frame to this file, as JSON Lines");
    app.add_option("--led-part", part_name, "LED part whose timing the decoder checks")
        ->check(CLI::IsMember({"ws2812", "ws2812b"}));
    app.add_option("--dump-registers", registers_path,
                   "write every modelled register at the moment the show begins, as JSON");
    app.add_option("--fault", faults, "inject a hardware fault (repeatable)")->check(CLI::IsMember(show::fault_names()));
    exports::ExportOptions exported;
    exports::add_export_options(app, exported);
    CLI11_PARSE(app, argc, argv);

    sim::RunOptions options;
    options.horizon_on_show_clock = static_cast<sim::Time>(until_ms * sim::UNITS_PER_MS);
    for (const std::string& fault : faults) {
        show::apply_fault(options.faults, fault);
    }
    const decode::LedPart& part = *decode::find_led_part(part_name);
    const show::ShowRun show = show::play_show(options, part);
    const sim::RunResult& run = show.run;
    const sim::Time zero = run.show_clock_zero;

    std::cout << fmt::format("ledshow on the virtual board, until {} ms on the show clock, decoded as {}\n\n",
                             until_ms, part.name);
    const std::vector<show::CueRow> rows = show::cue_rows(show.decoded.frames, zero);
    std::cout << show::format_cue_table(rows) << '\n';

    const std::vector<sim::Time> steps = show::reveal_step_starts(show.decoded.frames, zero);
    if (steps.size() > 1) {
        std::cout << fmt::format("Reveal: {} steps, first frame of each {} to {} ms apart, first {} ms, last {} ms",
                                 steps.size(), ms(steps[1] - steps[0]), ms(steps.back() - steps[steps.size() - 2]),
                                 ms(steps.front()), ms(steps.back()));
        if (const auto taken = show::cue_taken(show, 22)) {
            std::cout << fmt::format("; returned at {} ms", ms(*taken));
        }
        std::cout << '\n';
    }
    const show::CueRow& finale = rows[28];
    if (finale.frames > 44) {
        std::cout << fmt::format("Sparkle: {} frames between two 22-frame wipes\n", finale.frames - 44);
    }

    std::cout << "\nSummary\n";
    std::cout << fmt::format("  show:              {}\n",
                             show.show_began ? fmt::format("began {} ms after reset", ms(*show.show_began))
                                             : std::string("never began"));
    std::cout << fmt::format("  frames:            {}\n", show.decoded.frames.size());
    std::cout << fmt::format("  console:           {} bytes on the line{}\n", show.console.size(),
                             show.console.empty() ? std::string() : fmt::format(": \"{}\"", show.console));
    std::cout << fmt::format("  timing violations: {}\n", show.decoded.violations.size());
    for (std::size_t i = 0; i < show.decoded.violations.size() && i < 10; ++i) {
        const decode::Violation& v = show.decoded.violations[i];
        std::cout << fmt::format("    {} ms, PB{}: {}\n", ms(v.time - zero), v.line, v.what);
    }
    for (const std::string& fault : run.faults) {
        std::cout << fmt::format("  fault:             {}\n", fault);
    }
    std::cout << fmt::format("  show clock zero:   {} ms after reset\n", ms(zero));
    std::cout << fmt::format("  run ended:         {} ms on the show clock, {}\n",
                             ms(run.end_time - std::min(run.end_time, zero)), where_it_stopped(run));
    std::cout << '\n' << exports::supply_summary(show, part);

    if (!registers_path.empty() && !write_registers(registers_path, show)) {
        return 2;
    }
    if (!frames_path.empty()) {
        std::ofstream out(frames_path);
        show::write_frames_jsonl(out, show.decoded.frames, zero);
        if (!out) {
            std::cerr << "cannot write " << frames_path << '\n';
            return 2;
        }
    }
    if (!exports::write_exports(exported, show, part)) {
        return 2;
    }
    const bool failed = !show.decoded.violations.empty() || run.reason == sim::StopReason::Crashed ||
                        run.reason == sim::StopReason::Watchdog;
    return failed ? 1 : 0;
}
