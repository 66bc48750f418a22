// ledshow-emu: runs the chip image itself, instruction by instruction, on the
// virtual board's models, and reports the show as the chip plays it. With
// --gdb, a debugger drives it from reset.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cli/show_command.hpp"
#include "cli/tool_main.hpp"
#include "emu/emulated_show.hpp"
#include "gdb/server.hpp"

namespace {

// The files of the image's profile, asked for on the command line.
struct ImageFiles {
    std::string profile, folded, coverage, trace;
    bool vcd_internal = false;

    emu::ProfileRequest request(int argc, char** argv, const cli::ShowOptions& options) const {
        emu::ProfileRequest r;
        r.profile = !profile.empty() || !folded.empty();
        r.coverage = !coverage.empty();
        r.trace = !trace.empty();
        r.spans = vcd_internal;
        r.signals = vcd_internal;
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

// "TIM2_active" for the handler "TIM2_IRQHandler (IRQ 28)", "SysTick_active"
// for "SysTick_Handler (SysTick)", "IRQ_3_active" for a vector with no
// handler's name; a handler that serves several exceptions is told apart by
// their numbers.
std::string wire_name(const std::vector<std::string>& names, std::size_t exception) {
    const auto base = [&names](std::size_t n) {
        std::string name = names[n].substr(0, names[n].find(" ("));
        for (const std::string_view suffix : {"_IRQHandler", "_Handler"}) {
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                name.resize(name.size() - suffix.size());
                break;
            }
        }
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    };
    const std::string name = base(exception);
    std::size_t sharing = 0;
    for (std::size_t n = 0; n < names.size(); ++n) {
        sharing += static_cast<std::size_t>(base(n) == name);
    }
    return sharing > 1 ? fmt::format("{}_{}_active", name, exception) : name + "_active";
}

// One wire per exception whose handler ran: high while it is active. A
// handler that tail-chains into itself stays high across the chain.
std::vector<exports::VcdWire> exception_wires(const emu::EmulatedShow& run) {
    std::vector<exports::VcdWire> wires;
    std::vector<std::size_t> wire_of(emu::DMA_TRACK, 0);  // + 1; 0: none yet
    for (const emu::TraceSpan& span : run.spans) {
        if (span.track < 0 || span.track >= emu::DMA_TRACK || span.end <= span.begin) {
            continue;
        }
        std::size_t& index = wire_of[static_cast<std::size_t>(span.track)];
        if (index == 0) {
            wires.push_back({wire_name(run.exception_names, static_cast<std::size_t>(span.track)), {}, {}});
            index = wires.size();
        }
        std::vector<sim::Time>& edges = wires[index - 1].edges;
        if (!edges.empty() && edges.back() == span.begin) {
            edges.back() = span.end;
        } else {
            edges.push_back(span.begin);
            edges.push_back(span.end);
        }
    }
    return wires;
}

// The exceptions' wires, then TIM2's events and DMA1's request lines.
std::vector<exports::VcdWire> internal_wires(const emu::EmulatedShow& run) {
    std::vector<exports::VcdWire> wires = exception_wires(run);
    for (const emu::SignalWire& signal : run.signals) {
        wires.push_back({signal.name, signal.edges, signal.pulses});
    }
    return wires;
}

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
    command_line.flag("--vcd-internal", files.vcd_internal,
                      "add the chip's own signals to the VCD beside the pins: each exception's active state, as "
                      "a wire named after its handler (TIM2_active, SysTick_active); TIM2's update and compare "
                      "events (TIM2_update, TIM2_CC1..4); DMA1's request lines (DMA1_CH2_request)",
                      "--vcd");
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
        return cli::report_and_write(command_line.name(), options, run.show, "the emulated chip image",
                                     emu::format_measurements(run), internal_wires(run));
    });
}
