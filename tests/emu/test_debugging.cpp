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
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected_show.hpp"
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

// The emulator's exit status; one still running after `limit` is killed (-1).
int wait_for(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(300)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

// The line printed right after `text`, which ends with a newline.
std::string line_after(const std::string& output, const std::string& text) {
    const std::size_t at = output.find(text);
    if (at == std::string::npos) {
        return "(not printed: " + text + ")";
    }
    const std::size_t start = at + text.size();
    return output.substr(start, output.find('\n', start) - start);
}

// What `monitor time` and a stop of `monitor until` or `cue` print, in order.
struct ClockReading {
    double show_ms = 0;
    unsigned long life_clock_ms = 0;
    unsigned cue = 0;
};

std::vector<ClockReading> clock_readings(const std::string& output) {
    std::vector<ClockReading> readings;
    for (std::size_t at = output.find("show clock "); at != std::string::npos; at = output.find("show clock ", at + 1)) {
        ClockReading r;
        if (std::sscanf(output.c_str() + at, "show clock %lf ms (lifeClock %lu ms); cue index %u", &r.show_ms,
                        &r.life_clock_ms, &r.cue) == 3) {
            readings.push_back(r);
        }
    }
    return readings;
}

// TIM2's CR1 as `monitor reg TIM2` shows it, each time, in order.
std::vector<std::string> tim2_cr1_shown(const std::string& output) {
    std::vector<std::string> lines;
    for (std::size_t at = output.find("\nCR1 "); at != std::string::npos; at = output.find("\nCR1 ", at + 1)) {
        lines.push_back(output.substr(at + 1, output.find('\n', at + 1) - at - 1));
    }
    return lines;
}

constexpr std::uint32_t CUE_BEFORE_REVEAL = 20;  // the reveal is cue 21, at 33785 ms

TEST(Debugging, ASessionFromBreakpointToDetachLeavesTheShowAsItWas) {
    std::string dir = ::testing::TempDir() + "ledshow-debugging-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir += "/";
    const std::string debugged = dir + "debugged.jsonl", undisturbed = dir + "undisturbed.jsonl";
    const std::uint16_t port = free_port();
    const pid_t emulator = start({LEDSHOW_EMU, LEDSHOW_IMAGE, "--until", UNTIL_MS, "--frames", debugged, "--gdb",
                                  std::to_string(port)});
    ASSERT_GT(emulator, 0);
    // Ctrl-C soon after GDB, connected to the image halted at reset, has let it run.
    std::optional<std::chrono::steady_clock::time_point> connected_at;
    const auto ctrl_c = [&](const std::string& printed_so_far) {
        if (!connected_at && printed(printed_so_far, "Reset_Handler ()")) {
            connected_at = std::chrono::steady_clock::now();
        }
        return connected_at && std::chrono::steady_clock::now() - *connected_at > std::chrono::milliseconds(150);
    };
    // Steps the frame's start: until TIM2's counter is on (CR1.CEN), at most 2000 instructions.
    const std::string step_to_frame_start =
        "python while steps < 2000 and not int(gdb.parse_and_eval('*(unsigned int *)0x40000000')) & 1: "
        "gdb.execute('stepi', to_string=True); steps += 1";
    const std::string out = gdb_test::run_gdb(port, {
        "continue", "monitor time",
        "break WS2812_sendbuf", "continue",
        "print WS2812_TX", "info registers", "delete",
        "monitor reg TIM2", "python steps = 0", step_to_frame_start, "python print('stepped', steps)",
        "monitor reg TIM2", "print $pc",
        "watch TIM2_overflows", "continue", "continue", "delete",
        "watch WS2812_TX", "continue", "delete",
        "monitor cue " + std::to_string(CUE_BEFORE_REVEAL),
        "monitor until 33785", "monitor reg TIM2", "stepi",
        "detach"}, LEDSHOW_IMAGE, ctrl_c);
    SCOPED_TRACE(out);
    EXPECT_EQ(wait_for(emulator), 0);

    // Ctrl-C stops the image where it is; the firmware's clock agrees with the board's there.
    EXPECT_TRUE(printed(out, "Program received signal SIGINT, Interrupt."));
    const std::vector<ClockReading> readings = clock_readings(out);
    ASSERT_EQ(readings.size(), 3U);
    EXPECT_GT(readings[0].show_ms, 0.0);
    // Stopped in the tick's handler before it counts, the firmware is a millisecond behind.
    const auto whole_ms = static_cast<unsigned long>(readings[0].show_ms);
    EXPECT_TRUE(readings[0].life_clock_ms == whole_ms || readings[0].life_clock_ms + 1 == whole_ms)
        << readings[0].life_clock_ms << " ms on the firmware's clock at " << readings[0].show_ms << " ms";

    EXPECT_TRUE(printed(out, "Breakpoint 1, WS2812_sendbuf"));
    EXPECT_TRUE(printed(out, "$1 = 1 '\\001'")) << "ready for a frame";
    EXPECT_TRUE(printed(out, "\nprimask        0x"));
    EXPECT_TRUE(printed(out, "\nbasepri        0x"));
    // Stepped until the store that starts TIM2, and no further.
    const std::vector<std::string> cr1 = tim2_cr1_shown(out);
    ASSERT_EQ(cr1.size(), 3U);
    EXPECT_EQ(cr1[0], "CR1      0x00000000");
    EXPECT_EQ(cr1[1], "CR1      0x00000001 CEN");
    EXPECT_FALSE(printed(out, "stepped 2000"));
    EXPECT_TRUE(printed(out, "<WS2812_sendbuf(unsigned long)+")) << "the PC just past the store";
    // Two stops in TIM2's handler, one per latch interrupt; then the flag rises as the latch ends.
    for (const char* stop : {"Old value = 0 '\\000'\nNew value = 1 '\\001'\n",
                             "Old value = 1 '\\001'\nNew value = 2 '\\002'\n",
                             "WS2812_TX\n\nOld value = 0 '\\000'\nNew value = 1 '\\001'\n"}) {
        const std::string where = line_after(out, stop);
        EXPECT_TRUE(printed(where, "TIM2_IRQHandler () at ")) << where;
    }
    // A cue's stop comes as its action begins: in the millisecond of its time, the index on it.
    EXPECT_EQ(readings[1].cue, CUE_BEFORE_REVEAL);
    EXPECT_EQ(readings[1].life_clock_ms, expected::CUE_MS[CUE_BEFORE_REVEAL]);
    EXPECT_GE(readings[1].show_ms, expected::CUE_MS[CUE_BEFORE_REVEAL]);
    EXPECT_LT(readings[1].show_ms, expected::CUE_MS[CUE_BEFORE_REVEAL] + 1.0);
    // The show clock where it was asked to stop, and the firmware's own clock with it.
    EXPECT_EQ(readings[2].cue, CUE_BEFORE_REVEAL + 1);
    EXPECT_EQ(readings[2].life_clock_ms, 33785U);
    EXPECT_GE(readings[2].show_ms, 33785.0);
    EXPECT_LT(readings[2].show_ms, 33786.0);
    // TIM2 by its registers' names and fields, as the last frame left it.
    EXPECT_TRUE(printed(out, "CCMR1    0x00006800 OC2PE OC2M=6"));
    EXPECT_TRUE(printed(out, "ARR      0x0000001d"));
    EXPECT_TRUE(printed(out, "[Inferior 1 (Remote target) detached]"));

    const pid_t alone = start({LEDSHOW_EMU, LEDSHOW_IMAGE, "--until", UNTIL_MS, "--frames", undisturbed});
    ASSERT_GT(alone, 0);
    EXPECT_EQ(wait_for(alone), 0);
    const std::vector<Frame> frames = frames_in(undisturbed);
    const std::vector<Frame> with_debugger = frames_in(debugged);
    EXPECT_GT(frames.size(), 300U) << "the hearts, the wipe and the reveal's start";
    ASSERT_EQ(with_debugger.size(), frames.size());
    // Halts, steps and resumes inside the code's blocks leave every interrupt where it was.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(with_debugger[i].leds, frames[i].leds) << "frame " << i;
        EXPECT_EQ(with_debugger[i].start_ns, frames[i].start_ns) << "frame " << i;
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
