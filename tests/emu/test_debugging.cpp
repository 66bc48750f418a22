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
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

pid_t start(std::vector<std::string> arguments, const std::string& output = "/dev/null") {
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

// A debugger's side of the remote protocol, byte by byte, as GDB speaks it:
// for what GDB itself would not do, such as leave in the middle of a run.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        for (int attempt = 0; attempt < 600 && socket_ < 0; ++attempt) {
            socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(socket_);
                socket_ = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return socket_ >= 0; }
    void close() {
        if (socket_ >= 0) {
            ::close(socket_);
            socket_ = -1;
        }
    }

    void send(const std::string& payload) {
        unsigned sum = 0;
        for (const char c : payload) {
            sum += static_cast<unsigned char>(c);
        }
        char checksum[3];
        std::snprintf(checksum, sizeof checksum, "%02x", sum & 0xFFU);
        const std::string packet = "$" + payload + "#" + checksum;
        static_cast<void>(::send(socket_, packet.data(), packet.size(), MSG_NOSIGNAL));
    }

    // The reply to what was sent; console output before it goes to console().
    std::string ask(const std::string& payload) {
        send(payload);
        for (;;) {
            const std::optional<std::string> packet = next();
            if (!packet) {
                return "(connection closed)";
            }
            if (packet->size() > 1 && (*packet)[0] == 'O' && *packet != "OK") {
                console_ += from_hex(packet->substr(1));
                continue;
            }
            return *packet;
        }
    }
    std::string monitor(const std::string& command) {
        console_.clear();
        const std::string reply = ask("qRcmd," + to_hex(command));
        return reply == "OK" ? console_ : "(reply " + reply + ") " + console_;
    }

private:
    int socket_ = -1;
    std::string received_;
    std::string console_;

    std::optional<std::string> next() {
        for (;;) {
            const std::size_t start = received_.find('$');
            const std::size_t hash = received_.find('#', start == std::string::npos ? 0 : start);
            if (start != std::string::npos && hash != std::string::npos && received_.size() >= hash + 3) {
                std::string payload = received_.substr(start + 1, hash - start - 1);
                received_.erase(0, hash + 3);
                static_cast<void>(::send(socket_, "+", 1, MSG_NOSIGNAL));
                return payload;
            }
            char buffer[4096];
            const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return std::nullopt;
            }
            received_.append(buffer, static_cast<std::size_t>(got));
        }
    }
    static std::string to_hex(const std::string& text) {
        std::string hex;
        for (const char c : text) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
            hex += two;
        }
        return hex;
    }
    static std::string from_hex(const std::string& hex) {
        std::string text;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        return text;
    }
};

// The emulator under a debugger, its report kept.
struct DebuggedRun {
    std::string dir = make_dir();
    std::string report = dir + "report.txt";
    std::uint16_t port = free_port();
    pid_t emulator = -1;

