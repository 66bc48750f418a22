#include "emu/emulated_show.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "clock_tree.hpp"
#include "emu/debug_target.hpp"
#include "global.hpp"
#include "emu/loadable.hpp"
#include "emu/profile.hpp"
#include "emu/trace.hpp"
#include "emu/show_watch.hpp"
#include "gdb/server.hpp"
#include "show/cue_table.hpp"
#include "show/show_report.hpp"

namespace emu {

namespace {

constexpr sim::Time BIT_PERIOD = BIT_PERIOD_CYCLES * sim::units_per_cycle(BOARD_TIM2_CLOCK_HZ);

std::string blob_text(const sim::RunResult& run, const std::string& name) {
    const std::vector<char> text = run.records<char>(name);
    return {text.begin(), text.end()};
}

void report_text(const std::string& name, const std::string& text) { sim::report_bytes(name, text.data(), text.size()); }

void report_profile(const Profile& profile, const ProfileRequest& request) {
    if (request.profile) {
        report_text("callgrind", profile.callgrind(request.command));
        report_text("folded", profile.folded());
    }
    if (request.coverage) {
        report_text("lcov", profile.lcov(request.test_name));
    }
}

// The run's board time on standard error, where that is a terminal, once
// the run has taken a second of wall time.
class TerminalProgress : public ProgressObserver {
public:
    void board_time(sim::Time now) override {
        if (isatty(STDERR_FILENO) == 0 || std::chrono::steady_clock::now() - started_ < std::chrono::seconds(1)) {
            return;
        }
        std::fprintf(stderr, "\r  %.0f s of board time", sim::to_ms(static_cast<std::int64_t>(now)) / 1000.0);
        shown_ = true;
    }
    void run_ends() override {
        if (shown_) {
            std::fprintf(stderr, "\n");
        }
    }

private:
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    bool shown_ = false;
};

std::string describe(const Spread& s, const char* unit) {
    if (s.count == 0) {
        return "none";
    }
    return fmt::format("{} to {} {}, {:.1f} on average over {}", s.min, s.max, unit,
                       static_cast<double>(s.sum) / static_cast<double>(s.count), s.count);
}

}  // namespace

EmulatedShow play_image(const std::string& image_path, const sim::RunOptions& options, const decode::LedPart& part,
                        CpuTiming timing, gdb::Server* debugger, show::LedRecord record,
                        const ProfileRequest& profile_request) {
    const elf::Image image = elf::Image::load(image_path);
    check_loadable(image);  // here, not in the run's process: one clear error
    sim::RunOptions emulated = options;
    emulated.memory = sim::BoardMemory::AddedByEmulator;
    if (debugger != nullptr) {
        emulated.watchdog = std::chrono::hours(24 * 365);  // a halted core is not a spinning one
    }
    show::LedStream leds(part, record);
    const sim::Time run_end = options.horizon_on_show_clock;
    sim::RunResult run = sim::run_board(leds.feeding(emulated), [&](sim::Board& board) {
        TerminalProgress progress;
        CortexM3 core(image, board, timing);
        core.observe_progress(progress);
        std::optional<Profile> profile;
        if (profile_request.wanted()) {
            profile.emplace(core, image_path, timing);
        }
        const bool spans = profile_request.trace || profile_request.spans;
        TraceRecorder recorder(core, spans);
        std::optional<SignalRecorder> signals;
        if (profile_request.signals) {
            signals.emplace(board);
        }
        // The show's watch follows only an image that is a show.
        std::optional<ShowWatch> watch;
        if (has_show_symbols(image)) {
            watch.emplace(core);
        }
        // However the run ends, even by a debugger's kill: every end comes
        // through the board's stop, inside this scope, while both live.
        board.at_finish([&core, &watch, &profile, &profile_request, &recorder, &signals, spans] {
            if (profile) {
                report_profile(*profile, profile_request);
            }
            if (signals) {
                signals->report();
            }
            sim::report_record("latencies", recorder.latencies());
            if (spans) {
                const std::vector<TraceSpan> runs = recorder.spans();
                sim::report_bytes("trace_spans", runs.data(), runs.size() * sizeof(TraceSpan));
                sim::report_bytes("trace_console", recorder.console().data(),
                                  recorder.console().size() * sizeof(ConsoleByte));
            }
            const CoreMeasurements c = core.measurements();
            sim::report_record("image", ImageMeasurements{c.instructions, c.busy_cycles, c.stack_used, c.stack_size,
                                                          c.flash_wait_states, c.prefetch,
                                                          watch ? watch->measurements() : ShowMeasurements{}});
            if (watch) {
                sim::report_bytes("flag_rises", watch->flag_rises().data(),
                                  watch->flag_rises().size() * sizeof(sim::Time));
                sim::report_bytes("cue_changes", watch->cue_changes().data(),
                                  watch->cue_changes().size() * sizeof(show::CueChange));
            }
        });
        if (debugger == nullptr) {
            core.run();
        }
        // From reset, halted, until the debugger leaves.
        core.reset();
        DebugTarget target(core, run_end);
        core.on_stop([debugger](sim::StopReason reason) {
            debugger->announce_exit(reason == sim::StopReason::Fault ? 1 : 0);
        });
        if (debugger->serve(target) == gdb::Server::End::Detached) {
            for (;;) {
                core.resume();  // on its own now: the board ends the run inside
            }
        }
        // Killed, or the debugger went away: the run ends here, reported as far as it went.
        core.end_run(sim::StopReason::Debugger);
    });
    EmulatedShow result;
    const ImageMeasurements m = run.record<ImageMeasurements>("image").value_or(ImageMeasurements{});
    result.instructions = m.instructions;
    result.busy_cycles = m.busy_cycles;
    result.stack_used = m.stack_used;
    result.stack_size = m.stack_size;
    result.tim2_handler = m.show.tim2_handler;
    result.drawing = m.show.drawing;
    result.flag_rises = run.records<sim::Time>("flag_rises");
    result.finding_count = run.finding_count;
    result.cpu_timing = timing.describe(m.flash_wait_states, m.prefetch);
    result.is_show = has_show_symbols(image);
    result.callgrind = blob_text(run, "callgrind");
    result.folded = blob_text(run, "folded");
    result.lcov = blob_text(run, "lcov");
    result.latencies = run.record<Latencies>("latencies").value_or(Latencies{});
    result.exception_names = exception_names(image);
    const std::vector<TraceSpan> spans = run.records<TraceSpan>("trace_spans");
    const std::vector<ConsoleByte> console = run.records<ConsoleByte>("trace_console");
    for (unsigned i = 0; profile_request.signals && i < SignalRecorder::WIRES; ++i) {
        SignalWire wire{SignalRecorder::name(i), run.records<sim::Time>(SignalRecorder::edges_blob(i)),
                        run.records<sim::Time>(SignalRecorder::pulses_blob(i))};
        if (!wire.edges.empty() || !wire.pulses.empty()) {
            result.signals.push_back(std::move(wire));  // the wires that moved
        }
    }
    for (const sim::Finding& f : run.findings) {
        result.findings.push_back(f.what);
    }
    result.show = leds.finish(std::move(run));
    if (profile_request.trace) {
        result.trace = trace_json(result.show, spans, console, result.exception_names, result.is_show);
    }
    if (profile_request.spans) {
        result.spans = spans;
    }
    return result;
}

std::vector<double> latch_periods(const EmulatedShow& run) {
    std::vector<double> periods;
    for (const decode::Frame& f : run.show.decoded.frames) {
        const sim::Time last_period = f.start + (FRAME_SLOTS - 1) * BIT_PERIOD;
        const auto rise = std::upper_bound(run.flag_rises.begin(), run.flag_rises.end(), last_period);
        if (rise != run.flag_rises.end()) {
            periods.push_back(static_cast<double>(*rise - last_period) / BIT_PERIOD);
        }
    }
    return periods;
}

namespace {

std::string core_lines(const EmulatedShow& run) {
    std::string out = "\nMeasured on the image\n";
    out += fmt::format("  CPU timing:        {}\n", run.cpu_timing);
    out += fmt::format("  instructions:      {} ({} busy core cycles)\n", run.instructions, run.busy_cycles);
    return out;
}

std::string stack_and_findings(const EmulatedShow& run) {
    std::string out = format_latencies(run.latencies, run.exception_names);
    out += fmt::format("  deepest stack:     {} of {} bytes\n", run.stack_used, run.stack_size);
    out += fmt::format("  findings:          {}\n", run.finding_count);
    for (const std::string& f : run.findings) {
        out += fmt::format("    {}\n", f);
    }
    return out;
}

}  // namespace

std::pair<std::string, bool> image_report(const EmulatedShow& run, std::string_view image_path) {
    const sim::RunResult& r = run.show.run;
    std::string out = fmt::format("{} on the emulated chip: not the show (no WS2812_TX and instrNum), so no show "
                                  "rows\n\nSummary\n",
                                  image_path);
    out += fmt::format("  console:           {} bytes on the line{}\n", run.show.console.size(),
                       run.show.console.empty() ? std::string() : fmt::format(": \"{}\"", run.show.console));
    out += fmt::format("  LED frames:        {}\n", run.show.decoded.frames.size());
    out += fmt::format("  run ended:         {} ms after reset, {}\n", show::ms(r.end_time), show::where_it_stopped(r));
    out += core_lines(run) + stack_and_findings(run);
    std::vector<std::string> problems;
    if (r.reason == sim::StopReason::Fault) {
        problems.push_back(fmt::format("a fault handler stopped the image, in {}", r.where));
    }
    if (r.reason == sim::StopReason::Watchdog) {
        problems.push_back("the image spun until the run's watchdog stopped it");
    }
    if (r.reason == sim::StopReason::Debugger) {
        problems.push_back("the debugger ended the run before its end");
    }
    if (run.finding_count != 0) {
        problems.push_back(fmt::format("{} finding{}: what the chip would refuse or no model implements",
                                       run.finding_count, run.finding_count == 1 ? "" : "s"));
    }
    out += problems.empty() ? "\nResult: the image ran without a finding or a fault\n"
                            : "\nResult: the run shows a problem\n";
    for (const std::string& p : problems) {
        out += fmt::format("  {}\n", p);
    }
    return {out, !problems.empty()};
}

std::string format_measurements(const EmulatedShow& run) {
    const show::ShowRun& s = run.show;
    std::string out = core_lines(run);

    const auto rows = show::cue_rows(s.decoded.frames, s.run.show_clock_zero);
    std::int64_t worst_lag = 0;
    unsigned worst_entry = 0;
    for (const show::CueRow& row : rows) {
        if (row.lag() && *row.lag() > worst_lag) {
            worst_lag = *row.lag();
            worst_entry = row.entry;
        }
    }
    out += fmt::format("  cue lag:           at most {} ms (entry {})\n", show::ms(static_cast<sim::Time>(worst_lag)),
                       worst_entry);

    const show::CueRow& finale = rows[show::LAST_ACTION];
    if (const std::size_t sparkle = show::sparkle_frames(finale.frames); sparkle > 0) {
        std::vector<sim::Time> starts;
        for (const decode::Frame& f : s.decoded.frames) {
            const sim::Time t = f.start - s.run.show_clock_zero;
            if (finale.first_frame && t >= *finale.first_frame) {
                starts.push_back(t);
            }
        }
        const sim::Time first = starts[show::WIPE_FRAMES];
        const sim::Time last = starts[show::WIPE_FRAMES + sparkle - 1];
        out += fmt::format("  sparkle:           {} frames, one every {} ms\n", sparkle,
                           sparkle > 1 ? show::ms((last - first) / (sparkle - 1)) : std::string("-"));
    }

    out += fmt::format("  drawing per frame: {}\n", describe(run.drawing, "cycles"));
    out += fmt::format("  TIM2 handler:      {}\n", describe(run.tim2_handler, "cycles"));
    const auto latches = latch_periods(run);
    if (!latches.empty()) {
        const auto [lo, hi] = std::minmax_element(latches.begin(), latches.end());
        out += fmt::format("  latch:             {:.2f} to {:.2f} bit periods from the start of the last bit to "
                           "the ready flag\n",
                           *lo, *hi);
    }
    return out + stack_and_findings(run);
}

}  // namespace emu
