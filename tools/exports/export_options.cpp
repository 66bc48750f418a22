#include "exports/export_options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "exports/gif.hpp"
#include "exports/html.hpp"
#include "exports/supply.hpp"
#include "exports/vcd.hpp"

namespace exports {

namespace {

std::optional<double> parse_ms(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

sim::Time board_time(double show_ms, sim::Time show_clock_zero) {
    const double units = static_cast<double>(show_clock_zero) + show_ms * sim::UNITS_PER_MS;
    // A time past any run is the run's end; the conversion could not hold it.
    constexpr double LATEST = 1e18;
    return units <= 0 ? 0 : static_cast<sim::Time>(std::min(units, LATEST));
}

// The stretch of board time the window asks for, the whole run by default;
// none if it lies outside the run or the run has no show clock.
std::optional<std::pair<sim::Time, sim::Time>> window_on_board(const std::string& window, const sim::RunResult& run) {
    if (window.empty()) {
        return std::pair{sim::Time{0}, run.end_time};
    }
    if (run.show_clock_zero == 0) {
        return std::nullopt;  // the tick never started: no show clock to place it on
    }
    const auto [from_ms, to_ms] = *parse_window(window);
    const sim::Time from = board_time(from_ms, run.show_clock_zero);
    const sim::Time to = std::min(board_time(to_ms, run.show_clock_zero), run.end_time);
    if (from >= to) {
        return std::nullopt;
    }
    return std::pair{from, to};
}

// What the matrix shows over the whole run, from the show clock's zero.
struct WholeRun {
    std::vector<ShownPicture> shown;
    ShowTime end = 0;
};

WholeRun whole_run(const show::ShowRun& show, const decode::LedPart& part) {
    const sim::Time zero = show.run.show_clock_zero;
    const ShowTime end = static_cast<ShowTime>(show.run.end_time) - static_cast<ShowTime>(zero);
    return {shown_pictures(show.decoded.frames, part, zero, 0, end), end};
}

bool write_vcd_file(const std::string& path, const std::string& window, const show::ShowRun& show,
                    const decode::LedPart& part, const std::vector<VcdWire>& internal) {
    const auto stretch = window_on_board(window, show.run);
    if (!stretch) {
        return false;  // said before the report
    }
    const auto [from, to] = *stretch;
    const VcdCut cut = cut_in_latch_gaps(show.decoded.frames, part, from, to, show.run.end_time);
    std::ofstream out(path, std::ios::binary);
    write_vcd(out, show.run.trace, cut, show.run.show_clock_zero, internal);
    out.close();
    if (!out) {
        std::cerr << "cannot write " << path << '\n';
        return false;
    }
    return true;
}

bool write_gif_file(const std::string& path, const std::string& window, const show::ShowRun& show,
                    const decode::LedPart& part) {
    const sim::Time zero = show.run.show_clock_zero;
    const auto stretch = window_on_board(window, show.run);
    if (!stretch) {
        return false;  // said before the report
    }
    auto [from, to] = *stretch;
    if (window.empty()) {
        from = zero;  // nothing shows before the show clock starts
    }
    const auto on_show_clock = [zero](sim::Time t) { return static_cast<ShowTime>(t) - static_cast<ShowTime>(zero); };
    const std::vector<ShownPicture> shown =
        shown_pictures(show.decoded.frames, part, zero, on_show_clock(from), on_show_clock(to));
    try {
        write_gif(path, gif_frames(shown, on_show_clock(to)));
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return false;
    }
    return true;
}

// The page always holds the whole run from the show clock's zero: it is
// for scrubbing anywhere in the show.
bool write_html_file(const std::string& path, const show::ShowRun& show, const decode::LedPart& part) {
    const WholeRun run = whole_run(show, part);
    std::ofstream out(path, std::ios::binary);
    write_player_page(out, run.shown, run.end, show_cues());
    out.close();
    if (!out) {
        std::cerr << "cannot write " << path << '\n';
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::pair<double, double>> parse_window(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const auto from = parse_ms(std::string_view(text).substr(0, colon));
    const auto to = parse_ms(std::string_view(text).substr(colon + 1));
    if (!from || !to || *from >= *to) {
        return std::nullopt;
    }
    return std::pair{*from, *to};
}

void add_export_options(cli::CommandLine& command_line, ExportOptions& options) {
    command_line.text("--vcd", options.vcd_path,
                      "write PB0..PB15 and PA2 (USART2 TX) as a VCD for GTKWave, PulseView and sigrok-cli");
    command_line.text("--window", options.window,
                      "only this stretch in the VCD and the GIF, FROM_MS:TO_MS on the show clock; "
                      "the VCD's ends move into latch gaps (default: the whole run)",
                      [](const std::string& text) {
                          return parse_window(text) ? std::string()
                                                    : std::string("expected FROM_MS:TO_MS, two finite numbers with FROM < TO");
                      });
    command_line.text("--gif", options.gif_path, "write the show as an animated GIF");
    command_line.text("--html", options.html_path, "write a page that plays the show in a browser");
    command_line.after_reading([&options] {
        if (!options.window.empty() && options.vcd_path.empty() && options.gif_path.empty()) {
            throw cli::BadOption("--window", "cuts only the VCD and the GIF: add --vcd or --gif");
        }
    });
}

std::optional<std::string> window_problem(const ExportOptions& options, const sim::RunResult& run) {
    const bool cut = !options.vcd_path.empty() || !options.gif_path.empty();
    if (!cut || options.window.empty() || window_on_board(options.window, run)) {
        return std::nullopt;
    }
    if (run.show_clock_zero == 0) {
        return "the window " + options.window + " is on the show clock, which never started in this run";
    }
    return fmt::format("the window {} lies outside the run, which ended at {:.3f} ms on the show clock",
                       options.window, sim::to_ms(static_cast<std::int64_t>(run.end_time - run.show_clock_zero)));
}

bool write_exports(const ExportOptions& options, const show::ShowRun& show, const decode::LedPart& part,
                   const std::vector<VcdWire>& internal) {
    bool written = true;
    if (!options.vcd_path.empty()) {
        written = write_vcd_file(options.vcd_path, options.window, show, part, internal) && written;
    }
    if (!options.gif_path.empty()) {
        written = write_gif_file(options.gif_path, options.window, show, part) && written;
    }
    if (!options.html_path.empty()) {
        written = write_html_file(options.html_path, show, part) && written;
    }
    return written;
}

std::string supply_summary(const show::ShowRun& show, const decode::LedPart& part) {
    return format_supply(estimate_supply(whole_run(show, part).shown));
}

}  // namespace exports
