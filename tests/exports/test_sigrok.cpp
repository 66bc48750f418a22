// Our decoder should not be the only witness of what the strips would show:
// sigrok's WS281x decoder, which nobody here wrote, reads our VCD windows
// and must see every LED of every frame as our decoder does.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "exports/vcd.hpp"
#include "played_show.hpp"

namespace {

constexpr unsigned STRIPS_PER_PROCESS = 8;
constexpr unsigned PROCESSES_PER_WINDOW = decode::STRIPS / STRIPS_PER_PROCESS;

struct Window {
    std::string name;
    played::FrameRange frames;
};

// One run of sigrok-cli on a group of strips: what each strip showed, frame
// by frame, as "#rrggbb" colours.
struct SigrokRun {
    unsigned first_strip = 0;
    std::string errors;
    std::vector<std::vector<std::vector<std::string>>> strips;  // [strip][frame][led]
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

SigrokRun run_sigrok(const std::filesystem::path& vcd, unsigned first_strip) {
    std::string decoders;
    for (unsigned strip = first_strip; strip < first_strip + STRIPS_PER_PROCESS; ++strip) {
        decoders += fmt::format(" -P rgb_led_ws281x:din=PB{}", strip);
    }
    const std::filesystem::path out = vcd.string() + fmt::format(".{}.out", first_strip);
    const std::filesystem::path err = vcd.string() + fmt::format(".{}.err", first_strip);
    const std::string command =
        fmt::format("'{}' -i '{}' -I {}{} -A rgb_led_ws281x=rgb:reset >'{}' 2>'{}'", SIGROK_CLI, vcd.string(),
                    exports::SIGROK_VCD_OPTIONS, decoders, out.string(), err.string());
    SigrokRun run;
    run.first_strip = first_strip;
    run.strips.resize(STRIPS_PER_PROCESS, std::vector<std::vector<std::string>>(1));
    if (std::system(command.c_str()) != 0) {
        run.errors = "sigrok-cli failed: " + command + "\n";
    }
    run.errors += read_file(err);

    // "rgb_led_ws281x-3: #1a2b3c" or "rgb_led_ws281x-3: RESET"; instance N
    // is the N-th decoder given. A RESET ends a frame.
    std::istringstream text(read_file(out));
    for (std::string line; std::getline(text, line);) {
        static const std::string prefix = "rgb_led_ws281x-";
        const std::size_t colon = line.find(": ");
        unsigned instance = 0;
        if (line.rfind(prefix, 0) != 0 || colon == std::string::npos ||
            std::sscanf(line.c_str() + prefix.size(), "%u", &instance) != 1 || instance < 1 ||
            instance > STRIPS_PER_PROCESS) {
            run.errors += "unexpected output: " + line + "\n";
            continue;
        }
        const std::string value = line.substr(colon + 2);
        auto& frames = run.strips[instance - 1];
        if (value == "RESET") {
            frames.emplace_back();
        } else if (value.size() == 7 && value[0] == '#') {
            frames.back().push_back(value);
        } else {
            run.errors += "unexpected output: " + line + "\n";
        }
    }
    for (auto& frames : run.strips) {
        frames.pop_back();  // the one opened by the last RESET
    }
    return run;
}

std::string hex(const decode::Rgb& c) { return fmt::format("#{:02x}{:02x}{:02x}", c.red, c.green, c.blue); }

TEST(SigrokAgrees, EveryLedOfTheFirstHeartAndTheSparkleOpening) {
    const show::ShowRun& show = played::the_show();
    const std::vector<decode::Frame>& frames = played::frames();
    const std::vector<Window> windows = {{"heart", played::first_heart()}, {"sparkle", played::sparkle_opening()}};
    ASSERT_GE(windows[0].frames.size() + windows[1].frames.size(), 40U);

    // One sigrok-cli for each half of the strips of each window, two at a
    // time: one for each core.
    std::vector<std::pair<std::filesystem::path, unsigned>> jobs;
    for (const Window& window : windows) {
        ASSERT_GT(window.frames.size(), 0U);
        const sim::Time from = frames[window.frames.first].start;
        const sim::Time to = frames[window.frames.end - 1].start + 1;
        const exports::VcdCut cut = exports::cut_in_latch_gaps(frames, decode::WS2812, from, to, show.run.end_time);
        const std::filesystem::path vcd = played::scratch(window.name + ".vcd");
        std::ofstream out(vcd);
        exports::write_vcd(out, show.run.trace, cut, show.run.show_clock_zero);
        for (unsigned first = 0; first < decode::STRIPS; first += STRIPS_PER_PROCESS) {
            jobs.emplace_back(vcd, first);
        }
    }
    std::vector<SigrokRun> results;
    for (std::size_t j = 0; j < jobs.size(); j += 2) {
        auto other = std::async(std::launch::async, run_sigrok, jobs[j + 1].first, jobs[j + 1].second);
        results.push_back(run_sigrok(jobs[j].first, jobs[j].second));
        results.push_back(other.get());
    }

    for (std::size_t r = 0; r < results.size(); ++r) {
        const Window& window = windows[r / PROCESSES_PER_WINDOW];
        const SigrokRun& run = results[r];
        SCOPED_TRACE(fmt::format("{} window, strips from PB{}", window.name, run.first_strip));
        EXPECT_EQ(run.errors, "");
        for (unsigned s = 0; s < STRIPS_PER_PROCESS; ++s) {
            const unsigned strip = run.first_strip + s;
            const auto& seen = run.strips[s];
            ASSERT_EQ(seen.size(), window.frames.size()) << "frames on PB" << strip;
            for (std::size_t f = 0; f < seen.size(); ++f) {
                const decode::Frame& ours = frames[window.frames.first + f];
                ASSERT_EQ(seen[f].size(), decode::LEDS_PER_STRIP)
                    << "LEDs on PB" << strip << " in frame " << ours.index;
                for (unsigned led = 0; led < decode::LEDS_PER_STRIP; ++led) {
                    EXPECT_EQ(seen[f][led], hex(ours.leds[strip][led]))
                        << "PB" << strip << " LED " << led << " of frame " << ours.index;
                }
            }
        }
    }
}

}  // namespace
