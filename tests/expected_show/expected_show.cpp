#include "expected_show.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace expected {

namespace {

constexpr std::int64_t NS_PER_MS = 1'000'000;
constexpr unsigned REVEAL_CALLED = 20;
constexpr unsigned REVEAL = 21;
constexpr unsigned FINALE = 28;
constexpr unsigned SPARKLE_END = 29;
constexpr unsigned REVEAL_STEPS = COLUMNS;

bool lit(int x, int first, int last) { return x >= first && x <= last; }

// The show as a sequence of drawing steps on one picture, each frame sending
// the picture as it then stands.
class Recorder {
public:
    Picture picture{};
    std::vector<Frame> frames;

    void send(unsigned entry, std::string what, std::optional<std::uint32_t> due_ms = std::nullopt) {
        frames.push_back({entry, due_ms, std::move(what), picture});
    }

    // The first frame of an action is due at its cue.
    void heart(unsigned entry, const Heart& heart, const char* name) {
        for (unsigned row = 0; row < ROWS; ++row) {
            row_segment(picture, row, heart[row].first, heart[row].last);
            send(entry, fmt::format("{} heart, row {}", name, row), due(entry, row == 0));
        }
    }

    void wipe(unsigned entry, bool at_cue) {
        for (unsigned k = 0; k < COLUMNS; ++k) {
            for (auto& strip : picture) {
                std::fill(strip.begin(), strip.begin() + k + 1, BLACK);
            }
            send(entry, fmt::format("wipe, columns 0..{}", k), due(entry, at_cue && k == 0));
        }
    }

    // The pace is the gap between the cue that calls the reveal and the next,
    // in 22 steps with the remainder dropped; the steps start at the next.
    void reveal() {
        const std::uint32_t delta = (CUE_MS[REVEAL] - CUE_MS[REVEAL_CALLED]) / REVEAL_STEPS;
        for (unsigned k = 0; k < REVEAL_STEPS; ++k) {
            const unsigned column = COLUMNS - 1 - k;
            column_segment(picture, column, ROWS, 0);
            send(REVEAL, fmt::format("reveal step {}, column {} black", k, column), CUE_MS[REVEAL] + k * delta);
            if (GLYPH[column] != 0) {
                paint_glyph_column(picture, column, GLYPH_GREEN);
                send(REVEAL, fmt::format("reveal step {}, column {} glyph", k, column));
            }
        }
    }

private:
    static std::optional<std::uint32_t> due(unsigned entry, bool first) {
        return first ? std::optional<std::uint32_t>(CUE_MS[entry]) : std::nullopt;
    }
};

std::string hex(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.red, c.green, c.blue); }

std::string ms(std::int64_t ns) { return fmt::format("{:.6f} ms", static_cast<double>(ns) / NS_PER_MS); }

// The first LED that differs, and how many do.
std::string picture_difference(const Picture& got, const Picture& want) {
    unsigned count = 0;
    std::string first;
    for (unsigned row = 0; row < decode::STRIPS; ++row) {
        for (unsigned pos = 0; pos < decode::LEDS_PER_STRIP; ++pos) {
            if (got[row][pos] != want[row][pos]) {
                if (count++ == 0) {
                    first = fmt::format("row {} position {} is {}, expected {}", row, pos, hex(got[row][pos]),
                                        hex(want[row][pos]));
                }
            }
        }
    }
    return fmt::format("{} ({} LEDs differ)", first, count);
}

}  // namespace

void row_segment(Picture& p, unsigned row, int first, int last) {
    for (unsigned x = 0; x < COLUMNS; ++x) {
        p[row][x] = lit(static_cast<int>(x), first, last) ? LINE_RED : BLACK;
    }
}

void column_segment(Picture& p, unsigned column, int first, int last) {
    for (unsigned y = 0; y < ROWS; ++y) {
        p[y][column] = lit(static_cast<int>(y), first, last) ? LINE_RED : BLACK;
    }
}

void fill(Picture& p, Rgb colour) {
    for (auto& strip : p) {
        std::fill(strip.begin(), strip.begin() + FULL_ROW_LAST + 1, colour);
    }
}

void paint_glyph_column(Picture& p, unsigned column, Rgb colour) {
    for (unsigned row = 0; row < ROWS; ++row) {
        if ((GLYPH[column] >> row) & 1U) {
            p[row][column] = colour;
        }
    }
}

void paint_glyph(Picture& p, Rgb colour) {
    for (unsigned column = 0; column < COLUMNS; ++column) {
        paint_glyph_column(p, column, colour);
    }
}

// Row by row, columns ascending within a row: the generator's order.
void sparkle(Picture& p, SparkleGenerator& generator) {
    for (unsigned row = 0; row < ROWS; ++row) {
        for (unsigned x = 0; x < COLUMNS; ++x) {
            const std::uint8_t v = generator.next_level();
            p[row][x] = {v, v, v};
        }
    }
}

