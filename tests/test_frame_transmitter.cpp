// One frame's life on the virtual board: TIM2 and three DMA streams clock the
// buffer onto PB0..PB15, the end-of-frame and latch interrupts raise the
// ready flag; and how starts and streams fail.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "board_scenarios.hpp"
#include "global.hpp"
#include "show/show_run.hpp"
#include "ws2812.hpp"

using sim::Time;

namespace {

constexpr Time TICK = 3;                // one TIM2 count at 24 MHz, in 1/72 us
constexpr Time BIT_PERIOD = 30 * TICK;  // 1.25 us
// The latch as the build asks for it, not as the firmware's header works it
// out: 50 bit periods, or 225 for WS2812B parts; one TIM2 interrupt at the
// frame's end and one for each further bit period, 51 by default.
constexpr unsigned LATCH_PERIODS = LEDSHOW_LATCH_BIT_PERIODS;
constexpr unsigned LATCH_TIM2_INTERRUPTS = LATCH_PERIODS + 1;

void draw_test_picture() {
    WS2812_framedata_setRow(0, 29, 255, 0, 0);
    WS2812_framedata_setPixel(3, 5, 1, 2, 3);
    WS2812_framedata_setPixel(4, 6, 4, 5, 6);
    WS2812_framedata_setPixel(15, 21, 0x80, 0x01, 0xFF);
}

bool handles_free() {
    for (const DMA_HandleTypeDef* h : {&hdma_tim2_up, &hdma_tim2_ch1, &hdma_tim2_ch2_ch4}) {
        if (h->Lock != HAL_UNLOCKED || h->State != HAL_DMA_STATE_READY) {
            return false;
        }
    }
    return true;
}

// What draw_test_picture() draws.
decode::Picture test_picture() {
    decode::Picture p{};
    for (decode::Rgb& led : p[0]) {
        led = {255, 0, 0};
    }
    p[3][5] = {1, 2, 3};
    p[4][6] = {4, 5, 6};
    p[15][21] = {0x80, 0x01, 0xFF};
    return p;
}

// Bit k (0..23) of an LED's colour word as a strip takes it: green, red,
// blue, each most significant bit first.
bool colour_bit(const decode::Rgb& c, unsigned k) {
    const std::uint8_t channel = k < 8 ? c.green : k < 16 ? c.red : c.blue;
    return ((channel >> (7 - k % 8)) & 1U) != 0U;
}

// Every edge of one line: its time, and whether it rises.
struct Edge {
    Time time;
    bool rises;
    friend bool operator==(const Edge&, const Edge&) = default;
};

std::vector<Edge> edges_of(const sim::PortTrace& port, unsigned line) {
    std::vector<Edge> edges;
    bool level = false;
    for (const sim::PinSample& s : port) {
        const bool now = ((s.levels >> line) & 1U) != 0U;
        if (now != level) {
            edges.push_back({s.time, now});
            level = now;
        }
    }
    return edges;
}

// The timer's counts place every edge: the line rises at each wrap (count 0)
// and falls at compare 1 (count 8) for a 0 or at compare 2 (count 17) for a
// 1, every period of 30 counts.
std::vector<Edge> edges_by_the_timer(const decode::Picture& picture, unsigned line, Time first_wrap) {
    std::vector<Edge> edges;
    for (unsigned slot = 0; slot < 720; ++slot) {
        const Time period = first_wrap + slot * BIT_PERIOD;
        const bool one = colour_bit(picture[line][slot / 24], slot % 24);
        edges.push_back({period, true});
        edges.push_back({period + (one ? 17 : 8) * TICK, false});
    }
    return edges;
}

std::string first_difference(const std::vector<Edge>& got, const std::vector<Edge>& want) {
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        if (i >= got.size() || i >= want.size() || got[i] != want[i]) {
            const auto describe = [](const std::vector<Edge>& edges, std::size_t at) {
                return at < edges.size() ? fmt::format("{} at {}", edges[at].rises ? "rise" : "fall", edges[at].time)
                                         : std::string("none");
            };
            return fmt::format("edge {} of {}: {}, the timer's count puts {}", i, want.size(), describe(got, i),
                               describe(want, i));
        }
    }
    return "";
}

}  // namespace

