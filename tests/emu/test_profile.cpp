// The image's profile: each function's cycles as the hand-counted sequences
// of the timing tests give them, the show's profile read by callgrind's own
// tool and adding up to the report's busy cycles, and the coverage of the
// lines that only a fault reaches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "emu/cortex_m3.hpp"
#include "emu/profile.hpp"
#include "global.hpp"
#include "sim/run.hpp"

namespace {

constexpr std::uint32_t CODE = 0x08008000;  // erased flash, far above the image
constexpr std::uint32_t FLASH_ACR = 0x40022000;
constexpr std::uint32_t LATENCY_2_PREFETCH = 0x12;

// BL from `at` to `target` (T1), as two halfwords.
std::array<std::uint16_t, 2> bl(std::uint32_t at, std::uint32_t target) {
    const auto offset = static_cast<std::int32_t>(target - (at + 4));
    const auto u = static_cast<std::uint32_t>(offset);
    const std::uint32_t s = (u >> 24) & 1U;
    const std::uint32_t j1 = ((~(u >> 23)) ^ s) & 1U;
    const std::uint32_t j2 = ((~(u >> 22)) ^ s) & 1U;
    return {static_cast<std::uint16_t>(0xF000U | (s << 10) | ((u >> 12) & 0x3FFU)),
            static_cast<std::uint16_t>(0xD000U | (j1 << 13) | (j2 << 11) | ((u >> 1) & 0x7FFU))};
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Standard output of a shell command, and its status.
std::pair<std::string, int> shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::array<char, 4096> buffer{};
    while (pipe != nullptr && std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        out += buffer.data();
    }
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return {out, WEXITSTATUS(status)};
}

// The number that ends just before `marker` (digits and commas), or none.
std::optional<std::uint64_t> number_before(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t start = at;
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) != 0 || text[start - 1] == ',')) {
        --start;
    }
    std::string digits;
    for (std::size_t i = start; i < at; ++i) {
        if (text[i] != ',') {
            digits += text[i];
        }
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    return std::stoull(digits);
}

}  // namespace

