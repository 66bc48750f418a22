// ledshow-emu: runs the chip image itself, instruction by instruction, on the
// virtual board's models, and reports the show as the chip plays it. With
// --gdb, a debugger drives it from reset.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/show_command.hpp"
#include "cli/tool_main.hpp"
#include "emu/emulated_show.hpp"
#include "gdb/server.hpp"

int main(int argc, char** argv) {
    cli::CommandLine command_line{"ledshow-emu", "Runs the firmware image on the virtual board"};
    std::string image;
    emu::CpuTiming timing;  // the Cortex-M3's tables unless --cpi
    std::optional<std::uint16_t> gdb_port;
    cli::ShowOptions options;
    command_line.existing_file("image", image, "the firmware image (ELF)");
    command_line.number("--cpi", timing.flat_cpi,
                        "count a flat figure of core cycles per instruction instead of the Cortex-M3's instruction "
                        "timings with the flash's wait states",
                        0.5, 10.0);
    command_line.port("--gdb", gdb_port,
                      "halt at reset and wait for GDB on 127.0.0.1:PORT (target remote :PORT); the run goes on "
                      "when it detaches");
    cli::add_show_options(command_line, options);
    if (const auto status = command_line.parse(argc, argv)) {
        return *status;
    }
    return command_line.guarded([&] {
        // A port that cannot be had is bad input, told in one line like any other.
        std::unique_ptr<gdb::Server> debugger;
        if (gdb_port) {
            debugger = std::make_unique<gdb::Server>(*gdb_port);
            std::fprintf(stderr, "Halted at reset; waiting for GDB on 127.0.0.1:%u\n", debugger->port());
        }
        const emu::EmulatedShow run = emu::play_image(image, options.run_options(), options.part(), timing,
                                                      debugger.get(), options.led_record());
        if (!run.is_show && run.show.run.reason != sim::StopReason::Crashed) {
            const auto [report, problem] = emu::image_report(run, image);
            std::cout << report;
            return static_cast<int>(problem ? cli::PROBLEM : cli::AS_EXPECTED);
        }
        return cli::report_and_write(command_line.name(), options, run.show, "the emulated chip image", emu::format_measurements(run));
    });
}
