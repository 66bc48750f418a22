#include "exports/capture_check.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "exports/vcd.hpp"

namespace exports {

namespace {

using sim::Time;

// No bit of a frame keeps a line low this long, so a capture whose lines
// all stay low this long is between frames there.
constexpr Time QUIET = 5 * sim::UNITS_PER_US;
constexpr std::size_t LEDS_LISTED = 8;
constexpr std::size_t TIMINGS_LISTED = 10;

// Hands the decoder a capture from its first quiet moment on, where every
// line has been low for QUIET: edges before it belong to a frame the capture
// began inside of, which is left out.
class FromFirstQuiet {
public:
    explicit FromFirstQuiet(decode::Ws2812Decoder& decoder) : decoder_(decoder) {}

    void sample(Time t, std::uint16_t levels) {
        if (quiet_) {
            decoder_.sample(t, levels);
            return;
        }
        if (changes_ > 0 && levels == last_levels_) {
            return;
        }
        if (changes_ > 0 && begins_quiet(t)) {
            decoder_.sample(t, levels);
            return;
        }
        last_ = t;
        last_levels_ = levels;
        ++changes_;
    }

    // True if edges before the first quiet moment were left out.
    bool finish(Time end) {
        if (!quiet_ && changes_ > 0 && !begins_quiet(end)) {
            return true;
        }
        return changes_ > 1 && cut_;
    }

private:
    // Whether the last change, lasting until `t`, is the first quiet moment;
    // if so it goes to the decoder.
    bool begins_quiet(Time t) {
        if (last_levels_ != 0 || t - last_ < QUIET) {
            return false;
        }
        quiet_ = true;
        cut_ = true;
        decoder_.sample(last_, last_levels_);
        return true;
    }

    decode::Ws2812Decoder& decoder_;
    bool quiet_ = false;
    bool cut_ = false;
    std::size_t changes_ = 0;  // before the first quiet moment
    Time last_ = 0;
    std::uint16_t last_levels_ = 0;
};

std::uint64_t picture_hash(const decode::Picture& picture, std::uint16_t strips) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (unsigned strip = 0; strip < decode::STRIPS; ++strip) {
        if (((strips >> strip) & 1U) == 0U) {
            continue;
        }
        for (const decode::Rgb& c : picture[strip]) {
            for (const std::uint8_t byte : {c.red, c.green, c.blue}) {
                hash = (hash ^ byte) * 1099511628211ULL;
            }
        }
    }
    return hash;
}

bool interval_fits(Time measured, Time expected) {
    const Time off = measured > expected ? measured - expected : expected - measured;
    return off <= frame_time_tolerance(expected);
}

std::string strip_list(std::uint16_t strips) {
    std::string list;
    for (unsigned s = 0; s < decode::STRIPS; ++s) {
        if (((strips >> s) & 1U) != 0U) {
            list += fmt::format("{}PB{}", list.empty() ? "" : " ", s);
        }
    }
    return list;
}

std::string rgb(const decode::Rgb& c) { return fmt::format("({}, {}, {})", c.red, c.green, c.blue); }

}  // namespace

std::optional<unsigned> pb_line(const std::string& name, const std::map<std::string, unsigned>& told) {
    if (const auto it = told.find(name); it != told.end()) {
        return it->second;
    }
    if (name.size() < 3 || name.size() > 4 || std::toupper(name[0]) != 'P' || std::toupper(name[1]) != 'B' ||
        !std::all_of(name.begin() + 2, name.end(), [](char c) { return std::isdigit(c) != 0; }) ||
        (name.size() == 4 && name[2] == '0')) {
        return std::nullopt;
    }
    const unsigned line = static_cast<unsigned>(std::stoul(name.substr(2)));
    return line < decode::STRIPS ? std::optional<unsigned>(line) : std::nullopt;
}

Capture read_capture(std::istream& vcd, const std::map<std::string, unsigned>& told, const decode::LedPart& part) {
    std::map<unsigned, std::string> taken;
    VcdReader reader(
        vcd,
        [&](const VcdVariable& v) -> std::optional<VcdSlot> {
            const std::optional<unsigned> line = pb_line(v.name, told);
            if (!line) {
                return std::nullopt;
            }
            if (const auto [it, added] = taken.emplace(*line, v.name); !added) {
                throw std::runtime_error(
                    fmt::format("both {} and {} are PB{}", quoted(it->second), quoted(v.name), *line));
            }
            return VcdSlot{0, *line};
        },
        1);
    Capture capture;
    capture.strips = reader.driven()[0];
    if (capture.strips == 0) {
        throw std::runtime_error("no LED line in the capture: name its wires PB0..PB15, or say which is which");
    }
    decode::Ws2812Decoder decoder(part);
    FromFirstQuiet lines(decoder);
    std::optional<Time> first;
    Time last = 0;
    try {
        while (const std::optional<Time> t = reader.next()) {
            first = first.value_or(*t);
            last = *t;
            lines.sample(*t - *first, reader.levels()[0]);
        }
    } catch (const std::length_error& e) {
        throw std::runtime_error(fmt::format("the capture holds {}: it is not of this show", e.what()));
    }
    if (!first) {
        throw std::runtime_error("the capture has no samples: it ends after its header");
    }
    capture.started_inside_frame = lines.finish(last - *first);
    capture.decoded = decoder.finish(last - *first);
    return capture;
}

