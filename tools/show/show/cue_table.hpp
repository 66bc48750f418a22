// The show as a maker reads it: each cue of the table with the first frame
// its action sent, how many frames, and how late.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/ws2812_decoder.hpp"

namespace show {

// The show's shape: the entries of its cue table, and the frames of its
// actions, that the reports name.
inline constexpr unsigned REVEAL_CALL = 20;
inline constexpr unsigned REVEAL_FIRST_STEP = 21;
inline constexpr unsigned REVEAL_STEPS = 22;
inline constexpr unsigned AFTER_REVEAL = REVEAL_FIRST_STEP + 1;  // its cue is taken when the reveal returns
inline constexpr unsigned LAST_ACTION = 28;        // column wipe, sparkle, column wipe
inline constexpr unsigned SPARKLE_END = 29;        // only ends the sparkle
inline constexpr unsigned WIPE_FRAMES = 22;        // each of the last action's two column wipes

struct CueRow {
    unsigned entry = 0;
    std::uint32_t cue_ms = 0;
    std::string action;
    bool is_action = true;  // SPARKLE_END only ends the sparkle
    std::optional<sim::Time> first_frame;  // on the show clock
    unsigned frames = 0;

    // First frame minus cue time, in units; none where nothing was sent.
    std::optional<std::int64_t> lag() const;
};

// The action of each entry of the cue table.
std::string cue_action(unsigned entry);

// Attributes each frame to the cue whose action sent it: from the cue's time
// up to the next action's cue.
std::vector<CueRow> cue_rows(const std::vector<decode::Frame>& frames, sim::Time show_clock_zero);

// One text line per cue, with a header; times in ms on the show clock.
std::string format_cue_table(const std::vector<CueRow>& rows);

// The first frame of the reveal's step k (the frame that blackens its
// column), on the show clock, or none.
std::vector<sim::Time> reveal_step_starts(const std::vector<decode::Frame>& frames, sim::Time show_clock_zero);

// The frames of the sparkle among the last action's `frames`: those
// between its two wipes (none if the wipes are not whole).
inline unsigned sparkle_frames(unsigned frames) { return frames > 2 * WIPE_FRAMES ? frames - 2 * WIPE_FRAMES : 0; }

// Which of its two limits ended the sparkle of `count` frames that the
// action of entry 28 sent between its wipes: its end time, the cue of entry
// 29, which it tests after starting each frame, or its frame limit.
std::string sparkle_ending(const std::vector<decode::Frame>& frames, sim::Time show_clock_zero, unsigned count);

}  // namespace show
