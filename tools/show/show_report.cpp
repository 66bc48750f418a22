#include "show/show_report.hpp"

#include <fmt/format.h>

#include "show/cue_table.hpp"

namespace show {

std::string ms(sim::Time units) { return fmt::format("{:.3f}", sim::to_ms(static_cast<std::int64_t>(units))); }

std::string on_show_clock(const sim::RunResult& run, sim::Time board_time) {
    // The tick never restarted: there is no show clock to read.
    if (run.show_clock_zero == 0) {
        return fmt::format("{} ms after reset (the show clock never started)", ms(board_time));
    }
    return fmt::format("{} ms on the show clock", ms(board_time - std::min(board_time, run.show_clock_zero)));
}

std::string where_it_stopped(const sim::RunResult& run) {
    const std::string context =
        run.active_exception == 0 ? "main flow" : fmt::format("handler of exception {}", run.active_exception);
    return fmt::format("{}, in {} ({})", context, run.where, sim::to_string(run.reason));
}

std::string format_show_report(const ShowRun& show, std::string_view board, double until_ms,
                               const decode::LedPart& part) {
    const sim::RunResult& run = show.run;
    const sim::Time zero = run.show_clock_zero;
    const std::string extent = run.reason == sim::StopReason::Debugger
                                   ? "ended by the debugger at " + on_show_clock(run, run.end_time)
                                   : fmt::format("until {} ms on the show clock", until_ms);
    std::string out = fmt::format("ledshow on {}, {}, decoded as {}\n\n", board, extent, part.name);
    const std::vector<CueRow> rows = cue_rows(show.decoded.frames, zero);
    out += format_cue_table(rows) + '\n';

    const std::vector<sim::Time> steps = reveal_step_starts(show.decoded.frames, zero);
    if (steps.size() > 1) {
        out += fmt::format("Reveal: {} steps, first frame of each {} to {} ms apart, first {} ms, last {} ms",
                           steps.size(), ms(steps[1] - steps[0]), ms(steps.back() - steps[steps.size() - 2]),
                           ms(steps.front()), ms(steps.back()));
        if (const auto taken = cue_taken(show, AFTER_REVEAL)) {
            out += fmt::format("; returned at {} ms", ms(*taken));
        }
        out += '\n';
    }
    if (const unsigned sparkle = sparkle_frames(rows[LAST_ACTION].frames); sparkle > 0) {
        out += fmt::format("Sparkle: {} frames between two {}-frame wipes; {}\n", sparkle, WIPE_FRAMES,
                           sparkle_ending(show.decoded.frames, zero, sparkle));
    }

    out += "\nSummary\n";
    out += fmt::format("  show:              {}\n", show.show_began
                                                        ? fmt::format("began {} ms after reset", ms(*show.show_began))
                                                        : std::string("never began"));
    out += fmt::format("  frames:            {}\n", show.decoded.frames.size());
    out += fmt::format("  console:           {} bytes on the line{}\n", show.console.size(),
                       show.console.empty() ? std::string() : fmt::format(": \"{}\"", show.console));
    out += fmt::format("  timing violations: {}\n", show.decoded.violation_count);
    for (std::size_t i = 0; i < show.decoded.violations.size() && i < 10; ++i) {
        const decode::Violation& v = show.decoded.violations[i];
        out += fmt::format("    {} ms, PB{}: {}\n", ms(v.time - std::min(v.time, zero)), v.line, v.what);
    }
    for (const std::string& error : run.bus_errors) {
        out += fmt::format("  fault:             {}\n", error);
    }
    out += fmt::format("  show clock zero:   {}\n", zero == 0 ? std::string("none: the tick never started")
                                                             : ms(zero) + " ms after reset");
    out += fmt::format("  run ended:         {}, {}\n", on_show_clock(run, run.end_time), where_it_stopped(run));
    return out;
}

}  // namespace show
