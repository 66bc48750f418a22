#include "show/cue_table.hpp"
#include "show/show_report.hpp"

#include <iterator>

#include <fmt/format.h>

#include "drawing.hpp"
#include "global.hpp"

namespace show {

namespace {

sim::Time cue_time(unsigned entry) { return static_cast<sim::Time>(script[entry]) * sim::UNITS_PER_MS; }

}  // namespace

std::optional<std::int64_t> CueRow::lag() const {
    if (!first_frame) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*first_frame) - static_cast<std::int64_t>(cue_ms) * sim::UNITS_PER_MS;
}

std::string cue_action(unsigned entry) {
    static const char* const hearts[] = {"middle heart", "big heart", "small heart"};
    if (entry < 18) {
        return fmt::format("beat {}: {}", entry / 3 + 1, hearts[entry % 3]);
    }
    if (entry >= FIRST_FLASH && entry < FIRST_FLASH + std::size(flashes)) {
        const Flash& flash = flashes[entry - FIRST_FLASH];
        return flash.inverted ? fmt::format("question mark cut out of ({}, {}, {})", flash.red, flash.green, flash.blue)
                              : "green question mark";
    }
    switch (entry) {
    case 18: return "column wipe";
    case 19: return "dim blue screen";
    case REVEAL_CALL: return "reveal called (waits for the next cue)";
    case REVEAL_FIRST_STEP: return "reveal: 22 steps, column 21 to 0";
    case LAST_ACTION: return "column wipe, sparkle, column wipe";
    case SPARKLE_END: return "end of the sparkle";
    default: return "?";
    }
}

std::vector<CueRow> cue_rows(const std::vector<decode::Frame>& frames, sim::Time show_clock_zero) {
    std::vector<CueRow> rows;
    for (unsigned entry = 0; entry < CUE_COUNT; ++entry) {
        CueRow row;
        row.entry = entry;
        row.cue_ms = script[entry];
        row.action = cue_action(entry);
        row.is_action = entry != SPARKLE_END;
        if (row.is_action) {
            const sim::Time from = show_clock_zero + cue_time(entry);
            const sim::Time to = entry < LAST_ACTION ? show_clock_zero + cue_time(entry + 1) : sim::NEVER;
            for (const decode::Frame& f : frames) {
                if (f.start >= from && f.start < to) {
                    if (row.frames++ == 0) {
                        row.first_frame = f.start - show_clock_zero;
                    }
                }
            }
        }
        rows.push_back(row);
    }
    return rows;
}

std::string format_cue_table(const std::vector<CueRow>& rows) {
    std::string out = fmt::format("{:>5}  {:>9}  {:<40}  {:>12}  {:>6}  {:>9}\n", "entry", "cue (ms)", "action",
                                  "first frame", "frames", "lag (ms)");
    for (const CueRow& row : rows) {
        const std::string first = row.first_frame ? ms(*row.first_frame) : "-";
        const std::string frames = row.is_action ? fmt::format("{}", row.frames) : "-";
        const std::string lag = row.lag() ? fmt::format("{:.3f}", sim::to_ms(*row.lag())) : "-";
        out += fmt::format("{:>5}  {:>9}  {:<40}  {:>12}  {:>6}  {:>9}\n", row.entry, row.cue_ms, row.action, first,
                           frames, lag);
    }
    return out;
}

std::vector<sim::Time> reveal_step_starts(const std::vector<decode::Frame>& frames, sim::Time show_clock_zero) {
    const sim::Time first = cue_time(REVEAL_FIRST_STEP);
    const sim::Time delta = (cue_time(REVEAL_FIRST_STEP) - cue_time(REVEAL_CALL)) / sim::UNITS_PER_MS /
                            REVEAL_STEPS * sim::UNITS_PER_MS;
    std::vector<sim::Time> starts;
    for (unsigned k = 0; k < REVEAL_STEPS; ++k) {
        const sim::Time step = show_clock_zero + first + k * delta;
        for (const decode::Frame& f : frames) {
            if (f.start >= step) {
                starts.push_back(f.start - show_clock_zero);
                break;
            }
        }
    }
    return starts;
}

std::string sparkle_ending(const std::vector<decode::Frame>& frames, sim::Time show_clock_zero, unsigned count) {
    const sim::Time from = show_clock_zero + cue_time(LAST_ACTION);
    std::size_t first = 0;
    while (first < frames.size() && frames[first].start < from) {
        ++first;
    }
    const std::size_t last = first + WIPE_FRAMES + count - 1;
    if (count == 0 || last >= frames.size()) {
        return "its end is not in the run";
    }
    const sim::Time last_start = frames[last].start - show_clock_zero;
    const sim::Time end = cue_time(SPARKLE_END);
    // The end test follows each frame's start: a frame started at or past the
    // end time is the last, whatever the count.
    if (last_start >= end || count < SPARKLE_FRAME_LIMIT) {
        return fmt::format("ended on its end time ({} ms), the last frame started at {} ms", script[SPARKLE_END],
                           ms(last_start));
    }
    return fmt::format("ended on its {}-frame limit, the last frame started at {} ms, before its end time ({} ms)",
                       SPARKLE_FRAME_LIMIT, ms(last_start), script[SPARKLE_END]);
}

}  // namespace show
