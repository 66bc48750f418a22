// The drawing operations that fill whole rows, columns and screens at once,
// held against the rule they must keep: every frame they send, and the buffer
// they leave, are slot for slot what writing each pixel in turn would give.
// The reference below is that rule, written out pixel by pixel; it shares no
// code with the firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "board_scenarios.hpp"
#include "drawing.hpp"
#include "expected_show.hpp"
#include "global.hpp"

namespace {

using Slots = std::array<std::uint16_t, 720>;

// The frame buffer drawn one pixel at a time: a pixel's 24 bits go, green,
// red, blue, each most significant bit first, into bit `row` of the 24 slots
// of its position; nothing else changes. Rows past 15 and positions past 29
// are carried by no strip and change nothing.
class PerPixel {
public:
    explicit PerPixel(const Slots& start) : slots_(start) {}

    void pixel(unsigned row, unsigned column, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        if (row >= 16 || column >= 30) {
            return;
        }
        for (unsigned i = 0; i < 8; ++i) {
            const unsigned g = 24 * column + i;
            put(g, row, (green >> (7 - i)) & 1U);
            put(g + 8, row, (red >> (7 - i)) & 1U);
            put(g + 16, row, (blue >> (7 - i)) & 1U);
        }
    }
    void row(unsigned row, unsigned columns, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        for (unsigned p = 0; p <= columns && p < 30; ++p) {
            pixel(row, p, red, green, blue);
        }
    }
    void send() { frames_.push_back(slots_); }

    // The drawing operations, as each would draw its pixels.
    void hor_line(unsigned y, unsigned x1, unsigned x2) {
        for (unsigned x = 0; x < 22; ++x) {
            pixel(y, x, x1 <= x && x <= x2 ? 51 : 0, 0, 0);
        }
        send();
    }
    void ver_line(unsigned x, unsigned y1, unsigned y2) {
        // A column past the drawing area draws nothing: positions 23..29 stay dark.
        for (unsigned y = 0; y < 16 && x < 22; ++y) {
            pixel(y, x, y1 <= y && y <= y2 ? 51 : 0, 0, 0);
        }
        send();
    }
    void wipe() {
        for (unsigned k = 0; k < 22; ++k) {
            for (unsigned y = 0; y < 16; ++y) {
                row(y, k, 0, 0, 0);
            }
            send();
        }
    }
    void question(decode::Rgb background, decode::Rgb glyph) {
        for (unsigned y = 0; y < 16; ++y) {
            row(y, 22, background.red, background.green, background.blue);
        }
        for (unsigned column = 0; column < expected::COLUMNS; ++column) {
            glyph_column(column, glyph);
        }
        send();
    }
    // The question mark's pixels in `column`; false where it has none.
    bool glyph_column(unsigned column, decode::Rgb colour) {
        const std::uint16_t lit = expected::GLYPH[column];
        for (unsigned y = 0; y < 16; ++y) {
            if ((lit >> y) & 1U) {
                pixel(y, column, colour.red, colour.green, colour.blue);
            }
        }
        return lit != 0;
    }

    const Slots& slots() const { return slots_; }
    const std::vector<Slots>& frames() const { return frames_; }

private:
    void put(unsigned slot, unsigned row, unsigned bit) {
        slots_[slot] = static_cast<std::uint16_t>((slots_[slot] & ~(1U << row)) | (bit << row));
    }

    Slots slots_;
    std::vector<Slots> frames_;
};

// A buffer with every bit of every slot at random, positions past the
// drawing area too, so that a stray write anywhere shows.
Slots noise(unsigned seed) {
    std::mt19937 random(seed);
    Slots slots{};
    for (std::uint16_t& slot : slots) {
        slot = static_cast<std::uint16_t>(random());
    }
    return slots;
}

// What the strips showed, back in slots: the decoder reads the wire only.
Slots slots_of(const decode::Picture& picture) {
    Slots slots{};
    for (unsigned row = 0; row < 16; ++row) {
        for (unsigned p = 0; p < 30; ++p) {
            const decode::Rgb& c = picture[row][p];
            const std::uint32_t bits = (std::uint32_t{c.green} << 16) | (std::uint32_t{c.red} << 8) | c.blue;
            for (unsigned k = 0; k < 24; ++k) {
                slots[24 * p + k] = static_cast<std::uint16_t>(slots[24 * p + k] | (((bits >> (23 - k)) & 1U) << row));
            }
        }
    }
    return slots;
}

struct Case {
    std::string name;
    std::function<void(sim::Board&)> firmware;
    std::function<void(PerPixel&)> reference;
};

// Runs one case on the virtual board from a noisy buffer and compares every
// frame it sent, and the buffer it left, with the reference; returns the run
// for what else a test holds it to.
sim::RunResult expect_per_pixel(const Case& c, unsigned seed) {
    const Slots start = noise(seed);
    sim::RunResult run = native::run_board({}, [&](sim::Board& board) {
        scenario::bring_up();
        std::copy(start.begin(), start.end(), WS2812_IO_framedata);
        c.firmware(board);
        scenario::wait_until_ready();
        scenario::report_frame_buffer();
    });
    PerPixel expected(start);
    c.reference(expected);

    EXPECT_EQ(scenario::console(run), "") << c.name;
    const std::vector<std::uint16_t> left = scenario::slots(run);
    EXPECT_EQ(left.size(), 720U) << c.name;
    for (unsigned s = 0; s < 720 && s < left.size(); ++s) {
        if (left[s] != expected.slots()[s]) {
            ADD_FAILURE() << c.name << ": slot " << s << " left " << left[s] << ", expected " << expected.slots()[s];
            break;
        }
    }
    const decode::Decoding decoded = scenario::frames(run);
    EXPECT_TRUE(decoded.violations.empty()) << c.name;
    EXPECT_EQ(decoded.frames.size(), expected.frames().size()) << c.name;
    for (std::size_t f = 0; f < decoded.frames.size() && f < expected.frames().size(); ++f) {
        const Slots shown = slots_of(decoded.frames[f].leds);
        for (unsigned s = 0; s < 720; ++s) {
            if (shown[s] != expected.frames()[f][s]) {
                ADD_FAILURE() << c.name << ": frame " << f << ", slot " << s;
                break;
            }
        }
    }
    return run;
}

void expect_all_per_pixel(const std::vector<Case>& cases) {
    unsigned seed = 1;
    for (const Case& c : cases) {
        expect_per_pixel(c, seed++);
    }
}

}  // namespace

