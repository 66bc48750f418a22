// The VCD of a run: read back, it must hold exactly the edges of the record
// over its cut, with its ends in latch gaps and its place on the show clock
// in the header; and the reader must take what logic analysers write.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "exports/vcd.hpp"
#include "played_show.hpp"

namespace {

using sim::Time;

constexpr Time SIGROK_SAMPLE = 3;  // 41.667 ns: the sample sigrok reads these files at

std::optional<exports::VcdSlot> port_b_lines(const exports::VcdVariable& v) {
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (v.name == "PB" + std::to_string(pin)) {
            return exports::VcdSlot{0, pin};
        }
    }
    return v.name == "PA2" ? std::optional<exports::VcdSlot>(exports::VcdSlot{1, 2}) : std::nullopt;
}

exports::VcdTraces write_and_read(const exports::VcdCut& cut) {
    std::stringstream file;
    exports::write_vcd(file, played::the_show().run.trace, cut, played::the_show().run.show_clock_zero);
    return exports::read_vcd(file, port_b_lines, 2);
}

// (time, levels) at each change of the levels: what a file can keep.
std::vector<std::pair<Time, std::uint16_t>> level_changes(const sim::PortTrace& port, Time from, Time to,
                                                          std::uint16_t mask) {
    std::vector<std::pair<Time, std::uint16_t>> changes;
    for (const sim::PinSample& s : port) {
        const auto levels = static_cast<std::uint16_t>(s.levels & mask);
        const Time t = std::max(s.time, from);
        if (t >= to) {
            break;
        }
        if (!changes.empty() && changes.back().first == t) {
            changes.back().second = levels;
        } else if (changes.empty() || changes.back().second != levels) {
            changes.emplace_back(t, levels);
        }
    }
    return changes;
}

struct WindowCase {
    const char* what;
    Time from;
    Time to;
    played::FrameRange expected;
};

TEST(VcdWindow, HoldsTheFramesThatStartInItCutInLatchGaps) {
    const std::vector<decode::Frame>& frames = played::frames();
    const show::ShowRun& show = played::the_show();
    const std::size_t heart = played::first_heart().first;
    const std::size_t blue = played::frames_starting(played::cue(19), played::cue(20)).first;
    const Time reset = 50 * sim::UNITS_PER_US;
    const std::vector<WindowCase> cases = {
        {"ends inside the data of frames",
         frames[heart + 3].start + 100,
         frames[heart + 9].start + 100,
         {heart + 4, heart + 10}},
        {"ends on the first edges of frames", frames[heart + 2].start, frames[heart + 5].start, {heart + 2, heart + 5}},
        {"starts while a frame latches",
         frames[heart].end + reset / 2,
         frames[heart + 2].end + reset / 2,
         {heart + 1, heart + 3}},
        {"ends in long pauses",
         played::cue(19) - 5 * sim::UNITS_PER_MS,
         played::cue(19) + 5 * sim::UNITS_PER_MS,
         {blue, blue + 1}},
        {"holds no frame",
         played::cue(19) + 10 * sim::UNITS_PER_MS,
         played::cue(19) + 20 * sim::UNITS_PER_MS,
         {blue + 1, blue + 1}},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.what);
        const exports::VcdCut cut = exports::cut_in_latch_gaps(frames, decode::WS2812, c.from, c.to, show.run.end_time);
        const exports::VcdTraces file = write_and_read(cut);
        const sim::PortTrace& lines = file.ports[0];

        EXPECT_EQ(file.first, 0U);
        EXPECT_EQ(file.last, cut.to - cut.from);
        EXPECT_EQ(file.header.timezero, exports::to_picoseconds(static_cast<std::int64_t>(cut.from) -
                                                                static_cast<std::int64_t>(show.run.show_clock_zero)));
        EXPECT_EQ(lines.front().levels, 0) << "every line is low at the start";
        EXPECT_EQ(lines.back().levels, 0) << "every line is low at the end";
        if (lines.size() > 1) {
            EXPECT_GE(lines[1].time, SIGROK_SAMPLE) << "a sample of low before the first edge";
            EXPECT_GE(file.last - lines.back().time, reset + SIGROK_SAMPLE) << "the last frame latches in the file";
        }

        const decode::Decoding decoded = decode::decode_ws2812(lines, decode::WS2812, file.last);
        EXPECT_TRUE(decoded.violations.empty());
        EXPECT_EQ(decoded.unlatched_bits, 0U);
        ASSERT_EQ(decoded.frames.size(), c.expected.size());
        for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
            const decode::Frame& original = frames[c.expected.first + i];
            EXPECT_EQ(decoded.frames[i].start + cut.from, original.start);
            EXPECT_EQ(decoded.frames[i].end + cut.from, original.end);
            EXPECT_EQ(decoded.frames[i].leds, original.leds) << "frame " << original.index;
        }
    }
}

