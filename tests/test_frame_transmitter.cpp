// One frame's life on the virtual board: TIM2 and three DMA streams clock the
// buffer onto PB0..PB15, the end-of-frame and latch interrupts raise the
// ready flag; and how starts and streams fail.
#include <gtest/gtest.h>

#include "board_scenarios.hpp"
#include "global.hpp"
#include "show/show_run.hpp"
#include "ws2812.hpp"

using sim::Time;

namespace {

constexpr Time TICK = 3;                // one TIM2 count at 24 MHz, in 1/72 us
constexpr Time BIT_PERIOD = 30 * TICK;  // 1.25 us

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

// The first rising edge on PB0..PB15 at or after `from`.
Time first_rise(const sim::RunResult& run, Time from) {
    for (const sim::PinSample& s : run.trace.ports[sim::PORT_B]) {
        if (s.time >= from && s.levels != 0) {
            return s.time;
        }
    }
    return sim::NEVER;
}

}  // namespace

TEST(FrameTransmitter, OneFrameFromStartToReadyFlag) {
    sim::RunOptions options;
    options.vectors = scenario::counting_vectors();
    const sim::RunResult run = sim::run_board(options, [](sim::Board& board) {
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

    const auto started = static_cast<Time>(run.value("started"));
    EXPECT_EQ(first_rise(run, started), started + TICK) << "the first high write comes one tick after the start";

    // The flag rises in the 51st TIM2 interrupt: at the earliest 50 bit
    // periods after the last period began, 769 periods and a tick after the
    // start. The end-of-frame handler outlasts the 13 ticks left of the last
    // period, so that period's update merges into the first latch interrupt
    // and the latch is one period longer, never shorter.
    const auto ready = static_cast<Time>(run.value("ready"));
    const Time earliest = started + TICK + 769 * BIT_PERIOD;
    EXPECT_EQ(run.value("tim2_interrupts"), 51);
    EXPECT_GE(ready, earliest);
    EXPECT_GE(sim::to_ns(static_cast<std::int64_t>(ready - started)), 961'250);
    EXPECT_LT(ready, earliest + 2 * BIT_PERIOD);

    EXPECT_EQ(run.value("handles_free"), 1);
    EXPECT_EQ(run.value("counter_running"), 0);
    EXPECT_EQ(run.value("dier"), 0);
    EXPECT_EQ(run.value("overflows"), 0);
    EXPECT_EQ(run.value("lines"), 0);

    const decode::Decoding decoded = scenario::frames(run);
    ASSERT_EQ(decoded.frames.size(), 1U);
    EXPECT_TRUE(decoded.violations.empty()) << decoded.violations.front().what;
    EXPECT_EQ(decoded.frames[0].start, started + TICK);
    EXPECT_EQ(decoded.frames[0].leds[3][5], (decode::Rgb{1, 2, 3}));
    EXPECT_EQ(decoded.frames[0].leds[15][21], (decode::Rgb{0x80, 0x01, 0xFF}));
}

TEST(FrameTransmitter, TheSameBufferSentTwiceGivesTwoIdenticalFrames) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board&) {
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

    // Between the frames every line rests low, for at least the latch.
    const Time gap = decoded.frames[1].start - decoded.frames[0].end;
    EXPECT_GE(sim::to_ns(static_cast<std::int64_t>(gap)), 50'000);
}

TEST(FrameTransmitter, TheTimerAndStreamsAreSetUpAndIdle) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board& board) {
        scenario::bring_up();
        for (const std::uint32_t offset : {0x00U, 0x0CU, 0x20U, 0x28U, 0x2CU, 0x34U, 0x38U, 0x18U, 0x08U, 0x04U}) {
            sim::report("TIM2+" + std::to_string(offset), board.tim2.register_at(offset));
        }
        for (const unsigned channel : {2U, 5U, 7U}) {
            sim::report("CCR" + std::to_string(channel), board.dma.ccr(channel));
        }
        for (const int irq : {12, 15, 17, 28}) {
            const int exception = irq + sim::FIRST_IRQ_EXCEPTION;
            sim::report("priority" + std::to_string(irq), board.nvic.priority_byte(exception) >> 4);
            sim::report("enabled" + std::to_string(irq), board.nvic.enabled(exception));
        }
        sim::report("PA1", board.gpio_a.config_code(1));
        sim::report("flag", WS2812_TX);
    });
    EXPECT_EQ(run.value("TIM2+0"), 0) << "CR1: counter stopped, counting up";
    EXPECT_EQ(run.value("TIM2+12"), 0) << "DIER";
    EXPECT_EQ(run.value("TIM2+32"), 0) << "CCER: no output ever enabled";
    EXPECT_EQ(run.value("TIM2+40"), 2) << "PSC";
    EXPECT_EQ(run.value("TIM2+44"), 29) << "ARR";
    EXPECT_EQ(run.value("TIM2+52"), 8) << "CCR1";
    EXPECT_EQ(run.value("TIM2+56"), 17) << "CCR2";
    EXPECT_EQ(run.value("TIM2+24"), 0x6800) << "CCMR1: OC1 frozen, OC2 PWM 1 with preload";
    EXPECT_EQ(run.value("TIM2+8"), 0) << "SMCR: internal clock";
    EXPECT_EQ(run.value("TIM2+4"), 0) << "CR2: no trigger output";
    // DIR, PSIZE 16, MSIZE 16, PL high; MINC only on the data stream; not enabled.
    EXPECT_EQ(run.value("CCR2"), 0x2510);
    EXPECT_EQ(run.value("CCR5"), 0x2590);
    EXPECT_EQ(run.value("CCR7"), 0x2510);
    EXPECT_EQ(run.value("priority12"), 1);
    EXPECT_EQ(run.value("priority15"), 2);
    EXPECT_EQ(run.value("priority17"), 0);
    EXPECT_EQ(run.value("priority28"), 0);
    for (const char* irq : {"enabled12", "enabled15", "enabled17", "enabled28"}) {
        EXPECT_EQ(run.value(irq), 1) << irq;
    }
    EXPECT_EQ(run.value("PA1"), 0xB) << "alternate-function push-pull, 50 MHz";
    EXPECT_EQ(run.value("flag"), 1);
}