TEST(FrameTransmitter, OneFrameFromStartToReadyFlag) {
    const sim::RunResult run = native::run_board({}, [](sim::Board& board, native::NativeCpu& cpu) {
        cpu.set_vectors(scenario::counting_vectors());
        scenario::bring_up();
        sim::report("ready_before", WS2812_TX);
        draw_test_picture();
        WS2812_sendbuf(720);
        sim::report("started", static_cast<std::int64_t>(board.now()));  // the CEN write was the last access
        sim::report("flag_after_start", WS2812_TX);
        scenario::wait_until_ready();
        sim::report("ready", static_cast<std::int64_t>(board.now()));
        sim::report("tim2_interrupts", scenario::tim2_interrupts());
        sim::report("handles_free", handles_free());
        sim::report("counter_running", board.tim2.running());
        sim::report("dier", board.tim2.dier());
        sim::report("overflows", TIM2_overflows);
        sim::report("lines", board.gpio_b.levels());
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone);
    EXPECT_EQ(run.value("ready_before"), 1);
    EXPECT_EQ(run.value("flag_after_start"), 0);

    // The counter starts at 29, so the first wrap, and with it the first
    // edge, comes one tick after the start.
    const auto started = static_cast<Time>(run.value("started"));
    const Time first_wrap = started + TICK;
    for (unsigned line = 0; line < 16; ++line) {
        EXPECT_EQ(first_difference(edges_of(run.trace.ports[sim::PORT_B], line),
                                   edges_by_the_timer(test_picture(), line, first_wrap)),
                  "")
            << "PB" << line;
    }

    // The flag rises in TIM2 interrupt LATCH_PERIODS + 1 after the frame:
    // at the earliest LATCH_PERIODS bit periods after the last period
    // began, so the lines rest low for at least one period less after it.
    // The end-of-frame handler outlasts the 13 ticks left of the last period,
    // so that period's update merges into the first latch interrupt and the
    // latch is one period longer, never shorter.
    const auto ready = static_cast<Time>(run.value("ready"));
    const Time last_period_ends = first_wrap + 720 * BIT_PERIOD;
    EXPECT_EQ(run.value("tim2_interrupts"), LATCH_TIM2_INTERRUPTS);
    EXPECT_GE(ready, last_period_ends + (LATCH_PERIODS - 1) * BIT_PERIOD);
    EXPECT_LT(ready, last_period_ends + (LATCH_PERIODS + 1) * BIT_PERIOD);
    EXPECT_GE(ready - last_period_ends, 49 * BIT_PERIOD) << "a WS2812 takes 50 us low as the end of a frame";

    EXPECT_EQ(run.value("handles_free"), 1);
    EXPECT_EQ(run.value("counter_running"), 0);
    EXPECT_EQ(run.value("dier"), 0);
    EXPECT_EQ(run.value("overflows"), 0);
    EXPECT_EQ(run.value("lines"), 0);

    const decode::Decoding decoded = scenario::frames(run);
    ASSERT_EQ(decoded.frames.size(), 1U);
    EXPECT_TRUE(decoded.violations.empty()) << decoded.violations.front().what;
    EXPECT_EQ(decoded.frames[0].leds, test_picture());
}

TEST(FrameTransmitter, TheSameBufferSentTwiceGivesTwoIdenticalFrames) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        scenario::bring_up();
        draw_test_picture();
        scenario::report_frame_buffer("before");
        WS2812_sendbuf(720);
        scenario::wait_until_ready();
        WS2812_sendbuf(720);
        scenario::wait_until_ready();
        scenario::report_frame_buffer("after");
    });
    const decode::Decoding decoded = scenario::frames(run);
    ASSERT_EQ(decoded.frames.size(), 2U);
    EXPECT_TRUE(decoded.violations.empty());
    EXPECT_EQ(decoded.frames[0].leds, decoded.frames[1].leds);
    EXPECT_EQ(scenario::slots(run, "before"), scenario::slots(run, "after"));

    // Between the frames every line rests low, long enough for the part.
    const Time gap = decoded.frames[1].start - decoded.frames[0].end;
    EXPECT_GE(sim::to_ns(static_cast<std::int64_t>(gap)), scenario::led_part().reset);
}