Time frame_time_tolerance(Time expected_interval) { return 50 * sim::UNITS_PER_US + expected_interval / 1000; }

CaptureCheck check_capture(const Capture& capture, const std::vector<decode::Frame>& show) {
    CaptureCheck check;
    check.strips = capture.strips;
    check.started_inside_frame = capture.started_inside_frame;
    const decode::Decoding& decoded = capture.decoded;
    check.violations = decoded.violations;
    check.violation_count = decoded.violation_count;
    check.unlatched_bits = decoded.unlatched_bits;
    const std::vector<decode::Frame>& frames = decoded.frames;
    check.frames = frames.size();
    if (frames.empty() || show.empty()) {
        return check;
    }

    // Lay the capture over the show where the longest run of frames from
    // its start agrees, in picture and in the gap to the frame before; then
    // where most frames agree. A lost or garbled frame thus shows up where it
    // happened, not as a capture shifted by one.
    std::vector<std::uint64_t> captured(frames.size());
    std::vector<std::uint64_t> expected(show.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        captured[i] = picture_hash(frames[i].leds, capture.strips);
    }
    for (std::size_t i = 0; i < show.size(); ++i) {
        expected[i] = picture_hash(show[i].leds, capture.strips);
    }
    std::size_t best = 0;
    std::pair<std::size_t, std::size_t> best_score{0, 0};  // agreeing from the start, agreeing in all
    for (std::size_t k = 0; k < show.size(); ++k) {
        const std::size_t overlap = std::min(frames.size(), show.size() - k);
        std::pair<std::size_t, std::size_t> score{0, 0};
        bool leading = true;
        for (std::size_t i = 0; i < overlap; ++i) {
            const bool same = captured[i] == expected[k + i];
            const bool in_time = i == 0 || interval_fits(frames[i].start - frames[i - 1].start,
                                                         show[k + i].start - show[k + i - 1].start);
            score.second += (same ? 1 : 0) + (i > 0 && in_time ? 1 : 0);
            leading = leading && same && in_time;
            score.first += leading ? 1 : 0;
        }
        if (k == 0 || score > best_score) {
            best = k;
            best_score = score;
            check.equally_good = 0;
        } else if (score == best_score) {
            ++check.equally_good;
        }
    }
    check.first_show_frame = best;
    check.capture_origin = static_cast<std::int64_t>(show[best].start) - static_cast<std::int64_t>(frames[0].start);

    const std::size_t overlap = std::min(frames.size(), show.size() - best);
    check.beyond_show = frames.size() - overlap;
    for (std::size_t i = 0; i < overlap; ++i) {
        const decode::Frame& got = frames[i];
        const decode::Frame& want = show[best + i];
        if (i > 0) {
            const Time measured = got.start - frames[i - 1].start;
            const Time wanted = want.start - show[best + i - 1].start;
            if (!interval_fits(measured, wanted)) {
                check.mistimed.push_back({i, best + i, measured, wanted});
            }
        }
        if (check.first_difference) {
            continue;
        }
        PictureDifference difference{i, best + i, static_cast<std::uint16_t>(capture.strips & ~got.strips), {}};
        for (unsigned strip = 0; strip < decode::STRIPS; ++strip) {
            if (((capture.strips >> strip) & 1U) == 0U) {
                continue;
            }
            for (unsigned led = 0; led < decode::LEDS_PER_STRIP; ++led) {
                if (got.leds[strip][led] != want.leds[strip][led]) {
                    difference.leds.push_back({strip, led, want.leds[strip][led], got.leds[strip][led]});
                }
            }
        }
        if (difference.silent_strips != 0 || !difference.leds.empty()) {
            check.first_difference = std::move(difference);
        }
    }
    return check;
}

