// ledshow-check against captures made from our own VCDs: cut anywhere, with
// some of the lines, converted by sigrok-cli, and deliberately corrupted.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "exports/capture_check.hpp"
#include "exports/vcd.hpp"
#include "played_show.hpp"

namespace {

using sim::Time;

constexpr unsigned LAST_LED = decode::LEDS_PER_STRIP - 1;  // always black: all its bits are 0

// The run's record of PB0..PB15 with one line forced high or low over [from, to).
sim::Trace forced(sim::Trace trace, unsigned line, Time from, Time to, bool high) {
    sim::PortTrace& port = trace.ports[sim::PORT_B];
    const auto sample_at = [&port](Time t) {
        auto it = std::lower_bound(port.begin(), port.end(), t,
                                   [](const sim::PinSample& s, Time time) { return s.time < time; });
        if (it == port.end() || it->time != t) {
            const sim::PinSample before = *std::prev(it);
            it = port.insert(it, {t, before.levels, before.driven});
        }
        return it;
    };
    sample_at(from);
    const auto end = sample_at(to);
    for (auto it = sample_at(from); it != end; ++it) {
        it->levels = static_cast<std::uint16_t>(high ? it->levels | (1U << line) : it->levels & ~(1U << line));
    }
    return trace;
}

// The rising edge that starts a bit of an LED on a strip in a frame.
Time bit_start(const decode::Frame& frame, unsigned strip, unsigned led, unsigned bit) {
    unsigned rises = 0;
    std::uint16_t before = 0;
    for (const sim::PinSample& s : played::the_show().run.trace.ports[sim::PORT_B]) {
        if (s.time >= frame.start && ((s.levels & ~before) >> strip & 1U) != 0U &&
            rises++ == led * decode::BITS_PER_LED + bit) {
            return s.time;
        }
        before = s.levels;
    }
    return sim::NEVER;
}

std::string vcd_text(const sim::Trace& trace, const exports::VcdCut& cut) {
    std::ostringstream out;
    exports::write_vcd(out, trace, cut, played::the_show().run.show_clock_zero);
    return out.str();
}

// A VCD with only some of its wires: their $var lines and their values.
std::string only_wires(const std::string& vcd, const std::set<std::string>& names) {
    std::istringstream in(vcd);
    std::set<std::string> kept_ids;
    std::string out;
    bool body = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        if (!body) {
            body = line.find("$enddefinitions") != std::string::npos;
            if (w.size() == 6 && w[0] == "$var") {
                if (names.count(w[4]) == 0) {
                    continue;
                }
                kept_ids.insert(w[3]);
            }
            out += line + "\n";
            continue;
        }
        std::string kept;
        for (const std::string& word : w) {
            if (word[0] == '#' || kept_ids.count(word.substr(1)) != 0) {
                kept += (kept.empty() ? "" : " ") + word;
            }
        }
        out += kept + "\n";
    }
    return out;
}

exports::CaptureCheck check(const std::string& vcd, const std::map<std::string, unsigned>& told = {}) {
    std::istringstream in(vcd);
    return exports::check_capture(exports::read_capture(in, told, decode::WS2812), played::frames());
}

exports::VcdCut window(played::FrameRange range) {
    const std::vector<decode::Frame>& frames = played::frames();
    return exports::cut_in_latch_gaps(frames, decode::WS2812, frames[range.first].start,
                                      frames[range.end - 1].start + 1, played::the_show().run.end_time);
}