    explicit DebuggedRun(std::vector<std::string> options) {
        std::vector<std::string> arguments = {LEDSHOW_EMU, LEDSHOW_IMAGE, "--gdb", std::to_string(port)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        emulator = start(arguments, report);
    }
    static std::string make_dir() {
        std::string dir = ::testing::TempDir() + "ledshow-debugged-XXXXXX";
        return ::mkdtemp(dir.data()) == nullptr ? std::string() : dir + "/";
    }

    // A client's session from reset, then the emulator's exit status.
    int session(const std::function<void(RawClient&)>& steps) {
        EXPECT_GT(emulator, 0);
        {
            RawClient gdb(port);
            EXPECT_TRUE(gdb.connected());
            steps(gdb);
        }
        return wait_for(emulator);
    }
};

TEST(Debugging, AKillEndsTheRunWhereItStandsAndTheReportSaysSo) {
    DebuggedRun run({"--until", "40000"});
    EXPECT_EQ(run.session([](RawClient& gdb) {
        EXPECT_TRUE(printed(gdb.monitor("until 13000"), "stopped:"));
        gdb.send("k");
    }), 1) << "a run cut short is never the show as expected";
    const std::string report = contents(run.report);
    SCOPED_TRACE(report);
    EXPECT_TRUE(printed(report, "ledshow on the emulated chip image, ended by the debugger at 13000.0"));
    EXPECT_FALSE(printed(report, "until 40000 ms"));
    EXPECT_TRUE(printed(report, "the debugger ended the run at 13000.0"));
    // What ran is measured: the start-up, the first cue and a heart's frames.
    unsigned long long instructions = 0;
    unsigned stack = 0, stack_size = 0;
    ASSERT_EQ(std::sscanf(line_after(report, "instructions:").c_str(), "%llu", &instructions), 1);
    ASSERT_EQ(std::sscanf(line_after(report, "deepest stack:").c_str(), "%u of %u", &stack, &stack_size), 2);
    EXPECT_GT(instructions, 100000U);
    EXPECT_GT(stack, 0U);
    EXPECT_EQ(stack_size, 1024U);
    EXPECT_GT(std::stoi(line_after(report, "frames:")), 0);
}

TEST(Debugging, AClientThatLeavesWhileTheCoreRunsEndsTheRun) {
    DebuggedRun run({"--until", "40000"});
    EXPECT_EQ(run.session([](RawClient& gdb) {
        EXPECT_TRUE(printed(gdb.monitor("until 1000"), "stopped:"));
        gdb.send("c");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }), 1);
    const std::string report = contents(run.report);
    EXPECT_TRUE(printed(report, "the debugger ended the run at ")) << report;
    EXPECT_FALSE(printed(report, "the show as expected")) << report;
}

// What a monitor command cannot do is said in words, and the session goes
// on; a reset from inside a handler comes back to thread mode, and the
// show's first cue is reached again.
TEST(Debugging, MonitorCommandsThatCannotBeDoneKeepTheSession) {
    DebuggedRun run({"--until", "13000"});
    EXPECT_EQ(run.session([](RawClient& gdb) {
        EXPECT_TRUE(printed(gdb.monitor("until 20000"), "until: the run ends at 13000 ms on the show clock"));
        EXPECT_TRUE(printed(gdb.monitor("cue 28"), "after the run ends at 13000 ms"));
        EXPECT_TRUE(printed(gdb.monitor("time"), "board time 0.000000 ms since reset"));
        // The show clock's stop comes in the tick's handler, which counts it: reset from there.
        EXPECT_TRUE(printed(gdb.monitor("until 5000"), "stopped:"));
        EXPECT_NE(gdb.ask("p10").substr(0, 2), "00") << "xPSR's exception number: in a handler";
        EXPECT_EQ(gdb.monitor("reset"), "reset: halted before the first instruction\n");
        const std::string cue = gdb.monitor("cue 0");
        EXPECT_TRUE(printed(cue, "stopped: ")) << cue;
        EXPECT_TRUE(printed(cue, "cue index 0")) << cue;
        EXPECT_TRUE(printed(gdb.monitor("time"), "board time ")) << "still in the session";
        gdb.send("k");
    }), 1);
}

// Every read a debugger makes is a look: reading the DWT's and the system
// control space's every word and each peripheral page, then detaching,
// leaves the run as it is without a debugger, to the frame and the finding.
TEST(Debugging, ReadsLeaveTheRunAsItIsWithoutADebugger) {
    const std::string dir = DebuggedRun::make_dir();
    const std::string debugged = dir + "debugged.jsonl", undisturbed = dir + "undisturbed.jsonl";
    DebuggedRun run({"--until", "13000", "--frames", debugged});
    EXPECT_EQ(run.session([](RawClient& gdb) {
        EXPECT_TRUE(printed(gdb.monitor("until 12000"), "stopped:"));
        const std::string scs = gdb.ask("me000e000,40");
        EXPECT_EQ(scs.size(), 0x80U) << scs << ": from the reserved first word through SysTick";
        for (std::uint32_t address = 0xE0001000; address < 0xE0001100; address += 0x40) {
            EXPECT_NE(gdb.ask(fmt::format("m{:x},40", address))[0], 'E') << std::hex << address;
        }
        for (std::uint32_t address = 0x40000000; address < 0x40024000; address += 0x400) {
            gdb.ask(fmt::format("m{:x},400", address));
        }
        EXPECT_EQ(gdb.ask("D"), "OK");
    }), 0) << contents(run.report);
    EXPECT_TRUE(printed(contents(run.report), "findings:          0"));
    const pid_t alone = start({LEDSHOW_EMU, LEDSHOW_IMAGE, "--until", "13000", "--frames", undisturbed});
    ASSERT_GT(alone, 0);
    EXPECT_EQ(wait_for(alone), 0);
    const std::vector<Frame> frames = frames_in(undisturbed), with_debugger = frames_in(debugged);
    EXPECT_GT(frames.size(), 0U);
    ASSERT_EQ(with_debugger.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(with_debugger[i].leds, frames[i].leds) << "frame " << i;
        EXPECT_EQ(with_debugger[i].start_ns, frames[i].start_ns) << "frame " << i;
    }
}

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