TEST(VcdWindow, WholeRunKeepsEveryEdgeOfTheLedLinesAndTheConsole) {
    const show::ShowRun& show = played::the_show();
    const exports::VcdCut cut =
        exports::cut_in_latch_gaps(played::frames(), decode::WS2812, 0, show.run.end_time, show.run.end_time);
    EXPECT_EQ(cut.from, 0U);
    EXPECT_EQ(cut.to, show.run.end_time);

    const std::filesystem::path path = played::scratch("whole.vcd");
    {
        std::ofstream out(path);
        exports::write_vcd(out, show.run.trace, cut, show.run.show_clock_zero);
    }
    std::ifstream in(path);
    const exports::VcdTraces file = exports::read_vcd(in, port_b_lines, 2);
    EXPECT_EQ(file.last, show.run.end_time);
    EXPECT_EQ(level_changes(file.ports[0], 0, sim::NEVER, 0xFFFF),
              level_changes(show.run.trace.ports[sim::PORT_B], 0, sim::NEVER, 0xFFFF));
    EXPECT_EQ(level_changes(file.ports[1], 0, sim::NEVER, 1U << 2),
              level_changes(show.run.trace.ports[sim::PORT_A], 0, sim::NEVER, 1U << 2));
}

TEST(VcdWindow, InternalWiresKeepTheirLevelAtTheCutsStartAndTheirEdgesInside) {
    const show::ShowRun& show = played::the_show();
    const exports::VcdCut cut{1000, 2000};
    // Active across the start, then a run inside, one on the end, one after;
    // the second wire rises on the start itself.
    const std::vector<exports::VcdWire> internal{{"TIM2_active", {900, 1100, 1500, 1600, 2000, 2100, 2500, 2600}, {}},
                                                 {"SysTick_active", {1000, 1700}, {}}};
    std::stringstream file;
    exports::write_vcd(file, show.run.trace, cut, show.run.show_clock_zero, internal);
    const exports::VcdTraces read = exports::read_vcd(
        file,
        [](const exports::VcdVariable& v) {
            return v.name == "TIM2_active"      ? std::optional<exports::VcdSlot>(exports::VcdSlot{0, 0})
                   : v.name == "SysTick_active" ? std::optional<exports::VcdSlot>(exports::VcdSlot{0, 1})
                                                : std::nullopt;
        },
        1);
    const std::vector<std::pair<Time, std::uint16_t>> expected{{0, 3}, {100, 2}, {500, 3}, {600, 2}, {700, 0}};
    EXPECT_EQ(level_changes(read.ports[0], 0, sim::NEVER, 3), expected);
    EXPECT_EQ(read.last, 1000U);

    std::stringstream too_many;
    EXPECT_THROW(exports::write_vcd(too_many, show.run.trace, cut, show.run.show_clock_zero,
                                    std::vector<exports::VcdWire>(exports::VCD_INTERNAL_WIRES + 1)),
                 std::invalid_argument);
}