TEST(FrameTransmitter, AHeldStreamRefusesAStartAndKeepsItsChannel) {
    const sim::RunResult run = native::run_board({}, [](sim::Board& board) {
        scenario::bring_up();
        sim::report("first", HAL_DMA_Start_IT(&hdma_tim2_ch1, 0x20000000, 0x40010C0C, 720));
        const std::uint32_t ccr = board.dma.ccr(5);
        sim::report("second", HAL_DMA_Start_IT(&hdma_tim2_ch1, 0x20000100, 0x40010C0C, 5));
        sim::report("count", board.dma.cndtr(5));
        sim::report("ccr_unchanged", board.dma.ccr(5) == ccr);
    });
    EXPECT_EQ(run.value("first"), HAL_OK);
    EXPECT_EQ(run.value("second"), HAL_BUSY);
    EXPECT_EQ(run.value("count"), 720);
    EXPECT_EQ(run.value("ccr_unchanged"), 1);
}

// A start while a frame is in flight finds the streams' handles held. Each
// report holds the caller for its seven characters (0.61 ms): by the time the
// data stream is started the frame has ended and released its handle, so
// that stream runs alone. Once it is done, frames are whole again.
TEST(FrameTransmitter, AStartDuringAFrameReportsTheRefusedStreamsAndGoesOn) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        scenario::bring_up();
        draw_test_picture();
        WS2812_sendbuf(720);
        WS2812_sendbuf(720);  // against the ready-flag protocol
        scenario::wait_until_ready();
        while (!handles_free()) {
            platform_idle_hint();
        }
        WS2812_sendbuf(720);
        scenario::wait_until_ready();
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone);
    EXPECT_EQ(scenario::console(run), "Error 1Error 2");
    const decode::Decoding decoded = scenario::frames(run);
    ASSERT_FALSE(decoded.frames.empty());
    EXPECT_EQ(decoded.frames.back().leds[3][5], (decode::Rgb{1, 2, 3}));
    EXPECT_EQ(decoded.frames.back().leds[15][21], (decode::Rgb{0x80, 0x01, 0xFF}));
}

TEST(FrameTransmitter, EachRefusedStreamHasItsOwnReport) {
    struct Case {
        DMA_HandleTypeDef* held;
        const char* text;
    };
    for (const Case& c : {Case{&hdma_tim2_up, "Error 1"}, Case{&hdma_tim2_ch2_ch4, "Error 2"},
                          Case{&hdma_tim2_ch1, "Error 3"}}) {
        const sim::RunResult run = native::run_board({}, [&c](sim::Board& board) {
            scenario::bring_up();
            c.held->Lock = HAL_LOCKED;  // as if its last transfer were never handled
            WS2812_sendbuf(720);
            sim::report("running", board.tim2.running());
        });
        EXPECT_EQ(scenario::console(run), c.text);
        EXPECT_EQ(run.value("running"), 1) << "the start goes on after the report";
    }
}

