// The show played by the chip image on the virtual board, with what only the
// chip's own code can tell: its cycles, its stack, its handlers' lengths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emu/cortex_m3.hpp"
#include "emu/measurements.hpp"
#include "emu/signal_recorder.hpp"
#include "emu/trace.hpp"
#include "show/led_stream.hpp"
#include "show/show_run.hpp"

namespace gdb {
class Server;
}

namespace emu {

// The image's own profile, asked for beside the report (emu/profile.hpp).
struct ProfileRequest {
    bool profile = false;  // callgrind's format and folded stacks
    bool coverage = false;
    bool trace = false;     // the Chrome trace-event file
    bool spans = false;     // the handlers' runs and DMA streams alone (EmulatedShow::spans)
    bool signals = false;   // TIM2's events and DMA1's request lines (EmulatedShow::signals)
    std::string command;    // the command line, for the profile's header
    std::string test_name;  // the coverage's name for this run
    bool wanted() const { return profile || coverage; }  // the profile's observer
};

struct EmulatedShow {
    show::ShowRun show;
    std::uint64_t instructions = 0;
    std::uint64_t busy_cycles = 0;  // cycles the core executed, idle spins skipped
    std::uint32_t stack_used = 0;
    std::uint32_t stack_size = 0;
    Spread tim2_handler;  // core cycles a latch interrupt's handler runs
    Spread drawing;       // core cycles from the ready flag to the next frame's start
    std::vector<sim::Time> flag_rises;
    std::vector<std::string> findings;  // the first few, from the board's findings
    std::uint64_t finding_count = 0;
    std::string cpu_timing;  // how the core's cycles were counted, one line
    bool is_show = true;     // the image has the show's symbols, and the show's watch followed it
    std::string callgrind, folded, lcov, trace;  // as asked by ProfileRequest
    Latencies latencies{};  // by exception number, in board time
    std::vector<std::string> exception_names;
    std::vector<TraceSpan> spans;  // as asked by ProfileRequest::spans
    std::vector<SignalWire> signals;  // as asked by ProfileRequest::signals
};

// With a debugger, the core waits for it at reset, and the run goes on
// after it detaches. PB0..PB15 are decoded as the run plays them, on the
// caller's side.
EmulatedShow play_image(const std::string& image_path, const sim::RunOptions& options,
                        const decode::LedPart& part, CpuTiming timing = {}, gdb::Server* debugger = nullptr,
                        show::LedRecord record = show::LedRecord::Kept, const ProfileRequest& profile = {});

// For each frame with a rise after it: bit periods from the start of its
// last bit period to the ready flag.
std::vector<double> latch_periods(const EmulatedShow& run);

std::string format_measurements(const EmulatedShow& run);

// The report of an image that is not the show: what it printed, where the
// run ended, its measurements and findings, and no show rows. Returns the
// report and whether the run shows a problem (a finding, a fault handler,
// a spin until the watchdog).
std::pair<std::string, bool> image_report(const EmulatedShow& run, std::string_view image_path);

}  // namespace emu
