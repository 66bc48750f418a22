#include "played_show.hpp"

#include <unistd.h>

#include <algorithm>

#include "expected_show.hpp"
#include "show/play_show.hpp"

namespace played {

const show::ShowRun& the_show() {
    static const show::ShowRun show = show::play_show(sim::RunOptions{}, decode::WS2812);
    return show;
}

const std::vector<decode::Frame>& frames() { return the_show().decoded.frames; }

sim::Time cue(unsigned entry) { return the_show().run.show_clock_zero + expected::CUE_MS.at(entry) * sim::UNITS_PER_MS; }

FrameRange frames_starting(sim::Time from, sim::Time to) {
    const auto starts_before = [](const decode::Frame& f, sim::Time t) { return f.start < t; };
    const auto first = std::lower_bound(frames().begin(), frames().end(), from, starts_before);
    const auto end = std::lower_bound(first, frames().end(), to, starts_before);
    return {static_cast<std::size_t>(first - frames().begin()), static_cast<std::size_t>(end - frames().begin())};
}

FrameRange first_heart() { return frames_starting(cue(0), cue(1)); }

FrameRange sparkle_opening() {
    constexpr std::size_t WIPE_FRAMES = 22;
    const FrameRange finale = frames_starting(cue(28), sim::NEVER);
    return {finale.first + WIPE_FRAMES, finale.first + WIPE_FRAMES + 30};
}

namespace {

// Removed with everything in it when the test process ends.
struct ScratchDirectory {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ledshow-export-" + std::to_string(getpid()));
    ScratchDirectory() { std::filesystem::create_directories(path); }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

std::filesystem::path scratch(const std::string& name) {
    static const ScratchDirectory dir;
    return dir.path / name;
}

}  // namespace played
