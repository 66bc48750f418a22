// The show as the exporters see it, played once per test process, and the
// places in it that the tests look at.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "show/show_run.hpp"

namespace played {

const show::ShowRun& the_show();
const std::vector<decode::Frame>& frames();

// A cue's time in board time.
sim::Time cue(unsigned entry);

// The frames whose data starts in [from, to) of board time, as indices.
struct FrameRange {
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - first; }
};
FrameRange frames_starting(sim::Time from, sim::Time to);

// The first heart (cue 0) and the first 30 frames of the sparkle, which
// follows the 22 frames of the wipe at cue 28.
FrameRange first_heart();
FrameRange sparkle_opening();

// A directory of this process's own for files the tests write.
std::filesystem::path scratch(const std::string& name);

}  // namespace played