TEST(Fills, LinesRewriteTheirRowOrColumnAsPixelByPixel) {
    struct Line {
        unsigned at, first, last;
    };
    struct Operation {
        std::string name;
        void (*firmware)(std::uint8_t, std::uint16_t, std::uint16_t);
        void (PerPixel::*reference)(unsigned, unsigned, unsigned);
        std::vector<Line> lines;  // row or column, first and last lit
    };
    const Operation operations[] = {
        {"drawHorLine", drawHorLine, &PerPixel::hor_line,
         {{6, 5, 9}, {0, 9, 5}, {15, 7, 7}, {3, 20, 40}, {9, 22, 30}, {2, 0, 21}, {16, 0, 21}, {200, 3, 8},
          {6, 9, 5}, {6, 7, 7}, {6, 20, 40}, {6, 22, 30}, {6, 0, 21}}},
        {"drawVerLine", drawVerLine, &PerPixel::ver_line,
         {{12, 3, 5}, {0, 16, 0}, {21, 14, 40}, {5, 16, 20}, {7, 0, 15}, {29, 0, 15}, {30, 0, 15}, {12, 16, 0},
          {12, 14, 40}, {12, 16, 20}}},
    };
    std::vector<Case> cases;
    for (const Operation& op : operations) {
        for (const Line l : op.lines) {
            cases.push_back({op.name + "(" + std::to_string(l.at) + ", " + std::to_string(l.first) + ", " +
                                 std::to_string(l.last) + ")",
                             [&op, l](sim::Board&) {
                                 op.firmware(static_cast<std::uint8_t>(l.at), static_cast<std::uint16_t>(l.first),
                                             static_cast<std::uint16_t>(l.last));
                             },
                             [&op, l](PerPixel& p) { (p.*op.reference)(l.at, l.first, l.last); }});
        }
    }
    expect_all_per_pixel(cases);
}

TEST(Fills, TheWipeAndTheQuestionPicturesAreTheirPixelsFrameByFrame) {
    expect_all_per_pixel({
        {"clearScreen", [](sim::Board&) { clearScreen(); }, [](PerPixel& p) { p.wipe(); }},
        {"drawNormalQuestion", [](sim::Board&) { drawNormalQuestion(); },
         [](PerPixel& p) { p.question({}, {0, 17, 0}); }},
        {"drawInvertedQuestion(17, 22, 82)", [](sim::Board&) { drawInvertedQuestion(17, 22, 82); },
         [](PerPixel& p) { p.question({17, 22, 82}, {}); }},
        {"drawInvertedQuestion(255, 255, 255)", [](sim::Board&) { drawInvertedQuestion(255, 255, 255); },
         [](PerPixel& p) { p.question({255, 255, 255}, {}); }},
        {"drawInvertedQuestion(0, 0, 0)", [](sim::Board&) { drawInvertedQuestion(0, 0, 0); },
         [](PerPixel& p) { p.question({}, {}); }},
    });
}