std::vector<Frame> show(unsigned sparkle_frames) {
    Recorder r;
    for (unsigned beat = 0; beat < 6; ++beat) {
        r.heart(3 * beat, MIDDLE_HEART, "middle");
        r.heart(3 * beat + 1, BIG_HEART, "big");
        r.heart(3 * beat + 2, SMALL_HEART, "small");
    }
    r.wipe(18, true);

    fill(r.picture, DIM_BLUE);
    r.send(19, "dim blue screen", CUE_MS[19]);

    r.reveal();

    for (unsigned flash = 0; flash < 3; ++flash) {
        const unsigned entry = 22 + 2 * flash;
        fill(r.picture, FLASH_BACKGROUNDS[flash]);
        paint_glyph(r.picture, BLACK);
        r.send(entry, "question mark cut out of " + hex(FLASH_BACKGROUNDS[flash]), CUE_MS[entry]);
        fill(r.picture, BLACK);
        paint_glyph(r.picture, GLYPH_GREEN);
        r.send(entry + 1, "green question mark", CUE_MS[entry + 1]);
    }

    r.wipe(FINALE, true);
    SparkleGenerator generator;
    for (unsigned i = 0; i < sparkle_frames; ++i) {
        sparkle(r.picture, generator);
        r.send(FINALE, fmt::format("sparkle {}", i));
    }
    r.wipe(FINALE, false);
    return r.frames;
}

unsigned frames_besides_sparkle() {
    static const unsigned count = static_cast<unsigned>(show(0).size());
    return count;
}

std::vector<Played> played(const std::vector<decode::Frame>& frames, sim::Time show_clock_zero) {
    std::vector<Played> result;
    result.reserve(frames.size());
    for (const decode::Frame& f : frames) {
        result.push_back({sim::to_ns(static_cast<std::int64_t>(f.start) - static_cast<std::int64_t>(show_clock_zero)),
                          f.leds});
    }
    return result;
}

std::string Comparison::summary(std::size_t at_most) const {
    std::string out;
    for (std::size_t i = 0; i < differences.size() && i < at_most; ++i) {
        out += differences[i] + '\n';
    }
    if (differences.size() > at_most) {
        out += fmt::format("... and {} more\n", differences.size() - at_most);
    }
    return out;
}

Comparison compare(const std::vector<Played>& got) {
    Comparison c;
    const unsigned fixed = frames_besides_sparkle();
    const std::size_t beyond = got.size() > fixed ? got.size() - fixed : 0;
    c.sparkle_frames = static_cast<unsigned>(std::clamp<std::size_t>(beyond, 1, SPARKLE_FRAME_LIMIT));
    if (beyond != c.sparkle_frames) {
        c.differences.push_back(fmt::format("{} frames: the show sends {} and 1 to {} of sparkle", got.size(), fixed,
                                            SPARKLE_FRAME_LIMIT));
    }
    const std::vector<Frame> want = show(c.sparkle_frames);
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        const Frame& w = want[i];
        const std::string where = fmt::format("frame {} (entry {}, {})", i, w.entry, w.what);
        if (got[i].picture != w.picture) {
            c.differences.push_back(where + ": " + picture_difference(got[i].picture, w.picture));
        }
        if (w.due_ms) {
            const std::int64_t due = static_cast<std::int64_t>(*w.due_ms) * NS_PER_MS;
            if (got[i].start_ns < due || got[i].start_ns >= due + NS_PER_MS) {
                c.differences.push_back(fmt::format("{}: starts at {}, due in the millisecond from {}", where,
                                                    ms(got[i].start_ns), ms(due)));
            }
        }
    }

    // The sparkle tests the clock after starting each frame: every frame but
    // the last started before the end; the last, unless the limit ended it,
    // started at the end or a few instructions before it (the clock is read
    // just after the start).
    if (got.size() == want.size()) {
        const std::size_t first = got.size() - 22 - c.sparkle_frames;
        const std::size_t last = first + c.sparkle_frames - 1;
        const std::int64_t end = static_cast<std::int64_t>(CUE_MS[SPARKLE_END]) * NS_PER_MS;
        constexpr std::int64_t CLOCK_READ_AFTER_START_NS = 10'000;
        if (last > first && got[last - 1].start_ns >= end) {
            c.differences.push_back(fmt::format("sparkle frame {} starts at {}, after the sparkle's end at {}",
                                                last - 1 - first, ms(got[last - 1].start_ns), ms(end)));
        }
        if (c.sparkle_frames < SPARKLE_FRAME_LIMIT && got[last].start_ns < end - CLOCK_READ_AFTER_START_NS) {
            c.differences.push_back(fmt::format("the sparkle stops after {} frames, its last at {}, before its end at {}",
                                                c.sparkle_frames, ms(got[last].start_ns), ms(end)));
        }
    }
    return c;
}

}  // namespace expected