// A bus error on any stream ends the frame early with the lines low; the next
// frame arms all three streams again and is whole.
TEST(FrameTransmitter, ATransferErrorOnAnyStreamLeavesTheNextFrameWhole) {
    struct Case {
        const char* fault;
        DMA_HandleTypeDef* handle;
    };
    for (const Case& c : {Case{"dma-error-high", &hdma_tim2_up}, Case{"dma-error-data", &hdma_tim2_ch1},
                          Case{"dma-error-low", &hdma_tim2_ch2_ch4}}) {
        sim::RunOptions options;
        ASSERT_TRUE(show::apply_fault(options.faults, c.fault)) << c.fault;
        const sim::RunResult run = native::run_board(options, [&c](sim::Board&) {
            scenario::bring_up();
            draw_test_picture();
            WS2812_sendbuf(720);
            scenario::wait_until_ready();
            sim::report("error_code", c.handle->ErrorCode);
            sim::report("handles_free", handles_free());
            WS2812_sendbuf(720);
            scenario::wait_until_ready();
        });
        ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << c.fault;
        EXPECT_EQ(run.value("error_code"), HAL_DMA_ERROR_TE) << c.fault;
        EXPECT_EQ(run.value("handles_free"), 1) << c.fault;
        EXPECT_EQ(scenario::console(run), "") << c.fault;
        const decode::Decoding decoded = scenario::frames(run);
        ASSERT_FALSE(decoded.frames.empty()) << c.fault;
        EXPECT_EQ(decoded.frames.back().leds, test_picture()) << c.fault;
    }
}

