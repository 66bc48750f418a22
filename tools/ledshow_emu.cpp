// ledshow-emu: runs the chip image itself, instruction by instruction, on the
// virtual board's models, and reports the show as the chip plays it.
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "emu/emulated_show.hpp"
#include "show/frames_jsonl.hpp"
#include "show/show_report.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Runs the firmware image on the virtual board"};
    std::string image;
    double until_ms = 40000;
    double cpi = emu::DEFAULT_CPI;
    std::string frames_path;
    std::string part_name = "ws2812";
    std::vector<std::string> faults;
    app.add_option("image", image, "the firmware image (ELF)")->required()->check(CLI::ExistingFile);
    app.add_option("--until", until_ms, "end of the run, in ms on the show clock")->check(CLI::PositiveNumber);
    app.add_option("--cpi", cpi, "core cycles per instruction")->check(CLI::Range(0.5, 10.0));
    app.add_option("--frames", frames_path, "write every decoded frame to this file, as JSON Lines");
    app.add_option("--led-part", part_name, "LED part whose timing the decoder checks")
        ->check(CLI::IsMember({"ws2812", "ws2812b"}));
    app.add_option("--fault", faults, "inject a hardware fault (repeatable)")->check(CLI::IsMember(show::fault_names()));
    CLI11_PARSE(app, argc, argv);

    sim::RunOptions options;
    options.horizon_on_show_clock = static_cast<sim::Time>(until_ms * sim::UNITS_PER_MS);
    for (const std::string& fault : faults) {
        show::apply_fault(options.faults, fault);
    }
    const decode::LedPart& part = *decode::find_led_part(part_name);
    const emu::EmulatedShow run = emu::play_image(image, options, part, cpi);
    std::cout << show::format_show_report(run.show, "the emulated chip image", until_ms, part);
    std::cout << emu::format_measurements(run);

    if (!frames_path.empty()) {
        std::ofstream out(frames_path);
        show::write_frames_jsonl(out, run.show.decoded.frames, run.show.run.show_clock_zero);
        if (!out) {
            std::cerr << "cannot write " << frames_path << '\n';
            return 2;
        }
    }
    const sim::StopReason reason = run.show.run.reason;
    const bool failed = !run.show.decoded.violations.empty() || run.finding_count != 0 ||
                        reason == sim::StopReason::Crashed || reason == sim::StopReason::Watchdog ||
                        reason == sim::StopReason::Fault;
    return failed ? 1 : 0;
}
