// The tools as a user runs them, with the files a user really has: every
// bad input is refused in one line with status 2, a run's problem is 1, the
// show as expected 0.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <initializer_list>
#include <map>
#include <string>

#include <fmt/format.h>

namespace exit_status_tests {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and error together
};

Outcome run(const std::string& tool, const std::string& arguments) {
    const std::string command = fmt::format("cd '{}' && '{}' {} 2>&1", LEDSHOW_FUZZ_DIR, tool, arguments);
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return outcome;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        outcome.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

struct Case {
    const char* tool;
    std::string arguments;
    int status;
    std::string says;  // a part of the output
};

void check(const Case& c) {
    SCOPED_TRACE(fmt::format("{} {}", std::filesystem::path(c.tool).filename().string(), c.arguments));
    const Outcome outcome = run(c.tool, c.arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.output;
    EXPECT_NE(outcome.output.find(c.says), std::string::npos) << outcome.output;
    if (c.status == 2) {
        EXPECT_EQ(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 1) << "one line: " << outcome.output;
        EXPECT_LT(outcome.output.size(), 400U) << "a line a person reads";
        EXPECT_TRUE(std::none_of(outcome.output.begin(), outcome.output.end() - 1, [](char ch) {
            return static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7F;
        })) << "no raw bytes reach the terminal";
    }
}

void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        check(c);
    }
}

const std::string IMAGE = fmt::format("'{}'", LEDSHOW_IMAGE);

TEST(BadInput, NumbersThatAreNoTimesAreRefused) {
    check({
        {LEDSHOW_SIM, "--until nan", 2, "--until"},
        {LEDSHOW_SIM, "--until 1e30", 2, "--until"},
        {LEDSHOW_SIM, "--until -5", 2, "--until"},
        {LEDSHOW_SIM, "--until inf", 2, "--until"},
        {LEDSHOW_SIM, "--window 0:nan --vcd /dev/null", 2, "--window"},
        {LEDSHOW_SIM, "--window 0:1e400 --vcd /dev/null", 2, "--window"},
        {LEDSHOW_EMU, IMAGE + " --cpi nan", 2, "--cpi"},
        {LEDSHOW_EMU, IMAGE + " --until 1e30", 2, "--until"},
    });
}

TEST(BadInput, UsageErrorsAreOneLineAndHelpTellsTheStatuses) {
    check({
        {LEDSHOW_SIM, "--no-such-option", 2, "ledshow-sim: "},
        {LEDSHOW_SIM, "--fault no-such-fault", 2, "--fault"},
        {LEDSHOW_SIM, "--expect-fault", 2, "--fault"},
        {LEDSHOW_EMU, "", 2, "image"},
        {LEDSHOW_EMU, "no-such-image.elf", 2, "no-such-image.elf"},
        {LEDSHOW_EMU, IMAGE + " --until 100 --trace /no-such-folder/trace.json", 2,
         "cannot write /no-such-folder/trace.json"},
        {LEDSHOW_EMU, IMAGE + " --vcd-internal", 2, "--vcd-internal requires --vcd"},
        {LEDSHOW_CHECK, "no-such-capture.vcd", 2, "no-such-capture.vcd"},
        {LEDSHOW_CHECK, "corpus/capture/heart-frame-4-lines.vcd --line D0", 2, "--line"},
        {LEDSHOW_SIM, "--help", 0, "Exit status: 0 the show as expected; 1 the run shows a problem"},
        {LEDSHOW_EMU, "--help", 0, "2 bad input or usage"},
        {LEDSHOW_CHECK, "--help", 0, "0 it matches the show, 1 it differs, 2 it cannot be read"},
        {LEDSHOW_SIM, "--version", 0, fmt::format("ledshow-sim {}", LEDSHOW_VERSION)},
        {LEDSHOW_EMU, "--version", 0, fmt::format("ledshow-emu {}", LEDSHOW_VERSION)},
        {LEDSHOW_CHECK, "--version", 0, fmt::format("ledshow-check {}", LEDSHOW_VERSION)},
    });
}

// Every image the loader or the emulator has been given that broke it once:
// one line and 2 before any run, or a run that ends in words.
TEST(BadInput, ImagesThatOnceBrokeAToolAreRefusedOrRunInWords) {
    // Runs: a symbol the debugger reads at the top of the address space.
    const std::map<std::string, std::string> runs = {
        {"life-clock-at-the-top.elf", "Result: the run shows a problem"},
    };
    const std::map<std::string, std::string> says = {
        {"empty.elf", "not a 32-bit ARM ELF file"},
        {"x86.elf", "not a 32-bit ARM ELF file"},
        {"truncated.elf", "does not fit the file"},
        {"section-name-missing.elf", "section 1 has no name"},
        {"segment-larger-than-file.elf", "does not fit the file"},
        {"symbol-entry-size.elf", "symbol table has entries of 1 bytes"},
        {"segment-outside-flash.elf", "outside the 64 KB of flash"},
    };
    std::size_t seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(std::filesystem::path(LEDSHOW_FUZZ_DIR) / "regressions/elf")) {
        const std::string name = file.path().filename().string();
        ASSERT_EQ(says.count(name) + runs.count(name), 1U) << "what should " << name << " say?";
        if (runs.count(name) == 1) {
            check(Case{LEDSHOW_EMU, "regressions/elf/" + name + " --until 1", 1, runs.at(name)});
        } else {
            check(Case{LEDSHOW_EMU, "regressions/elf/" + name, 2, says.at(name)});
        }
        ++seen;
    }
    EXPECT_EQ(seen, says.size() + runs.size());
}