std::string format_check(const CaptureCheck& check, const std::vector<decode::Frame>& show, sim::Time show_clock_zero) {
    const auto show_ms = [&](std::int64_t board) {
        return fmt::format("{:.3f} ms", sim::to_ms(board - static_cast<std::int64_t>(show_clock_zero)));
    };
    const auto on_show = [&](Time capture_time) {
        return show_ms(static_cast<std::int64_t>(capture_time) + check.capture_origin);
    };
    // A run whose tick never started has no show clock: its times are since reset.
    const std::string clock = show_clock_zero == 0 ? "after reset (the show clock never started)" : "on the show clock";
    std::string out = fmt::format("Capture: {} line{} ({}), {} whole frame{}\n", std::popcount(check.strips),
                                  std::popcount(check.strips) == 1 ? "" : "s", strip_list(check.strips), check.frames,
                                  check.frames == 1 ? "" : "s");
    if (check.started_inside_frame) {
        out += "  it starts inside a frame: that frame is left out\n";
    }
    if (check.unlatched_bits != 0) {
        out +=
            fmt::format("  it ends inside a frame: {} bits after the last latch are left out\n", check.unlatched_bits);
    }
    if (!check.first_show_frame) {
        out += "\nNo whole frame to compare: the capture does not match the show.\n";
        return out;
    }
    const std::size_t first = *check.first_show_frame;
    const std::size_t last = first + check.frames - check.beyond_show - 1;
    out += fmt::format("Aligned: capture frames 0..{} are the show's frames {}..{}, {} to {} {};\n",
                       check.frames - 1, first, last, show_ms(static_cast<std::int64_t>(show[first].start)),
                       show_ms(static_cast<std::int64_t>(show[last].start)), clock);
    out += fmt::format("  the capture's time 0 is {} {}", on_show(0), clock);
    out +=
        check.equally_good == 0
            ? ".\n"
            : fmt::format(" ({} other place{} in the show fit{} as well: the pictures repeat).\n", check.equally_good,
                          check.equally_good == 1 ? "" : "s", check.equally_good == 1 ? "s" : "");

    out += fmt::format("\nWS2812 timing violations: {}\n", check.violation_count);
    for (std::size_t i = 0; i < check.violations.size() && i < TIMINGS_LISTED; ++i) {
        const decode::Violation& v = check.violations[i];
        out += fmt::format("  {}, PB{}: {}\n", on_show(v.time), v.line, v.what);
    }
    if (check.violation_count > TIMINGS_LISTED) {
        out += fmt::format("  ... {} in all\n", check.violation_count);
    }
    out +=
        fmt::format("Frames off their time (more than 50 us + 0.1 % from the show's gap): {}\n", check.mistimed.size());
    for (std::size_t i = 0; i < check.mistimed.size() && i < TIMINGS_LISTED; ++i) {
        const FrameTiming& t = check.mistimed[i];
        out += fmt::format("  show frame {} ({}): {:.3f} ms after the previous frame, expected {:.3f} ms\n",
                           t.show_frame, show_ms(static_cast<std::int64_t>(show[t.show_frame].start)),
                           sim::to_ms(static_cast<std::int64_t>(t.measured)),
                           sim::to_ms(static_cast<std::int64_t>(t.expected)));
    }
    if (check.mistimed.size() > TIMINGS_LISTED) {
        out += fmt::format("  ... {} in all\n", check.mistimed.size());
    }
    if (check.first_difference) {
        const PictureDifference& d = *check.first_difference;
        out += fmt::format("First picture that differs: capture frame {}, the show's frame {} at {}\n", d.capture_frame,
                           d.show_frame, show_ms(static_cast<std::int64_t>(show[d.show_frame].start)));
        if (d.silent_strips != 0) {
            out += fmt::format("  no data on {}\n", strip_list(d.silent_strips));
        }
        for (std::size_t i = 0; i < d.leds.size() && i < LEDS_LISTED; ++i) {
            const LedDifference& led = d.leds[i];
            out += fmt::format("  PB{} LED {}: expected {}, captured {}\n", led.strip, led.led, rgb(led.expected),
                               rgb(led.captured));
        }
        if (d.leds.size() > LEDS_LISTED) {
            out += fmt::format("  ... {} LEDs differ in all\n", d.leds.size());
        }
    } else {
        out += "Pictures: every frame equals the show's on the captured lines.\n";
    }
    if (check.beyond_show != 0) {
        out +=
            fmt::format("{} frame{} after the show's last one\n", check.beyond_show, check.beyond_show == 1 ? "" : "s");
    }
    out += check.matches() ? "\nThe capture matches the expected show.\n"
                           : "\nThe capture does not match the expected show.\n";
    return out;
}

}  // namespace exports
