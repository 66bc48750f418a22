// ledshow-check: a logic analyser's capture of a real board (a VCD from
// PulseView or sigrok-cli, any of PB0..PB15, starting anywhere) against the
// show the firmware plays on the virtual board: as the chip image plays it
// (--image), or as the PC build does.
#include <fstream>
#include <iostream>

#include "cli/command_line.hpp"
#include "cli/tool_main.hpp"
#include "emu/emulated_show.hpp"
#include "exports/capture_check.hpp"
#include "show/play_show.hpp"
#include "show/show_report.hpp"

int main(int argc, char** argv) {
    cli::CommandLine command_line{"ledshow-check", "Compares a logic analyser's capture of a real board with the expected show"};
    std::string capture_path;
    std::string part_name = "ws2812";
    std::string image;
    std::map<std::string, unsigned> told;
    command_line.existing_file("capture", capture_path,
                               "VCD of some of PB0..PB15, as PulseView or sigrok-cli export it");
    command_line.existing_file("--image", image,
                               "the firmware image the board runs (build/arm/ledshow.elf): the expected show is the "
                               "emulated image's, with the chip's own drawing times; without it, the PC build's");
    command_line.choice("--led-part", part_name, "LED part whose timing the capture must keep", {"ws2812", "ws2812b"});
    command_line.each(
        "--line",
        [&told](const std::string& pair) {
            const std::size_t eq = pair.find('=');
            const auto line = eq == std::string::npos ? std::nullopt : exports::pb_line(pair.substr(eq + 1), {});
            if (eq == 0 || !line) {
                throw cli::BadOption("--line", "expected NAME=PBn, as D3=PB3: " + pair);
            }
            told[pair.substr(0, eq)] = *line;
        },
        "which PB line a wire of another name is, as NAME=PBn (repeatable)");
    command_line.footer(std::string(cli::EXIT_STATUS_HELP) +
                        " For a capture: 0 it matches the show, 1 it differs, 2 it cannot be read.");
    if (const auto status = command_line.parse(argc, argv)) {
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
    return command_line.guarded([&] {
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