TEST(FrameTransmitter, AHeldStreamRefusesAStartAndKeepsItsChannel) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board& board) {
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
    const sim::RunResult run = sim::run_board({}, [](sim::Board&) {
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
        const sim::RunResult run = sim::run_board({}, [&c](sim::Board& board) {
            scenario::bring_up();
            c.held->Lock = HAL_LOCKED;  // as if its last transfer were never handled
            WS2812_sendbuf(720);
            sim::report("running", board.tim2.running());
        });
        EXPECT_EQ(scenario::console(run), c.text);
        EXPECT_EQ(run.value("running"), 1) << "the start goes on after the report";
    }
}

// A bus error on the low stream ends the frame like its completion; on the
// high or data stream the frame runs on and ends with the low stream. Either
// way the next frame arms all three streams again.
TEST(FrameTransmitter, ATransferErrorOnAnyStreamLeavesTheNextFrameWhole) {
    struct Case {
        const char* stream;
        const char* fault;
        DMA_HandleTypeDef* handle;
    };
    const Case cases[] = {
        {"high", "dma-error-high", &hdma_tim2_up},
        {"data", "dma-error-data", &hdma_tim2_ch1},
        {"low", "dma-error-low", &hdma_tim2_ch2_ch4},
    };
    for (const Case& c : cases) {
        sim::RunOptions options;
        ASSERT_TRUE(show::apply_fault(options.faults, c.fault));
        const sim::RunResult run = sim::run_board(options, [&c](sim::Board&) {
            scenario::bring_up();
            draw_test_picture();
            WS2812_sendbuf(720);
            scenario::wait_until_ready();
            sim::report("error_code", c.handle->ErrorCode);
            sim::report("handles_free", handles_free());
            WS2812_sendbuf(720);
            scenario::wait_until_ready();
        });
        ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << c.stream;
        EXPECT_EQ(run.value("error_code"), HAL_DMA_ERROR_TE) << c.stream;
        EXPECT_EQ(run.value("handles_free"), 1) << c.stream;
        EXPECT_EQ(scenario::console(run), "") << c.stream;
        const decode::Decoding decoded = scenario::frames(run);
        ASSERT_FALSE(decoded.frames.empty()) << c.stream;
        const decode::Frame& last = decoded.frames.back();
        EXPECT_EQ(last.leds[3][5], (decode::Rgb{1, 2, 3})) << c.stream;
        EXPECT_EQ(last.leds[15][21], (decode::Rgb{0x80, 0x01, 0xFF})) << c.stream;
    }
}

// A zero count would arm streams that never complete; more than 720 slots
// would be read from beyond the buffer.
TEST(FrameTransmitter, SendSizesOutsideTheBufferAreHandledSafely) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board& board) {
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