// Every capture that broke the reader or the decoder once.
TEST(BadInput, CapturesItCannotUseAreRefusedInOneLine) {
    check({
        {LEDSHOW_CHECK, "regressions/capture/huge-timestamps.vcd", 2, "more than a day after #0"},
        {LEDSHOW_CHECK, "regressions/capture/timescale-100s-past-a-day.vcd", 2, "more than a day after #0"},
        {LEDSHOW_CHECK, "regressions/capture/comment-after-long-word.vcd", 2, "\"$comment\" has no $end"},
        {LEDSHOW_CHECK, "regressions/capture/header-only.vcd", 2, "no samples: it ends after its header"},
        // What a message quotes of the file is escaped and cut short.
        {LEDSHOW_CHECK, "regressions/capture/terminal-title-escape.vcd", 2, "cannot read \"\\x1b]0;pwned\\x07\""},
        {LEDSHOW_CHECK, "regressions/capture/long-binary-word.vcd", 2, "cannot read \"\\x80\\x81"},
        {LEDSHOW_CHECK, "regressions/capture/timescale-100s.vcd", 1, "does not match"},
        {LEDSHOW_CHECK, "regressions/capture/aliased-id.vcd", 1, "2 lines (PB0 PB1)"},
        {LEDSHOW_CHECK, "corpus/capture/heart-frame-4-lines.vcd", 0, "matches the expected show"},
        // The chip image takes longer to draw the next heart than the PC build,
        // which draws in no time, takes to send one: against the image's own
        // time, the PC build's frames come too soon.
        {LEDSHOW_CHECK, "corpus/capture/heart-frame-4-lines.vcd --image " + IMAGE, 1, "Frames off their time"},
    });
}

// The image with its reset vector moved to where no memory is: it faults
// on its first fetch.
std::string faulting_image() {
    std::ifstream in(LEDSHOW_IMAGE, std::ios::binary);
    std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto word = [&elf](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, elf.data() + at, sizeof value);
        return value;
    };
    const std::uint32_t program_headers = word(0x1C);
    std::uint16_t entry_size = 0, entries = 0;
    std::memcpy(&entry_size, elf.data() + 0x2A, 2);
    std::memcpy(&entries, elf.data() + 0x2C, 2);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t header = program_headers + i * entry_size;
        constexpr std::uint32_t LOAD = 1;
        if (word(header) == LOAD && word(header + 12) == 0x08000000) {
            const std::uint32_t nowhere = 0x1FFFF001;
            std::memcpy(elf.data() + word(header + 4) + 4, &nowhere, sizeof nowhere);
        }
    }
    const std::string path = ::testing::TempDir() + "ledshow-faulting.elf";
    std::ofstream(path, std::ios::binary) << elf;
    return path;
}

TEST(BadInput, TheCheckRefusesAnImageThatPlaysNoShow) {
    check(Case{LEDSHOW_CHECK, "corpus/capture/heart-frame-4-lines.vcd --image '" + faulting_image() + "'", 2,
               "plays no show: handler of exception 3"});
}

TEST(BadInput, AWindowIsRefusedWhereItCutsNothing) {
    check({
        {LEDSHOW_SIM, "--window 0:100", 2, "--window: cuts only the VCD and the GIF"},
        {LEDSHOW_SIM, "--until 12900 --window 50000:60000 --vcd /dev/null", 2,
         "ledshow-sim: the window 50000:60000 lies outside the run, which ended at 12900.000 ms"},
        {LEDSHOW_SIM, "--until 12900 --fault hse-dead --window 0:100 --gif /dev/null", 2,
         "ledshow-sim: the window 0:100 is on the show clock, which never started"},
    });
}

TEST(ExitStatus, ARunWithAProblemExitsOneAndSaysWhy) {
    check({
        {LEDSHOW_SIM, "--until 12900", 0, "Result: the show as expected"},
        {LEDSHOW_EMU, IMAGE + " --until 12900", 0, "Result: the show as expected"},
        {LEDSHOW_SIM, "--until 12900 --fault hse-dead", 1, "the show never began: the run ended in Error_Handler"},
        {LEDSHOW_SIM, "--until 12900 --fault hse-dead", 1, "100.022 ms after reset (the show clock never started)"},
        {LEDSHOW_SIM, "--until 12900 --fault dma-error-data", 1, "an injected fault, dma-error-data"},
        {LEDSHOW_EMU, IMAGE + " --until 12900 --fault dma-error-data", 1, "WS2812 timing violations"},
        // What the fault is meant to cause passes when it is the point.
        {LEDSHOW_SIM, "--until 12900 --fault hse-dead --expect-fault", 0, "Result: the show as expected"},
        {LEDSHOW_EMU, IMAGE + " --until 12900 --fault dma-error-low --expect-fault", 0, "the show as expected"},
    });
}


// An image that is not the show (no .stack section, no idle hint, no show's
// symbols) runs, and its report says what it saw, without show rows.
TEST(AnyImage, APlainImageRunsAndItsReportHasNoShowRows) {
    const Outcome outcome = run(LEDSHOW_EMU, fmt::format("'{}' --until 2000", LEDSHOW_PLAIN_IMAGE));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("console:           19 bytes on the line: \"0123456789012345678\""),
              std::string::npos)
        << outcome.output;
    EXPECT_NE(outcome.output.find("in plain_reset (horizon)"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("beat 1"), std::string::npos) << "no show rows: " << outcome.output;
    EXPECT_NE(outcome.output.find("Result: the image ran without a finding or a fault"), std::string::npos);
}

}  // namespace exit_status_tests