// The block fill on its own: a set of rows over a run of positions.
TEST(Fills, ABlockFillIsEachOfItsPixelsInTurn) {
    struct Block {
        std::uint16_t rows, first, last;
        std::uint8_t red, green, blue;
    };
    std::vector<Case> cases;
    for (const Block b : {Block{ALL_ROWS, 0, 22, 0, 0, 34}, Block{0x8001, 3, 3, 1, 2, 3},
                          Block{0x00F0, 10, 40, 200, 100, 50}, Block{ALL_ROWS, 29, 65535, 255, 0, 255},
                          Block{ALL_ROWS, 5, 4, 9, 9, 9}, Block{0, 0, 29, 255, 255, 255},
                          Block{0x5A5A, 30, 31, 7, 7, 7}}) {
        cases.push_back({"fill rows " + std::to_string(b.rows) + ", " + std::to_string(b.first) + ".." +
                             std::to_string(b.last),
                         [b](sim::Board&) {
                             WS2812_framedata_fill(b.rows, b.first, b.last, b.red, b.green, b.blue);
                             WS2812_sendbuf(720);
                         },
                         [b](PerPixel& p) {
                             for (unsigned row = 0; row < 16; ++row) {
                                 if ((b.rows >> row & 1U) == 0) {
                                     continue;
                                 }
                                 for (unsigned x = b.first; x <= b.last && x < 30; ++x) {
                                     p.pixel(row, x, b.red, b.green, b.blue);
                                 }
                             }
                             p.send();
                         }});
    }
    expect_all_per_pixel(cases);
}

// Two colours by a mask per position: the rows of the mask take the one, all
// others the other, as far as the masks reach and never past the strip.
TEST(Fills, ATwoColourPictureIsEachOfItsPixelsInTurn) {
    std::vector<Case> cases;
    for (const std::size_t positions : {std::size_t{1}, std::size_t{23}, std::size_t{30}, std::size_t{40}}) {
        std::mt19937 random(static_cast<unsigned>(positions));
        std::vector<std::uint16_t> marks(positions);
        for (std::uint16_t& m : marks) {
            m = static_cast<std::uint16_t>(random());
        }
        const Colour back{90, 3, 250};
        const Colour mark{1, 128, 64};
        cases.push_back({std::to_string(positions) + " positions",
                         [marks, back, mark](sim::Board&) {
                             WS2812_framedata_setTwoColours(marks, back, mark);
                             WS2812_sendbuf(720);
                         },
                         [marks, back, mark](PerPixel& p) {
                             for (unsigned x = 0; x < marks.size(); ++x) {
                                 for (unsigned row = 0; row < 16; ++row) {
                                     const Colour& c = (marks[x] >> row & 1U) != 0 ? mark : back;
                                     p.pixel(row, x, c.red, c.green, c.blue);
                                 }
                             }
                             p.send();
                         }});
    }
    expect_all_per_pixel(cases);
}

// The reveal over the dim blue screen: each step first blackens its column,
// then, if the column holds any of the question mark, lights those pixels
// with one fill in a second frame; the steps keep their own pace from the cue.
TEST(Fills, TheRevealIsItsPixelsFrameByFrameOnItsOwnPace) {
    const sim::RunResult run = expect_per_pixel(
        {"drawQuestionMark",
         [](sim::Board& board) {
             instrNum = 19;
             waitForCue();
             for (std::uint8_t row = 0; row < 16; ++row) {
                 WS2812_framedata_setRow(row, 22, 0, 0, 34);
             }
             WS2812_sendbuf(720);
             instrNum = 20;
             waitForCue();
             drawQuestionMark();
             sim::report("returned", static_cast<std::int64_t>(board.show_time()));
             sim::report("clock", static_cast<std::int64_t>(readLifeClock()));
             sim::report("entry", instrNum);
         },
         [](PerPixel& p) {
             for (unsigned y = 0; y < 16; ++y) {
                 p.row(y, 22, expected::DIM_BLUE.red, expected::DIM_BLUE.green, expected::DIM_BLUE.blue);
             }
             p.send();
             for (unsigned k = 0; k < 22; ++k) {
                 const unsigned x = 21 - k;
                 p.ver_line(x, 16, 0);
                 if (p.glyph_column(x, expected::GLYPH_GREEN)) {
                     p.send();
                 }
             }
         }},
        1);
    EXPECT_EQ(run.value("entry"), 21);
    // 485 ms split into 22 steps drops the remainder: the steps are 22 ms apart
    // and the reveal returns 484 ms after its first step.
    EXPECT_EQ(run.value("clock"), 34269);
    EXPECT_NEAR(sim::to_ms(run.value("returned")), 34269.0, 0.01);

    // The blue screen, then 22 column clears and 17 glyph frames; each
    // step's first frame on its time.
    const decode::Decoding decoded = scenario::frames(run);
    ASSERT_EQ(decoded.frames.size(), 1U + 39U);
    std::size_t next = 1;
    for (unsigned k = 0; k < 22; ++k) {
        const double start = sim::to_ms(static_cast<std::int64_t>(decoded.frames[next].start - run.show_clock_zero));
        EXPECT_GE(start, 33785.0 + 22.0 * k) << "step " << k;
        EXPECT_LT(start, 33785.0 + 22.0 * k + 0.01) << "step " << k;
        next += expected::GLYPH[21 - k] != 0 ? 2 : 1;
    }
    EXPECT_EQ(next, decoded.frames.size());
}
