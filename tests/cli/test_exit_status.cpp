// The tools as a user runs them, with the files a user really has: every
// bad input is refused in one line with status 2, a run's problem is 1, the
// show as expected 0.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>

#include <fmt/format.h>

namespace {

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

// Every image the loader has been given that broke it once: one line and 2.
TEST(BadInput, BrokenImagesAreRefusedBeforeAnyRun) {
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
        ASSERT_EQ(says.count(name), 1U) << "what should " << name << " say?";
        check(Case{LEDSHOW_EMU, "regressions/elf/" + name, 2, says.at(name)});
        ++seen;
    }
    EXPECT_EQ(seen, says.size());
}

// Every capture that broke the reader or the decoder once.
TEST(BadInput, CapturesItCannotUseAreRefusedInOneLine) {
    check({
        {LEDSHOW_CHECK, "regressions/capture/huge-timestamps.vcd", 2, "more than a day after #0"},
        {LEDSHOW_CHECK, "regressions/capture/timescale-100s-past-a-day.vcd", 2, "more than a day after #0"},
        {LEDSHOW_CHECK, "regressions/capture/comment-after-long-word.vcd", 2, "$comment has no $end"},
        {LEDSHOW_CHECK, "regressions/capture/header-only.vcd", 2, "no samples: it ends after its header"},
        {LEDSHOW_CHECK, "regressions/capture/timescale-100s.vcd", 1, "does not match"},
        {LEDSHOW_CHECK, "regressions/capture/aliased-id.vcd", 1, "2 lines (PB0 PB1)"},
        {LEDSHOW_CHECK, "corpus/capture/heart-frame-4-lines.vcd", 0, "matches the expected show"},
        // The chip image takes longer to draw the next heart than the PC build,
        // which draws in no time, takes to send one: against the image's own
        // time, the PC build's frames come too soon.
        {LEDSHOW_CHECK, "corpus/capture/heart-frame-4-lines.vcd --image " + IMAGE, 1, "Frames off their time"},
    });
}

TEST(ExitStatus, ARunWithAProblemExitsOneAndSaysWhy) {
    check({
        {LEDSHOW_SIM, "--until 12900", 0, "Result: the show as expected"},
        {LEDSHOW_EMU, IMAGE + " --until 12900", 0, "Result: the show as expected"},
        {LEDSHOW_SIM, "--until 12900 --fault hse-dead", 1, "the show never began: the run ended in Error_Handler"},
        {LEDSHOW_SIM, "--until 12900 --fault dma-error-data", 1, "an injected fault, dma-error-data"},
        {LEDSHOW_EMU, IMAGE + " --until 12900 --fault dma-error-data", 1, "WS2812 timing violations"},
        // What the fault is meant to cause passes when it is the point.
        {LEDSHOW_SIM, "--until 12900 --fault hse-dead --expect-fault", 0, "Result: the show as expected"},
        {LEDSHOW_EMU, IMAGE + " --until 12900 --fault dma-error-low --expect-fault", 0, "the show as expected"},
    });
}

}  // namespace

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