TEST(Profile, EachFunctionGetsTheCyclesCountedByHand) {
    // A caller at CODE + 0x40 calls the ten-pass loop at CODE and then the
    // branch taken at CODE + 0x20, each the timing tests' own sequence.
    constexpr std::uint32_t LOOP = CODE, BRANCH = CODE + 0x20, CALLER = CODE + 0x40;
    const std::vector<std::uint16_t> loop = {0x200A, 0x3801, 0xD1FD, 0x4770};
    const std::vector<std::uint16_t> branch = {0x2800, 0xD000, 0x2007, 0x4770};
    const auto call_loop = bl(CALLER + 2, LOOP), call_branch = bl(CALLER + 8, BRANCH);
    // push {lr}; bl loop; movs r0, #0; bl branch; pop {pc}
    const std::vector<std::uint16_t> caller = {0xB500, call_loop[0], call_loop[1], 0x2000,
                                               call_branch[0], call_branch[1], 0xBD00};
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    const sim::RunResult run = sim::run_board(options, [&](sim::Board& board) {
        emu::CortexM3 core(image, board);
        emu::Profile profile(core, LEDSHOW_IMAGE, {});
        board.bus.write(FLASH_ACR, 4, LATENCY_2_PREFETCH);
        core.write_memory(LOOP, loop.data(), loop.size() * 2);
        core.write_memory(BRANCH, branch.data(), branch.size() * 2);
        core.write_memory(CALLER, caller.data(), caller.size() * 2);
        const std::uint64_t before = core.cycles();
        core.call_at(CALLER);
        const auto costs = profile.by_function();
        for (const auto& [name, cost] : costs) {
            sim::report(name, static_cast<std::int64_t>(cost.cycles_milli / 1000));
            sim::report(name + " instructions", static_cast<std::int64_t>(cost.instructions));
        }
        sim::report("functions", static_cast<std::int64_t>(costs.size()));
        sim::report("cycles", static_cast<std::int64_t>(core.cycles() - before));
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone);
    EXPECT_EQ(run.value("functions"), 3);
    // The timing tests' 58 and 7, each with the call's refill into its
    // first block: P 2 + 2 wait states.
    EXPECT_EQ(run.value("0x08008000"), 58 + 4);
    EXPECT_EQ(run.value("0x08008000 instructions"), 22);
    EXPECT_EQ(run.value("0x08008020"), 7 + 4);
    EXPECT_EQ(run.value("0x08008020 instructions"), 3);
    // push 1+1; bl 1; after each return, P 2 + 2 wait states; movs and bl
    // 3, not 1 + 1: their 6 bytes come from the flash at 8 bytes per 3
    // cycles (the first block's 6 bytes also take 3, as push and bl do);
    // pop {pc} 1+1 (the return's refill is never fetched).
    EXPECT_EQ(run.value("0x08008040"), 2 + 1 + 4 + 3 + 4 + 2);
    EXPECT_EQ(run.value("0x08008040 instructions"), 5);
    EXPECT_EQ(run.value("cycles"), 62 + 11 + 16);
}

namespace {

struct Played {
    std::string report;
    std::string dir;
    // Its folder goes with it: each test process plays into a folder of its
    // own. Kept apart from `dir`, which a caller may move from.
    Played(std::string r, std::string d) : report(std::move(r)), dir(d), folder(std::move(d)) {}
    Played(const Played&) = delete;
    Played& operator=(const Played&) = delete;
    ~Played() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

private:
    std::filesystem::path folder;
};

// A folder of this process's own: the tests of both LED parts run at once
// and must not write each other's files.
std::string scratch_folder(const std::string& name) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The image played by ledshow-emu with its profile and coverage, in a
// folder of its own.
Played play(const std::string& name, const std::string& arguments) {
    const std::string dir = scratch_folder("ledshow-profile-" + name);
    const auto [report, status] =
        shell(std::string(LEDSHOW_EMU) + " " + LEDSHOW_IMAGE + " " + arguments + " --profile " + dir +
              "/profile.callgrind --profile-folded " + dir + "/profile.folded --coverage " + dir + "/coverage.info --trace " +
              dir + "/trace.json");
    EXPECT_EQ(status, 0) << report;
    return {report, dir};
}

// An lcov tracefile's count for a line of the file whose path ends in `file`.
std::optional<std::uint64_t> line_count(const std::string& tracefile, const std::string& file, unsigned line) {
    std::istringstream in(tracefile);
    std::string row;
    bool in_file = false;
    while (std::getline(in, row)) {
        if (row.rfind("SF:", 0) == 0) {
            in_file = row.size() >= file.size() && row.compare(row.size() - file.size(), file.size(), file) == 0;
        } else if (in_file && row.rfind("DA:" + std::to_string(line) + ",", 0) == 0) {
            return std::stoull(row.substr(row.find(',') + 1));
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> function_count(const std::string& tracefile, const std::string& raw_name) {
    std::istringstream in(tracefile);
    for (std::string row; std::getline(in, row);) {
        const std::size_t comma = row.find(',');
        if (row.rfind("FNDA:", 0) == 0 && comma != std::string::npos && row.substr(comma + 1) == raw_name) {
            return std::stoull(row.substr(5, comma - 5));
        }
    }
    return std::nullopt;
}

// The path a tracefile gives for the file whose path ends in `file`.
std::string source_path(const std::string& tracefile, const std::string& file) {
    std::istringstream in(tracefile);
    for (std::string row; std::getline(in, row);) {
        if (row.rfind("SF:", 0) == 0 && row.size() >= file.size() &&
            row.compare(row.size() - file.size(), file.size(), file) == 0) {
            return row.substr(3);
        }
    }
    return {};
}

}  // namespace

// The report's figures of a row "  NAME  A to B cycles, C on average over N".
struct Figures {
    std::uint64_t min = 0, max = 0, count = 0;
    double mean = 0;
};
Figures figures(const std::string& report, const std::string& name) {
    Figures f;
    const std::size_t at = report.find(name);
    if (at != std::string::npos) {
        std::istringstream row(report.substr(at + name.size(), report.find('\n', at) - at - name.size()));
        std::string to, cycles, on, average, over;
        row >> f.min >> to >> f.max >> cycles >> f.mean >> on >> average >> over >> f.count;
    }
    return f;
}

TEST(Profile, TheShowsProfileReadsInCallgrindsToolAndAddsUpToTheBusyCycles) {
    const Played show = play("show", "");
    const std::uint64_t busy = number_before(show.report, " busy core cycles").value_or(0);
    ASSERT_GT(busy, 0U) << show.report;

    const auto [annotated, status] = shell("callgrind_annotate " + show.dir + "/profile.callgrind");
    ASSERT_EQ(status, 0) << annotated;
    // The first column's total: "53,439,077 (100.0%) 28,621,637 (100.0%)  PROGRAM TOTALS".
    const std::size_t totals = annotated.find("PROGRAM TOTALS");
    ASSERT_NE(totals, std::string::npos) << annotated;
    const std::size_t totals_row = annotated.rfind('\n', totals) + 1;
    EXPECT_EQ(number_before(annotated.substr(totals_row, totals - totals_row), " (100.0%)"), busy) << annotated;
    EXPECT_NE(annotated.find("Src/ws2812.cpp:TIM2_IRQHandler"), std::string::npos) << annotated;

    // The folded stacks hold every cycle too, the handler's without a caller.
    std::istringstream folded(read_file(show.dir + "/profile.folded"));
    std::uint64_t folded_total = 0;
    bool handler_root = false;
    for (std::string row; std::getline(folded, row);) {
        folded_total += std::stoull(row.substr(row.rfind(' ') + 1));
        handler_root = handler_root || row.rfind("TIM2_IRQHandler ", 0) == 0;
    }
    EXPECT_EQ(folded_total, busy);
    EXPECT_TRUE(handler_root);

    // The trace's latch handler runs are the report's, in number and length
    // (a cycle is one board unit at 72 MHz, 1/72 us).
    const nlohmann::json trace = nlohmann::json::parse(read_file(show.dir + "/trace.json"));
    int tim2 = -1;
    for (const auto& e : trace["traceEvents"]) {
        if (e["ph"] == "M" && e["name"] == "thread_name" &&
            e["args"]["name"].get<std::string>().rfind("TIM2_IRQHandler", 0) == 0) {
            tim2 = e["tid"].get<int>();
        }
    }
    Figures spans;
    spans.min = ~0ULL;
    double sum = 0;
    for (const auto& e : trace["traceEvents"]) {
        if (e["ph"] == "X" && e["tid"] == tim2) {
            const auto cycles = static_cast<std::uint64_t>(std::llround(e["dur"].get<double>() * 72));
            spans.min = std::min(spans.min, cycles);
            spans.max = std::max(spans.max, cycles);
            sum += static_cast<double>(cycles);
            ++spans.count;
        }
    }
    const Figures reported = figures(show.report, "TIM2 handler:");
    ASSERT_GT(reported.count, 0U) << show.report;
    EXPECT_EQ(spans.count, reported.count);
    EXPECT_EQ(spans.min, reported.min);
    EXPECT_EQ(spans.max, reported.max);
    EXPECT_NEAR(sum / static_cast<double>(spans.count), reported.mean, 0.05);
    EXPECT_NE(show.report.find("TIM2_IRQHandler (IRQ 28)"), std::string::npos) << show.report;

    const auto [html, rendered] = shell("genhtml --demangle-cpp -q -o " + show.dir + "/html " + show.dir +
                                        "/coverage.info 2>&1");
    EXPECT_EQ(rendered, 0) << html;
    EXPECT_TRUE(std::filesystem::exists(show.dir + "/html/index.html"));
}

TEST(Profile, ErrorPathsAreCoveredOnlyUnderTheFaultsThatReachThem) {
    const std::string show = read_file(play("covered", "--until 13000").dir + "/coverage.info");
    const std::string dead = read_file(play("hse-dead", "--fault hse-dead --expect-fault --until 2000").dir +
                                       "/coverage.info");
    // The clock's set-up calls the error handler when the oscillator fails.
    std::ifstream source(source_path(show, "Src/clock_tree.cpp"));
    ASSERT_TRUE(source) << "no clock_tree.cpp in the tracefile";
    unsigned error_line = 0, line = 0;
    for (std::string text; error_line == 0 && std::getline(source, text);) {
        ++line;
        if (text.find("Error_Handler();") != std::string::npos) {
            error_line = line;
        }
    }
    ASSERT_NE(error_line, 0U);
    EXPECT_EQ(line_count(show, "Src/clock_tree.cpp", error_line), 0U);
    EXPECT_GT(line_count(dead, "Src/clock_tree.cpp", error_line).value_or(0), 0U);
    EXPECT_EQ(function_count(show, "_Z13Error_Handlerv"), 0U);
    EXPECT_GT(function_count(dead, "_Z13Error_Handlerv").value_or(0), 0U);
    // What both ran is covered in both.
    EXPECT_GT(function_count(show, "main").value_or(0), 0U);
    EXPECT_GT(function_count(dead, "main").value_or(0), 0U);
}

namespace {

// A VCD's body with only the pins: no wire but PB0..PB15 and PA2, and no
// timestamp at which only another wire changed (the file's last one is
// always kept).
std::string pins_only(const std::string& vcd) {
    std::istringstream in(vcd);
    std::vector<std::string> rows;
    std::string internal_ids;
    for (std::string row; std::getline(in, row);) {
        std::istringstream words(row);
        std::string var, wire, width, id, name;
        if (words >> var >> wire >> width >> id >> name && var == "$var" && name.rfind("PB", 0) != 0 &&
            name != "PA2") {
            internal_ids += id;
            continue;
        }
        if (row.size() == 2 && (row[0] == '0' || row[0] == '1') && internal_ids.find(row[1]) != std::string::npos) {
            continue;
        }
        if (!rows.empty() && !rows.back().empty() && rows.back()[0] == '#' && !row.empty() && row[0] == '#') {
            rows.pop_back();  // a timestamp with nothing left under it
        }
        rows.push_back(row);
    }
    std::string out;
    for (const std::string& row : rows) {
        out += row + "\n";
    }
    return out;
}

// Each wire's changes in a VCD's body, by name: (timestamp in ps, value).
std::map<std::string, std::vector<std::pair<std::int64_t, char>>> wire_changes(const std::string& vcd) {
    std::map<std::string, std::string> name_of;
    std::map<std::string, std::vector<std::pair<std::int64_t, char>>> changes;
    std::istringstream in(vcd);
    std::int64_t at = 0;
    for (std::string row; std::getline(in, row);) {
        std::istringstream words(row);
        std::string var, wire, width, id, name;
        if (words >> var >> wire >> width >> id >> name && var == "$var") {
            name_of[id] = name;
        } else if (!row.empty() && row[0] == '#') {
            at = std::stoll(row.substr(1));
        } else if (row.size() >= 2 && (row[0] == '0' || row[0] == '1') && name_of.count(row.substr(1)) != 0) {
            changes[name_of[row.substr(1)]].emplace_back(at, row[0]);
        }
    }
    return changes;
}

// The times a wire rises, and of those the ones where it falls one step
// later: a pulse, an event or a request served as it was made.
struct Rises {
    std::set<std::int64_t> all;
    std::set<std::int64_t> pulses;
};

Rises rises_of(const std::vector<std::pair<std::int64_t, char>>& changes) {
    Rises r;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].second == '1' && changes[i].first > 0) {
            r.all.insert(changes[i].first);
            if (i + 1 < changes.size() && changes[i + 1] == std::make_pair(changes[i].first + 1, '0')) {
                r.pulses.insert(changes[i].first);
            }
        }
    }
    return r;
}

}  // namespace

TEST(Profile, TheVcdsInternalWiresFollowTheHandlersTheTimersEventsAndTheDmaRequestsAndAddNothingElse) {
    const std::string dir = scratch_folder("ledshow-vcd-internal");
    const std::string run = std::string(LEDSHOW_EMU) + " " + LEDSHOW_IMAGE + " --until 14000 --vcd " + dir;
    const auto [report, status] = shell(run + "/internal.vcd --vcd-internal");
    ASSERT_EQ(status, 0) << report;
    const auto [plain_report, plain_status] = shell(run + "/plain.vcd");
    ASSERT_EQ(plain_status, 0) << plain_report;
    const std::string internal = read_file(dir + "/internal.vcd");
    const std::string plain = read_file(dir + "/plain.vcd");

    // One rise of TIM2's wire for each run of the latch handler the report counts.
    std::istringstream in(internal);
    std::string tim2_id;
    std::uint64_t rises = 0;
    bool systick = false;
    for (std::string row; std::getline(in, row);) {
        std::istringstream words(row);
        std::string var, wire, width, id, name;
        if (words >> var >> wire >> width >> id >> name && var == "$var") {
            tim2_id = name == "TIM2_active" ? id : tim2_id;
            systick = systick || name == "SysTick_active";
        }
        rises += static_cast<std::uint64_t>(!tim2_id.empty() && row == "1" + tim2_id);
    }
    ASSERT_FALSE(tim2_id.empty()) << internal.substr(0, 2000);
    EXPECT_TRUE(systick);
    const Figures reported = figures(report, "TIM2 handler:");
    ASSERT_GT(reported.count, 0U) << report;
    EXPECT_EQ(rises, reported.count);

    // Without the flag, the file is the pins alone, as it always was.
    EXPECT_EQ(plain.find("_active"), std::string::npos);
    EXPECT_EQ(pins_only(internal), plain);

    // A window cuts the internal wires where it cuts the pins.
    const auto [windowed, windowed_status] = shell(run + "/window.vcd --vcd-internal --window 13205:13230");
    ASSERT_EQ(windowed_status, 0) << windowed;
    const auto [plain_windowed, plain_windowed_status] = shell(run + "/plain-window.vcd --window 13205:13230");
    ASSERT_EQ(plain_windowed_status, 0) << plain_windowed;
    const std::string cut = read_file(dir + "/window.vcd");
    EXPECT_EQ(pins_only(cut), read_file(dir + "/plain-window.vcd"));
    EXPECT_NE(cut.find("TIM2_active"), std::string::npos);

    // TIM2's events and the DMA's requests in the window's frames, against
    // the pins: each bit slot starts at an update, whose request the high
    // stream (channel 2) serves at once, raising every strip's line; the
    // data (channel 5, CC1) and low (channel 7, CC2) streams serve one
    // request each per slot too.
    const auto changes = wire_changes(cut);
    const Rises slots = rises_of(changes.at("PB0"));
    const std::size_t frames = slots.all.size() / FRAME_SLOTS;
    ASSERT_GT(frames, 0U);
    EXPECT_EQ(slots.all.size(), frames * FRAME_SLOTS) << "the window holds whole frames";
    const Rises updates = rises_of(changes.at("TIM2_update"));
    EXPECT_EQ(updates.all, updates.pulses) << "an event is a pulse";
    EXPECT_EQ(rises_of(changes.at("TIM2_CC1")).all, rises_of(changes.at("TIM2_CC1")).pulses);
    EXPECT_EQ(rises_of(changes.at("DMA1_CH2_request")).pulses, slots.all);
    for (const char* stream : {"DMA1_CH2_request", "DMA1_CH5_request", "DMA1_CH7_request"}) {
        // Done with its count, the channel still hears the timer until the
        // frame's end clears the DMA enables: one request a frame held,
        // then withdrawn.
        const Rises requests = rises_of(changes.at(stream));
        EXPECT_EQ(requests.pulses.size(), slots.all.size()) << stream << ": one transfer a slot";
        EXPECT_EQ(requests.all.size(), slots.all.size() + frames) << stream;
    }
    // The counter runs from each frame's start until the latch handler stops
    // it, with an update every bit period: the wire has each of them, the
    // slots' and the latch's, and no other.
    constexpr std::int64_t PERIOD_PS = 1'250'000;
    std::size_t runs = 0;
    std::int64_t previous = -PERIOD_PS * 1000;
    for (const std::int64_t at : updates.all) {
        const std::int64_t gap = at - previous;
        if (gap > 2 * PERIOD_PS) {
            ++runs;
            EXPECT_NE(slots.all.count(at), 0U) << "a run of the counter starts with a frame's first slot";
        } else {
            EXPECT_LE(std::abs(gap - PERIOD_PS), 1) << at;  // rounded to whole ps
        }
        previous = at;
    }
    EXPECT_EQ(runs, frames);
    // Past the slots, each run of the latch handler but a frame's first
    // (which the stream's flag calls) answers an update of its own.
    const std::size_t latch_runs = rises_of(changes.at("TIM2_active")).all.size();
    EXPECT_GE(updates.all.size() - slots.all.size(), latch_runs - frames);
    const auto [sigrok, sigrok_status] = shell("sigrok-cli -i " + dir + "/window.vcd -I vcd:downsample=41667 -O null 2>&1");
    EXPECT_EQ(sigrok_status, 0) << sigrok;
    std::filesystem::remove_all(dir);
}
