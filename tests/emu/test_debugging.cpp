// gdb-multiarch debugging the chip image on the virtual board through
// ledshow-emu's GDB server, the way a firmware developer would; and the show
// after the debugger detaches, the same as a run without one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gdb_batch.hpp"

extern char** environ;

namespace {

// The show up to here is enough to reach the reveal's first step.
constexpr const char* UNTIL_MS = "34000";

std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

pid_t start(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Frame {
    long long start_ns = 0;
    std::string leds;
};

// The frames of a --frames file: when each starts, and its LEDs.
std::vector<Frame> frames_in(const std::string& path) {
    std::vector<Frame> frames;
    std::istringstream lines(contents(path));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find("\"start_ns\": ");
        const std::size_t leds = line.find("\"leds\"");
        if (start == std::string::npos || leds == std::string::npos) {
            continue;
        }
        frames.push_back({std::stoll(line.substr(start + 12)), line.substr(leds)});
    }
    return frames;
}

bool printed(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

TEST(Debugging, ASessionFromBreakpointToDetachLeavesTheShowAsItWas) {
    const std::string dir = ::testing::TempDir();
    const std::string debugged = dir + "debugged.jsonl", undisturbed = dir + "undisturbed.jsonl";
    const std::uint16_t port = free_port();
    // Both runs at one flat figure per instruction. A halt can make unicorn
    // split a block, which moves an interrupt by a few cycles; under the
    // Cortex-M3's own timings that is enough to move the DMA channels'
    // end-of-frame interrupts against each other, after which the firmware
    // leaves a gap of 1.1 ms instead of 0.14 ms between frames. That is the
    // firmware's to settle; this test holds the debugger to leaving the
    // show's time alone.
    const pid_t emulator = start({LEDSHOW_EMU, LEDSHOW_IMAGE, "--cpi", "1.25", "--until", UNTIL_MS, "--frames",
                                  debugged, "--gdb", std::to_string(port)});
    ASSERT_GT(emulator, 0);
    const std::string out = gdb_test::run_gdb(port, {
        "break WS2812_sendbuf", "continue",
        "print WS2812_TX", "info registers",
        "delete", "watch WS2812_TX", "continue",
        "delete", "monitor until 33785", "monitor time",
        "monitor reg TIM2", "stepi",
        "detach"}, LEDSHOW_IMAGE);
    SCOPED_TRACE(out);
    EXPECT_EQ(wait_for(emulator), 0);

    EXPECT_TRUE(printed(out, "Breakpoint 1, WS2812_sendbuf"));
    EXPECT_TRUE(printed(out, "$1 = 1 '\\001'")) << "ready for a frame";
    EXPECT_TRUE(printed(out, "\nprimask        0x"));
    EXPECT_TRUE(printed(out, "\nbasepri        0x"));
    // The flag falls as the frame starts.
    EXPECT_TRUE(printed(out, "Old value = 1 '\\001'\nNew value = 0 '\\000'"));
    // The show clock where it was asked to stop, and the firmware's own clock with it.
    EXPECT_TRUE(printed(out, "stopped: board time "));
    EXPECT_TRUE(printed(out, "show clock 33785.0"));
    EXPECT_TRUE(printed(out, "(lifeClock 33785 ms); cue index 21"));
    // TIM2 by its registers' names and fields, as the last frame left it.
    EXPECT_TRUE(printed(out, "CCMR1    0x00006800 OC2PE OC2M=6"));
    EXPECT_TRUE(printed(out, "ARR      0x0000001d"));
    EXPECT_TRUE(printed(out, "[Inferior 1 (Remote target) detached]"));

    const pid_t alone =
        start({LEDSHOW_EMU, LEDSHOW_IMAGE, "--cpi", "1.25", "--until", UNTIL_MS, "--frames", undisturbed});
    ASSERT_GT(alone, 0);
    EXPECT_EQ(wait_for(alone), 0);
    const std::vector<Frame> frames = frames_in(undisturbed);
    const std::vector<Frame> with_debugger = frames_in(debugged);
    EXPECT_GT(frames.size(), 300U) << "the hearts, the wipe and the reveal's start";
    ASSERT_EQ(with_debugger.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(with_debugger[i].leds, frames[i].leds) << "frame " << i;
        // A halt inside a block lets an interrupt in at that boundary, a few
        // cycles earlier than unicorn's next block would.
        EXPECT_NEAR(static_cast<double>(with_debugger[i].start_ns), static_cast<double>(frames[i].start_ns), 1000.0)
            << "frame " << i;
    }
}

TEST(Debugging, TheServerRefusesAPortInUseWithAClearError) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const pid_t emulator =
        start({LEDSHOW_EMU, LEDSHOW_IMAGE, "--gdb", std::to_string(ntohs(address.sin_port))});
    EXPECT_EQ(wait_for(emulator), 2);
    ::close(holder);
}

}  // namespace
