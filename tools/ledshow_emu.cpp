// ledshow-emu: runs the chip image itself, instruction by instruction, on the
// virtual board's models, and reports the show as the chip plays it. With
// --gdb, a debugger drives it from reset.
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "cli/show_command.hpp"
#include "emu/emulated_show.hpp"
#include "gdb/server.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Runs the firmware image on the virtual board"};
    std::string image;
    double cpi = emu::DEFAULT_CPI;
    std::optional<std::uint16_t> gdb_port;
    cli::ShowOptions options;
    app.add_option("image", image, "the firmware image (ELF)")->required()->check(CLI::ExistingFile);
    app.add_option("--cpi", cpi, "core cycles per instruction")->check(CLI::Range(0.5, 10.0));
    app.add_option("--gdb", gdb_port,
                   "halt at reset and wait for GDB on 127.0.0.1:PORT (target remote :PORT); the run goes on "
                   "when it detaches")
        ->check(CLI::Range(1, 65535));
    cli::add_show_options(app, options);
    CLI11_PARSE(app, argc, argv);

    std::unique_ptr<gdb::Server> debugger;
    if (gdb_port) {
        try {
            debugger = std::make_unique<gdb::Server>(*gdb_port);
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "ledshow-emu: %s\n", e.what());
            return 2;
        }
        std::fprintf(stderr, "Halted at reset; waiting for GDB on 127.0.0.1:%u\n", debugger->port());
    }
    const emu::EmulatedShow run = emu::play_image(image, options.run_options(), options.part(), cpi, debugger.get());
    const bool stopped_badly = run.finding_count != 0 || run.show.run.reason == sim::StopReason::Fault;
    return cli::report_and_write(options, run.show, "the emulated chip image", emu::format_measurements(run),
                                 stopped_badly);
}
