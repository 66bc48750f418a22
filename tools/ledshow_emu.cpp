// ledshow-emu: runs the chip image itself, instruction by instruction, on the
// virtual board's models, and reports the show as the chip plays it. With
// --gdb, a debugger drives it from reset.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/show_command.hpp"
#include "cli/tool_main.hpp"
#include "emu/emulated_show.hpp"
#include "gdb/server.hpp"

namespace {

// The files of the image's profile, asked for on the command line.
struct ImageFiles {
    std::string profile, folded, coverage, trace;

    emu::ProfileRequest request(int argc, char** argv, const cli::ShowOptions& options) const {
        emu::ProfileRequest r;
        r.profile = !profile.empty() || !folded.empty();
        r.coverage = !coverage.empty();
        r.trace = !trace.empty();
        for (int i = 0; i < argc; ++i) {
            r.command += (i == 0 ? "" : " ") + std::string(argv[i]);
        }
        // lcov's test names take letters, digits and underscores.
        r.test_name = "show";
        for (const std::string& fault : options.faults) {
            r.test_name += "_" + fault;
        }
        std::replace(r.test_name.begin(), r.test_name.end(), '-', '_');
        return r;
    }

    bool write(const emu::EmulatedShow& run) const {
        return write_text(profile, run.callgrind) && write_text(folded, run.folded) &&
               write_text(coverage, run.lcov) && write_text(trace, run.trace);
    }

    static bool write_text(const std::string& path, const std::string& text) {
        if (path.empty()) {
            return true;
        }
        std::ofstream out(path, std::ios::binary);
        out << text;
        out.close();
        if (!out) {
            std::cerr << "ledshow-emu: cannot write " << path << '\n';
            return false;
        }
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    cli::CommandLine command_line{"ledshow-emu", "Runs the firmware image on the virtual board"};
    std::string image;
    emu::CpuTiming timing;  // the Cortex-M3's tables unless --cpi
    std::optional<std::uint16_t> gdb_port;
    cli::ShowOptions options;
    ImageFiles files;
    command_line.existing_file("image", image, "the firmware image (ELF)");
    command_line.number("--cpi", timing.flat_cpi,
                        "count a flat figure of core cycles per instruction instead of the Cortex-M3's instruction "
                        "timings with the flash's wait states",
                        0.5, 10.0);
    command_line.port("--gdb", gdb_port,
                      "halt at reset and wait for GDB on 127.0.0.1:PORT (target remote :PORT); the run goes on "
                      "when it detaches");
    command_line.text("--profile", files.profile,
                      "write the image's profile in callgrind's format: cycles and instructions by function and "
                      "source line, with the call graph (callgrind_annotate, KCachegrind)");
    command_line.text("--profile-folded", files.folded, "write the profile as folded stacks, for flame graphs");
    command_line.text("--coverage", files.coverage,
                      "write the image's source lines and functions that ran, as an lcov tracefile (genhtml)");
    command_line.text("--trace", files.trace,
                      "write a Chrome trace-event file on the show clock: each exception handler's runs, each DMA "
                      "channel's streams, the frames, the cues, the console's bytes and the findings (Perfetto, "
                      "speedscope)");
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
                                                      debugger.get(), options.led_record(),
                                                      files.request(argc, argv, options));
        if (run.show.run.reason != sim::StopReason::Crashed && !files.write(run)) {
            return static_cast<int>(cli::BAD_INPUT);
        }
        if (!run.is_show && run.show.run.reason != sim::StopReason::Crashed) {
            const auto [report, problem] = emu::image_report(run, image);
            std::cout << report;
            return static_cast<int>(problem ? cli::PROBLEM : cli::AS_EXPECTED);
        }
        return cli::report_and_write(command_line.name(), options, run.show, "the emulated chip image", emu::format_measurements(run));
    });
}