TEST(CaptureCheck, FindsWhereInTheShowACaptureBelongs) {
    const sim::Trace& trace = played::the_show().run.trace;
    const std::vector<decode::Frame>& frames = played::frames();
    const played::FrameRange sparkle = played::sparkle_opening();
    const std::size_t heart = played::first_heart().first;
    struct Case {
        const char* what;
        std::string vcd;
        Time origin;  // board time of the capture's time 0
        std::size_t first_frame;
        std::uint16_t strips;
        bool cut_at_start;
        bool cut_at_end;
    };
    // From inside a frame's data to inside the next heart's first frames.
    const exports::VcdCut anywhere{frames[heart + 3].start + 500, frames[heart + 16].start + 700};
    const std::vector<Case> cases = {
        {"a window cut in latch gaps", vcd_text(trace, window(sparkle)), window(sparkle).from, sparkle.first, 0xFFFF,
         false, false},
        {"starting and ending inside frames", vcd_text(trace, anywhere), anywhere.from, heart + 4, 0xFFFF, true, true},
        {"two of the sixteen lines", only_wires(vcd_text(trace, window(sparkle)), {"PB3", "PB12"}),
         window(sparkle).from, sparkle.first, (1U << 3) | (1U << 12), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const exports::CaptureCheck result = check(c.vcd);
        EXPECT_TRUE(result.matches()) << exports::format_check(result, frames, 0);
        EXPECT_EQ(result.strips, c.strips);
        EXPECT_EQ(result.first_show_frame, c.first_frame);
        EXPECT_EQ(result.equally_good, 0U);
        EXPECT_EQ(result.capture_origin, static_cast<std::int64_t>(c.origin));
        EXPECT_EQ(result.started_inside_frame, c.cut_at_start);
        EXPECT_EQ(result.unlatched_bits != 0, c.cut_at_end);
    }
    // Times on the show clock where the run has one; since reset, saying so, where its tick never started.
    const exports::CaptureCheck result = check(cases[0].vcd);
    const sim::Time zero = played::the_show().run.show_clock_zero;
    ASSERT_NE(zero, 0U);
    const std::string on_clock = exports::format_check(result, frames, zero);
    const std::string no_clock = exports::format_check(result, frames, 0);
    EXPECT_NE(on_clock.find(" ms on the show clock"), std::string::npos) << on_clock;
    EXPECT_EQ(no_clock.find("on the show clock"), std::string::npos) << no_clock;
    EXPECT_NE(no_clock.find(" ms after reset (the show clock never started)"), std::string::npos) << no_clock;
}

// One heart beat repeats: the middle heart of beats 2 to 6 is drawn over the
// small heart before it, the same pictures at the same pace; beat 1's over
// black. A capture of any of the five is placed at the first of them, and
// the other four are reported as fitting as well.
TEST(CaptureCheck, AnAmbiguousCaptureIsPlacedAtTheFirstOfItsEqualPlaces) {
    const sim::Trace& trace = played::the_show().run.trace;
    const std::vector<decode::Frame>& frames = played::frames();
    const auto middle_heart = [](unsigned beat) {
        return played::frames_starting(played::cue(3 * beat - 3), played::cue(3 * beat - 2));
    };
    const played::FrameRange first_fit = middle_heart(2);
    ASSERT_EQ(first_fit.size(), 16U);
    for (const unsigned beat : {2U, 4U, 6U}) {
        SCOPED_TRACE(fmt::format("the middle heart of beat {}", beat));
        const played::FrameRange heart = middle_heart(beat);
        const exports::CaptureCheck result = check(vcd_text(trace, window(heart)));
        EXPECT_TRUE(result.matches()) << exports::format_check(result, frames, 0);
        EXPECT_EQ(result.frames, 16U);
        EXPECT_EQ(result.first_show_frame, first_fit.first);
        EXPECT_EQ(result.equally_good, 4U);
        EXPECT_EQ(result.capture_origin, static_cast<std::int64_t>(window(heart).from) -
                                             static_cast<std::int64_t>(frames[heart.first].start) +
                                             static_cast<std::int64_t>(frames[first_fit.first].start));
        EXPECT_NE(exports::format_check(result, frames, 0).find("(4 other places in the show fit as well"),
                  std::string::npos)
            << exports::format_check(result, frames, 0);
    }
    SCOPED_TRACE("the middle heart of beat 1");
    const exports::CaptureCheck first = check(vcd_text(trace, window(middle_heart(1))));
    EXPECT_TRUE(first.matches());
    EXPECT_EQ(first.first_show_frame, middle_heart(1).first);
    EXPECT_EQ(first.equally_good, 0U);
}

TEST(CaptureCheck, ReportsTheFirstPictureThatDiffersAndEveryTimingFault) {
    const sim::Trace& trace = played::the_show().run.trace;
    const std::vector<decode::Frame>& frames = played::frames();
    const played::FrameRange sparkle = played::sparkle_opening();
    const std::size_t bad = sparkle.first + 12;  // the frame the faults are put in
    const Time rise = bit_start(frames[bad], 5, LAST_LED, 0);
    const Time t1h = 51;      // 708 ns: a 1
    const Time between = 37;  // 514 ns: neither a 0 nor a 1
    const exports::VcdCut cut = window(sparkle);

    {
        SCOPED_TRACE("a 0 sent as a 1");
        const exports::CaptureCheck result = check(vcd_text(forced(trace, 5, rise, rise + t1h, true), cut));
        EXPECT_FALSE(result.matches());
        EXPECT_TRUE(result.violations.empty());
        ASSERT_TRUE(result.first_difference);
        EXPECT_EQ(result.first_difference->show_frame, bad);
        ASSERT_EQ(result.first_difference->leds.size(), 1U);
        const exports::LedDifference& led = result.first_difference->leds[0];
        EXPECT_EQ(led.strip, 5U);
        EXPECT_EQ(led.led, LAST_LED);
        EXPECT_EQ(led.expected, decode::Rgb{});
        EXPECT_EQ(led.captured, (decode::Rgb{0, 0x80, 0}));  // green's top bit goes first
    }
    {
        SCOPED_TRACE("a high time between a 0 and a 1");
        const exports::CaptureCheck result = check(vcd_text(forced(trace, 5, rise, rise + between, true), cut));
        EXPECT_FALSE(result.matches());
        ASSERT_EQ(result.violations.size(), 1U);
        EXPECT_EQ(result.violations[0].line, 5U);
        EXPECT_EQ(static_cast<std::int64_t>(result.violations[0].time) + result.capture_origin,
                  static_cast<std::int64_t>(rise));
        EXPECT_FALSE(result.first_difference) << "read as a 0, as a strip would";
    }
    {
        SCOPED_TRACE("a frame lost");
        sim::Trace lost = trace;
        for (unsigned line = 0; line < decode::STRIPS; ++line) {
            lost = forced(lost, line, frames[bad].start, frames[bad].end + 1, false);
        }
        const exports::CaptureCheck result = check(vcd_text(lost, cut));
        EXPECT_FALSE(result.matches());
        EXPECT_EQ(result.frames, sparkle.size() - 1);
        EXPECT_EQ(result.first_show_frame, sparkle.first);
        ASSERT_FALSE(result.mistimed.empty());
        EXPECT_EQ(result.mistimed[0].show_frame, bad);
        EXPECT_EQ(result.mistimed[0].measured, frames[bad + 1].start - frames[bad - 1].start);
        ASSERT_TRUE(result.first_difference);
        EXPECT_EQ(result.first_difference->show_frame, bad);
    }
}

// Times near the end of the clock, as a file may hold them: every frame
// still decodes, and the decoding ends.
TEST(CaptureCheck, TheDecoderTakesAnyTimes) {
    const Time late = sim::NEVER - 10 * sim::UNITS_PER_MS;
    sim::PortTrace port;
    for (unsigned frame = 0; frame < 2; ++frame) {
        Time t = late + frame * sim::UNITS_PER_MS;
        for (unsigned bit = 0; bit < decode::LEDS_PER_STRIP * decode::BITS_PER_LED; ++bit, t += 90) {
            port.push_back({t, 1, 1});
            port.push_back({t + 24, 0, 1});  // a 0
        }
    }
    const decode::Decoding decoded = decode::decode_ws2812(port, decode::WS2812, sim::NEVER);
    EXPECT_EQ(decoded.frames.size(), 2U);
    EXPECT_EQ(decoded.violation_count, 0U);
    EXPECT_EQ(decoded.unlatched_bits, 0U);
}

// The datasheet windows hold to the unit (1/72 us) at both ends, ns for ns:
// a 0's high is 200..500 ns, a 1's 550..850 ns, and a low of 50 us latches.
// One frame on PB0 whose first bit has the high time under test; every low
// is a healthy one for the bit read.
TEST(CaptureCheck, BitWindowsHoldToTheUnitAtBothEnds) {
    constexpr Time ZERO_LOW = 58;  // 806 ns
    constexpr Time ONE_LOW = 43;   // 597 ns
    struct Case {
        Time high;
        bool fits;
        bool one;
    };
    constexpr Case cases[] = {
        {14, false, false},  // 194 ns
        {15, true, false},   // 208 ns
        {36, true, false},   // 500 ns
        {37, false, false},  // 514 ns
        {39, false, true},   // 542 ns
        {40, true, true},    // 556 ns
        {61, true, true},    // 847 ns
        {62, false, true},   // 861 ns
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("a first high of {} units", c.high));
        sim::PortTrace port{{0, 0, 1}};
        Time t = 1000;
        for (unsigned bit = 0; bit < decode::LEDS_PER_STRIP * decode::BITS_PER_LED; ++bit) {
            const Time high = bit == 0 ? c.high : 24;
            const bool one = bit == 0 && c.one;
            port.push_back({t, 1, 1});
            port.push_back({t + high, 0, 1});
            t += high + (one ? ONE_LOW : ZERO_LOW);
        }
        const decode::Decoding decoded = decode::decode_ws2812(port, decode::WS2812, t + 3600);
        EXPECT_EQ(decoded.violation_count, c.fits ? 0U : 1U);
        ASSERT_EQ(decoded.frames.size(), 1U);
        EXPECT_EQ(decoded.frames[0].leds[0][0].green, c.one ? 0x80 : 0);
    }
}