// Where a stream fails at a bit that some rows send as a 1, the handler's
// cut must bring those lines down: a failed low stream leaves them high from
// the rise, and after a failed high stream the data word still raises them,
// 8 ticks late, before any handler can stop its request. A failed data
// stream leaves every line high until the low stream's word, or for good if
// the cut stops that stream first. So the failed bit itself may be no bit a
// strip can read; that is all: within a bit period every line is low, and
// stays low through a latch the part takes, with no line rising again until
// the next frame, which is whole. The strips keep the LEDs before the failed
// one.
TEST(FrameTransmitter, AStreamFailingAtABitOfOnesCutsItsFrameWithEveryLineLow) {
    // Rows 0..7 full yellow: a 1 in every slot but the blue byte's.
    const auto draw = [] {
        draw_test_picture();
        WS2812_framedata_fill(0x00FF, 0, 29, 0xFF, 0xFF, 0);
    };
    decode::Picture picture = test_picture();
    for (unsigned row = 0; row < 8; ++row) {
        picture[row].fill({0xFF, 0xFF, 0});
    }
    constexpr unsigned FAILED_SLOT = show::INJECTED_ERROR_TRANSFER;
    constexpr unsigned WHOLE_LEDS = FAILED_SLOT / 24;
    std::uint16_t ones = 0;
    for (unsigned row = 0; row < 16; ++row) {
        const bool one = colour_bit(picture[row][WHOLE_LEDS], FAILED_SLOT % 24);
        ones = static_cast<std::uint16_t>(ones | (one ? 1U << row : 0U));
    }
    ASSERT_EQ(ones, 0x00FF) << "the failed slot is a 1 on some rows and a 0 on the others";
    decode::Picture kept{};
    for (unsigned row = 0; row < 16; ++row) {
        std::copy_n(picture[row].begin(), WHOLE_LEDS, kept[row].begin());
    }

    struct Case {
        const char* fault;
        Time request;  // the stream's request in each bit period, in ticks after the wrap
    };
    for (const Case& c : {Case{"dma-error-high", 0}, Case{"dma-error-data", 8}, Case{"dma-error-low", 17}}) {
        SCOPED_TRACE(c.fault);
        sim::RunOptions options;
        ASSERT_TRUE(show::apply_fault(options.faults, c.fault));
        const sim::RunResult run = native::run_board(options, [&draw](sim::Board& board) {
            scenario::bring_up();
            draw();
            WS2812_sendbuf(720);
            sim::report("started", static_cast<std::int64_t>(board.now()));
            scenario::wait_until_ready();
            sim::report("ready", static_cast<std::int64_t>(board.now()));
            WS2812_sendbuf(720);
            sim::report("next_started", static_cast<std::int64_t>(board.now()));
            scenario::wait_until_ready();
        });
        ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone);
        EXPECT_EQ(scenario::console(run), "");
        const sim::PortTrace& port = run.trace.ports[sim::PORT_B];
        const Time first_wrap = static_cast<Time>(run.value("started")) + TICK;
        const Time failed_wrap = first_wrap + FAILED_SLOT * BIT_PERIOD;
        const Time fault = failed_wrap + c.request * TICK;
        const Time ready = static_cast<Time>(run.value("ready"));
        const Time next_wrap = static_cast<Time>(run.value("next_started")) + TICK;

        // Up to the failed bit, every edge where the timer puts it.
        for (unsigned line = 0; line < 16; ++line) {
            std::vector<Edge> before;
            for (const Edge& e : edges_of(port, line)) {
                if (e.time < failed_wrap) {
                    before.push_back(e);
                }
            }
            std::vector<Edge> want = edges_by_the_timer(picture, line, first_wrap);
            want.resize(2 * FAILED_SLOT);
            EXPECT_EQ(first_difference(before, want), "") << "PB" << line;
        }

        // The lines' last change before the next frame: every line low
        // there, within a bit period of the fault; no rise after the data
        // word of the failed bit.
        const sim::PinSample* cut = nullptr;
        std::uint16_t at_fault = 0;
        for (const sim::PinSample& s : port) {
            if (s.time >= next_wrap) {
                break;
            }
            if (s.time <= fault) {
                at_fault = s.levels;
            }
            if (s.time > failed_wrap + 8 * TICK) {
                EXPECT_EQ(s.levels & ~at_fault, 0) << "a line rises at " << s.time - fault << " after the fault";
            }
            cut = &s;
        }
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(cut->levels, 0) << "lines high from " << cut->time - fault << " after the fault to the next frame";
        EXPECT_LT(cut->time, fault + BIT_PERIOD);
        if (c.request != 0) {
            EXPECT_EQ(at_fault & ones, ones) << "the rows of ones are high at the fault";
        }
        EXPECT_LE(ready, next_wrap);
        EXPECT_GE(sim::to_ns(static_cast<std::int64_t>(ready - cut->time)), scenario::led_part().reset)
            << "the latch after the cut";

        // No timing violation but the cut frame's: its count of bits, and
        // the failed bit itself (with the fall before a late rise).
        const decode::Decoding decoded = scenario::frames(run);
        EXPECT_EQ(decoded.violation_count, decoded.violations.size());
        unsigned cut_counts = 0;
        for (const decode::Violation& v : decoded.violations) {
            if (v.what.find("not whole LEDs") != std::string::npos) {
                cut_counts += v.time < failed_wrap ? 1U : 0U;
                continue;
            }
            EXPECT_GE(v.time, failed_wrap - BIT_PERIOD) << "PB" << v.line << ": " << v.what;
            EXPECT_LE(v.time, cut->time) << "PB" << v.line << ": " << v.what;
        }
        EXPECT_EQ(cut_counts, 16U) << "each line's frame cut after its failed bit";
        ASSERT_EQ(decoded.frames.size(), 2U);
        EXPECT_EQ(decoded.frames[0].leds, kept) << "only the LEDs before the failed one";
        EXPECT_EQ(decoded.frames[1].leds, picture);
    }
}

// A zero count would arm streams that never complete; more than 720 slots
// would be read from beyond the buffer.
TEST(FrameTransmitter, SendSizesOutsideTheBufferAreHandledSafely) {
    const sim::RunResult run = native::run_board({}, [](sim::Board& board) {
        scenario::bring_up();
        draw_test_picture();
        WS2812_sendbuf(0);
        sim::report("flag_after_zero", WS2812_TX);
        sim::report("running_after_zero", board.tim2.running());
        WS2812_sendbuf(721);
        sim::report("count_after_oversize", board.dma.cndtr(5));
        scenario::wait_until_ready();
        WS2812_sendbuf(100000);
        scenario::wait_until_ready();
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone);
    EXPECT_EQ(run.value("flag_after_zero"), 1);
    EXPECT_EQ(run.value("running_after_zero"), 0);
    EXPECT_EQ(run.value("count_after_oversize"), 720);
    const decode::Decoding decoded = scenario::frames(run);
    EXPECT_EQ(decoded.frames.size(), 2U);
    EXPECT_TRUE(decoded.violations.empty());
}