namespace {

// (timestamp, value) of each change of one wire in a file's body.
std::vector<std::pair<std::int64_t, char>> wire_changes(const std::string& vcd, char id) {
    std::vector<std::pair<std::int64_t, char>> changes;
    std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
    std::int64_t at = -1;
    for (std::string row; std::getline(in, row);) {
        if (!row.empty() && row[0] == '#') {
            at = std::stoll(row.substr(1));
        } else if (row.size() == 2 && row[1] == id) {
            changes.emplace_back(at, row[0]);
        }
    }
    return changes;
}

}  // namespace

TEST(VcdWindow, PulsesAreOneStepHighAtTheirInstantsInsideTheCut) {
    const show::ShowRun& show = played::the_show();
    const exports::VcdCut cut{1000, 2000};
    // R pulses before the cut, on its start, inside and on its end; S is
    // held for a while, then falls where it pulses again.
    const std::vector<exports::VcdWire> internal{{"TIM2_update", {}, {999, 1000, 1500, 2000}},
                                                 {"DMA1_CH2_request", {1200, 1300}, {1300}}};
    std::stringstream file;
    exports::write_vcd(file, show.run.trace, cut, show.run.show_clock_zero, internal);
    const std::string text = file.str();
    const std::int64_t at_500 = exports::to_picoseconds(500);
    const std::vector<std::pair<std::int64_t, char>> update{{0, '1'}, {1, '0'}, {at_500, '1'}, {at_500 + 1, '0'}};
    EXPECT_EQ(wire_changes(text, 'R'), update);
    const std::int64_t at_300 = exports::to_picoseconds(300);
    const std::vector<std::pair<std::int64_t, char>> request{
        {0, '0'}, {exports::to_picoseconds(200), '1'}, {at_300 + 1, '0'}};
    EXPECT_EQ(wire_changes(text, 'S'), request);
    // Timestamps only rise, and the file still reads.
    std::istringstream rows(text.substr(text.find("$enddefinitions")));
    std::int64_t last = -1;
    for (std::string row; std::getline(rows, row);) {
        if (!row.empty() && row[0] == '#') {
            EXPECT_GT(std::stoll(row.substr(1)), last) << row;
            last = std::stoll(row.substr(1));
        }
    }
    std::istringstream again(text);
    EXPECT_NO_THROW(exports::read_vcd(again, port_b_lines, 2));
}

