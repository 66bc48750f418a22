// ledshow-check: a logic analyser's capture of a real board (a VCD from
// PulseView or sigrok-cli, any of PB0..PB15, starting anywhere) against the
// show the firmware plays on the virtual board: as the chip image plays it
// (--image), or as the PC build does.
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/tool_main.hpp"
#include "emu/emulated_show.hpp"
#include "exports/capture_check.hpp"
#include "show/play_show.hpp"
#include "show/show_report.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Compares a logic analyser's capture of a real board with the expected show", "ledshow-check"};
    std::string capture_path;
    std::string part_name = "ws2812";
    std::string image;
    std::map<std::string, unsigned> told;
    app.add_option("capture", capture_path, "VCD of some of PB0..PB15, as PulseView or sigrok-cli export it")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("--image", image,
                   "the firmware image the board runs (build/arm/ledshow.elf): the expected show is the emulated "
                   "image's, with the chip's own drawing times; without it, the PC build's")
        ->check(CLI::ExistingFile);
    app.add_option("--led-part", part_name, "LED part whose timing the capture must keep")
        ->check(CLI::IsMember({"ws2812", "ws2812b"}));
    app.add_option_function<std::vector<std::string>>(
           "--line",
           [&told](const std::vector<std::string>& pairs) {
               for (const std::string& pair : pairs) {
                   const std::size_t eq = pair.find('=');
                   const auto line = eq == std::string::npos ? std::nullopt : exports::pb_line(pair.substr(eq + 1), {});
                   if (eq == 0 || !line) {
                       throw CLI::ValidationError("--line", "expected NAME=PBn, as D3=PB3: " + pair);
                   }
                   told[pair.substr(0, eq)] = *line;
               }
           },
           "which PB line a wire of another name is, as NAME=PBn (repeatable)")
        ->take_all();
    cli::describe_tool(app);
    app.footer(std::string(cli::EXIT_STATUS_HELP) +
               " For a capture: 0 it matches the show, 1 it differs, 2 it cannot be read.");
    if (const auto status = cli::parse(app, argc, argv)) {
        return *status;
    }
    const decode::LedPart& part = *decode::find_led_part(part_name);

    exports::Capture capture;
    try {
        std::ifstream in(capture_path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot open it");
        }
        capture = exports::read_capture(in, told, part);
    } catch (const std::exception& e) {
        std::cerr << capture_path << ": " << e.what() << '\n';
        return cli::BAD_INPUT;
    }
    return cli::guarded(app, [&] {
        const show::ShowRun show = image.empty() ? show::play_show(sim::RunOptions{}, part, show::LedRecord::Dropped)
                                                 : emu::play_image(image, sim::RunOptions{}, part, {}, nullptr,
                                                                   show::LedRecord::Dropped)
                                                       .show;
        if (show.run.reason == sim::StopReason::Crashed) {
            std::cerr << "ledshow-check: the expected show could not be played (" << show.run.where << ")\n";
            return cli::TOOL_FAILED;
        }
        if (show.run.reason == sim::StopReason::Watchdog || show.run.reason == sim::StopReason::Fault ||
            show.decoded.frames.empty()) {
            if (!image.empty()) {
                // The image is the input: one that faults or never draws plays no show to compare with.
                std::cerr << "ledshow-check: " << image << " plays no show: " << show::where_it_stopped(show.run)
                          << "\n";
                return cli::BAD_INPUT;
            }
            std::cerr << "ledshow-check: the expected show could not be played (" << show.run.where << ")\n";
            return cli::TOOL_FAILED;
        }
        const exports::CaptureCheck check = exports::check_capture(capture, show.decoded.frames);
        std::cout << capture_path << '\n'
                  << exports::format_check(check, show.decoded.frames, show.run.show_clock_zero);
        return check.matches() ? cli::AS_EXPECTED : cli::PROBLEM;
    });
}