// Lines that move together are decoded together, and a line that leaves the
// others (late once, behind throughout, or with a high that fits no bit)
// is still decoded, and found wrong, as if alone. One frame on all sixteen
// lines, each with its own bits.
TEST(CaptureCheck, LinesOutOfStepDecodeAsLinesInStep) {
    constexpr unsigned BITS = decode::LEDS_PER_STRIP * decode::BITS_PER_LED;
    constexpr Time START = 1000;
    const auto bit_of = [](unsigned line, unsigned bit) { return (bit * 7 + line * 13) % 5 == 0; };
    struct Case {
        const char* name;
        unsigned line;         // the line that leaves the others
        unsigned from_bit;     // from this bit
        unsigned to_bit;       // up to this one
        Time shift;            // its edges this much later
        Time high;             // or, where not 0, this high time
        bool violation;
    };
    const Case cases[] = {
        {"all in step", 0, 0, 0, 0, 0, false},
        {"one line late for one bit", 7, 100, 101, 3, 0, false},
        {"one line behind throughout", 3, 0, BITS, 5, 0, false},
        {"one high between a 0 and a 1", 12, 200, 201, 0, 37, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<Time, unsigned>> edges;  // time, line + 16 for a rise
        decode::Picture expected{};
        for (unsigned line = 0; line < decode::STRIPS; ++line) {
            for (unsigned bit = 0; bit < BITS; ++bit) {
                const bool changed = line == c.line && bit >= c.from_bit && bit < c.to_bit;
                const bool one = bit_of(line, bit) && !(changed && c.high != 0);
                const Time rise = START + bit * 90 + (changed ? c.shift : 0);
                edges.push_back({rise, line + decode::STRIPS});
                edges.push_back({rise + (changed && c.high != 0 ? c.high : one ? 50 : 25), line});
                std::uint8_t& channel = bit / 8 % 3 == 0 ? expected[line][bit / 24].green
                                        : bit / 8 % 3 == 1 ? expected[line][bit / 24].red
                                                           : expected[line][bit / 24].blue;
                channel = static_cast<std::uint8_t>(channel | (one ? 0x80U >> (bit % 8) : 0U));
            }
        }
        std::sort(edges.begin(), edges.end());
        sim::PortTrace port{{0, 0, 0xFFFF}};
        for (const auto& [t, edge] : edges) {
            const std::uint16_t before = port.back().levels;
            const auto bit = static_cast<std::uint16_t>(1U << (edge % decode::STRIPS));
            const auto levels = static_cast<std::uint16_t>(edge >= decode::STRIPS ? before | bit : before & ~bit);
            if (port.back().time == t) {
                port.back().levels = levels;
            } else {
                port.push_back({t, levels, 0xFFFF});
            }
        }
        const decode::Decoding decoded = decode::decode_ws2812(port, decode::WS2812, port.back().time + 3600);
        ASSERT_EQ(decoded.frames.size(), 1U);
        EXPECT_EQ(decoded.frames[0].strips, 0xFFFF);
        EXPECT_EQ(decoded.frames[0].leds, expected);
        ASSERT_EQ(decoded.violation_count, c.violation ? 1U : 0U);
        if (c.violation) {
            EXPECT_EQ(decoded.violations[0].line, c.line);
            EXPECT_EQ(decoded.violations[0].time, START + c.from_bit * 90);
        }
    }
}

// A low of exactly 50 us latches; one unit less is neither a bit nor a latch.
TEST(CaptureCheck, ALatchNeedsItsWholeResetTime) {
    for (const Time gap : {Time{3600}, Time{3599}}) {
        SCOPED_TRACE(fmt::format("a low of {} units between two frames", gap));
        sim::PortTrace port{{0, 0, 1}};
        Time t = 1000;
        for (unsigned frame = 0; frame < 2; ++frame) {
            for (unsigned bit = 0; bit < decode::LEDS_PER_STRIP * decode::BITS_PER_LED; ++bit) {
                port.push_back({t, 1, 1});
                port.push_back({t + 24, 0, 1});
                t += bit + 1 < decode::LEDS_PER_STRIP * decode::BITS_PER_LED ? 90 : 24 + gap;
            }
        }
        const decode::Decoding decoded = decode::decode_ws2812(port, decode::WS2812, t + 3600);
        EXPECT_EQ(decoded.frames.size(), gap == 3600 ? 2U : 1U);
        EXPECT_EQ(decoded.violation_count, gap == 3600 ? 0U : 2U);  // the low, and a burst of 1440 bits
    }
}

// The command itself, on a capture as sigrok-cli exports it (other names,
// other timescale, values side by side), and on files it cannot use.
TEST(LedshowCheck, ExitsZeroOnlyForAMatch) {
    const sim::Trace& trace = played::the_show().run.trace;
    const played::FrameRange heart = played::first_heart();
    const std::filesystem::path ours = played::scratch("heart.vcd");
    std::ofstream(ours) << vcd_text(trace, window(heart));
    const std::filesystem::path exported = played::scratch("exported.vcd");
    const std::string convert = fmt::format("'{}' -i '{}' -I {} -O vcd -o '{}'", SIGROK_CLI, ours.string(),
                                            exports::SIGROK_VCD_OPTIONS, exported.string());
    ASSERT_EQ(std::system(convert.c_str()), 0);
    std::stringstream text;
    text << std::ifstream(exported).rdbuf();
    std::string renamed = only_wires(text.str(), {"PB4", "PB9"});
    for (const auto& [from, to] : {std::pair{" PB4 ", " D0 "}, std::pair{" PB9 ", " D1 "}}) {
        renamed.replace(renamed.find(from), std::string(from).size(), to);
    }
    std::ofstream(played::scratch("renamed.vcd")) << renamed;

    const Time rise = bit_start(played::frames()[heart.first + 2], 9, LAST_LED, 3);
    std::ofstream(played::scratch("corrupt.vcd")) << vcd_text(forced(trace, 9, rise, rise + 51, true), window(heart));
    std::ofstream(played::scratch("garbage.vcd")) << "not a VCD at all\n";

    const std::vector<std::pair<std::string, int>> cases = {
        {"renamed.vcd --line D0=PB4 --line D1=PB9", 0},
        {"corrupt.vcd", 1},
        {"renamed.vcd", 2},  // no wire it knows
        {"garbage.vcd", 2},
    };
    for (const auto& [arguments, status] : cases) {
        const std::string command = fmt::format("cd '{}' && '{}' {} >'{}.out' 2>&1", played::scratch("").string(),
                                                LEDSHOW_CHECK, arguments, arguments.substr(0, arguments.find(' ')));
        const int result = std::system(command.c_str());
        std::stringstream out;
        out << std::ifstream(played::scratch(arguments.substr(0, arguments.find(' ')) + ".out")).rdbuf();
        EXPECT_TRUE(WIFEXITED(result)) << command;
        EXPECT_EQ(WEXITSTATUS(result), status) << command << "\n" << out.str();
    }
}

}  // namespace