TEST(VcdReader, ReadsWhatLogicAnalysersWrite) {
    // As sigrok writes them: several values on a line; plus what other
    // writers put in: $dumpvars, x and z, vectors, a $comment in the body.
    std::istringstream file(
        "$date today $end\n$version libsigrok 0.5.2 $end\n"
        "$comment\n  Acquisition with 3/3 channels at 1 MHz\n$end\n"
        "$timescale 1 us $end\n$scope module libsigrok $end\n"
        "$var wire 1 ! D0 $end\n$var wire 1 \" D1 $end\n$var wire 4 # bus $end\n$var wire 1 $ D2 $end\n"
        "$upscope $end\n$enddefinitions $end\n"
        "#0 $dumpvars 0! 1\" b0000 # z$ $end\n"
        "#3 1! x\"\n$comment a note $end\n#3 1$\n#5 0! b1010 #\n#7\n");
    const exports::VcdTraces traces = exports::read_vcd(
        file,
        [](const exports::VcdVariable& v) -> std::optional<exports::VcdSlot> {
            if (v.name == "D0") {
                return exports::VcdSlot{0, 4};
            }
            if (v.name == "D2") {
                return exports::VcdSlot{0, 9};
            }
            return std::nullopt;
        },
        1);
    ASSERT_EQ(traces.header.variables.size(), 2U) << "the wires assigned a line";
    EXPECT_EQ(traces.header.femtoseconds_per_step, 1'000'000'000);
    EXPECT_EQ(traces.last, 7 * sim::UNITS_PER_US);
    const std::uint16_t driven = (1U << 4) | (1U << 9);
    const sim::PortTrace expected = {{0, 0, driven},
                                     {3 * sim::UNITS_PER_US, (1U << 4) | (1U << 9), driven},
                                     {5 * sim::UNITS_PER_US, 1U << 9, driven}};
    ASSERT_EQ(traces.ports[0].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(traces.ports[0][i].time, expected[i].time) << i;
        EXPECT_EQ(traces.ports[0][i].levels, expected[i].levels) << i;
        EXPECT_EQ(traces.ports[0][i].driven, expected[i].driven) << i;
    }
}

TEST(VcdReader, NamesTheLineOfWhatItCannotRead) {
    const std::string header = "$timescale 1ps $end\n$var wire 1 ! PB0 $end\n$enddefinitions $end\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$var wire 1 ! PB0 $end\n$enddefinitions $end\n#0 0!\n", "no $timescale"},
        {"$timescale 3 ns $end\n$enddefinitions $end\n", "timescale \"3ns\""},
        {header + "#10 1!\n#5 0!\n", "line 5: timestamp \"#5\""},
        {header + "#10 1!\nhello\n", "line 5: cannot read \"hello\""},
        {"$timescale 1ps $end\n$var wire 1 $end\n", "a $var needs"},
        {"$timescale 1ps $end\n$comment never closed\n", "\"$comment\" has no $end"},
        // Quoted escaped and cut short: no terminal's escape reaches the screen.
        {header + "#1 \x1b]0;title\x07\n", "cannot read \"\\x1b]0;title\\x07\"\n"},
        {header + "#1 " + std::string(100, 'q') + "\n", "cannot read \"" + std::string(exports::QUOTED_LENGTH, 'q') + "\"..."},
    };
    for (const auto& [text, message] : cases) {
        std::istringstream file(text);
        try {
            exports::read_vcd(file, port_b_lines, 2);
            ADD_FAILURE() << "read without complaint: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE((std::string(e.what()) + "\n").find(message), std::string::npos) << e.what();
        }
    }
}

// A header of any number of declarations is read without keeping them:
// only the wires assigned a line are held.
TEST(VcdReader, KeepsOnlyTheWiresItAssigns) {
    std::string text = "$timescale 1 us $end\n";
    for (int i = 0; i < 100000; ++i) {
        text += "$var wire 1 w" + std::to_string(i) + " D" + std::to_string(i) + " $end\n";
    }
    text += "$var wire 1 ! PB3 $end\n$enddefinitions $end\n#0 0!\n#1 1!\n";
    std::istringstream file(text);
    exports::VcdReader reader(file, port_b_lines, 2);
    ASSERT_EQ(reader.header().variables.size(), 1U);
    EXPECT_EQ(reader.header().variables[0].name, "PB3");
    EXPECT_EQ(reader.driven()[0], 1U << 3);
}

}  // namespace

namespace {

// Two names for one identifier are legal VCD (an alias): both lines follow it.
TEST(VcdReader, AWireUnderTwoNamesDrivesBothLines) {
    std::istringstream file(
        "$timescale 1 us $end\n$var wire 1 ! PB0 $end\n$var wire 1 ! PB1 $end\n$enddefinitions $end\n"
        "#0 0!\n#1 1!\n#2 0!\n#3\n");
    const exports::VcdTraces traces = exports::read_vcd(file, port_b_lines, 2);
    const std::vector<std::pair<Time, std::uint16_t>> expected = {{0, 0}, {sim::UNITS_PER_US, 3}, {2 * sim::UNITS_PER_US, 0}};
    EXPECT_EQ(level_changes(traces.ports[0], 0, sim::NEVER, 0xFFFF), expected);
    EXPECT_EQ(traces.ports[0].front().driven, 3U);
}

}  // namespace
