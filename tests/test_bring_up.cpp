// From reset to the show: what bring-up leaves in the registers, why its
// order matters, and where each failure of the hardware ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "board_scenarios.hpp"
#include "global.hpp"
#include "main.hpp"
#include "ws2812.hpp"
#include "exports/supply.hpp"
#include "show/play_show.hpp"

namespace {

// The show up to its first cue: bring-up, then the first heart.
const show::ShowRun& first_heart() {
    static const show::ShowRun show = [] {
        sim::RunOptions options;
        options.horizon_on_show_clock = 12'900 * sim::UNITS_PER_MS;
        return show::play_show(options, scenario::led_part());
    }();
    return show;
}

sim::RunOptions with_fault(const std::string& name) {
    sim::RunOptions options;
    EXPECT_TRUE(show::apply_fault(options.faults, name)) << name;
    options.horizon_on_show_clock = 12'900 * sim::UNITS_PER_MS;
    return options;
}

// A register's bits under `mask` as bring-up must leave them, and why.
struct RegisterBits {
    const char* name;
    std::uint32_t mask;
    std::uint32_t value;
    const char* why;
};

constexpr std::uint32_t ALL = 0xFFFFFFFFU;

// A pin's four mode and configuration bits in its port's CRL or CRH.
constexpr std::uint32_t pin_bits(unsigned pin) { return 0xFU << (4 * (pin % 8)); }
constexpr std::uint32_t pin_code(unsigned pin, std::uint32_t code) { return code << (4 * (pin % 8)); }
constexpr std::uint32_t AF_PUSH_PULL_50MHZ = 0xB;
constexpr std::uint32_t FLOATING_INPUT = 0x4;
constexpr std::uint32_t PUSH_PULL_2MHZ = 0x2;

constexpr RegisterBits AFTER_BRING_UP[] = {
    // Clock tree: 72 MHz from the 8 MHz crystal.
    {"RCC.CFGR", 0x3, 0x2, "SW: the PLL drives the system clock"},
    {"RCC.CFGR", 0xC, 0x8, "SWS: the system clock runs on the PLL"},
    {"RCC.CFGR", 0xF0, 0, "AHB /1"},
    {"RCC.CFGR", 0x700, 0x400, "APB1 /2: 36 MHz, its timers doubled to 72"},
    {"RCC.CFGR", 0x3800, 0, "APB2 /1"},
    {"RCC.CFGR", 0x30000, 0x10000, "PLL from the crystal, undivided"},
    {"RCC.CFGR", 0x3C0000, 0x1C0000, "PLL x9"},
    {"RCC.CFGR", 0x400000, 0, "USB clock: PLL / 1.5"},
    {"RCC.CR", 0x03030000, 0x03030000, "HSE and PLL on and ready"},
    {"FLASH.ACR", 0x17, 0x12, "two wait states, prefetch on"},
    // Interrupt levels and the tick.
    {"SCB.AIRCR", 0x700, 0x300, "priority grouping: four pre-emption bits"},
    {"SCB.SHPR1", ALL, 0, "MemManage, BusFault, UsageFault at 0"},
    {"SCB.SHPR2", ALL, 0, "SVCall at 0"},
    {"SCB.SHPR3", ALL, 0x10000000, "DebugMonitor and PendSV at 0, SysTick at 1"},
    {"NVIC.IP12", 0xFF, 1 << 4, "DMA1 channel 2 (high stream) at level 1"},
    {"NVIC.IP15", 0xFF, 2 << 4, "DMA1 channel 5 (data stream) at level 2"},
    {"NVIC.IP17", 0xFF, 0, "DMA1 channel 7 (end of frame) at level 0"},
    {"NVIC.IP28", 0xFF, 0, "TIM2 (latch) at level 0"},
    {"NVIC.IP20", 0xFF, 0, "USB at level 0, never enabled"},
    {"NVIC.ISER0", ALL, (1U << 12) | (1U << 15) | (1U << 17) | (1U << 28), "DMA1 channels 2, 5, 7 and TIM2 enabled"},
    {"NVIC.ISER1", ALL, 0, "nothing else enabled"},
    {"SysTick.LOAD", ALL, 71999, "a tick every 72000 core clocks"},
    {"SysTick.CTRL", 0x7, 0x7, "on, interrupting, on the core clock"},
    // Pins.
    {"GPIOA.CRL", pin_bits(1), pin_code(1, AF_PUSH_PULL_50MHZ), "PA1: TIM2 channel 2, never enabled"},
    {"GPIOA.CRL", pin_bits(2), pin_code(2, AF_PUSH_PULL_50MHZ), "PA2: USART2 TX"},
    {"GPIOA.CRL", pin_bits(3), pin_code(3, FLOATING_INPUT), "PA3: USART2 RX"},
    {"GPIOA.CRL", pin_bits(4), pin_code(4, AF_PUSH_PULL_50MHZ), "PA4: SPI1 NSS"},
    {"GPIOA.CRL", pin_bits(5), pin_code(5, AF_PUSH_PULL_50MHZ), "PA5: SPI1 SCK"},
    {"GPIOA.CRL", pin_bits(6), pin_code(6, FLOATING_INPUT), "PA6: SPI1 MISO"},
    {"GPIOA.CRL", pin_bits(7), pin_code(7, AF_PUSH_PULL_50MHZ), "PA7: SPI1 MOSI"},
    {"GPIOA.CRH", pin_bits(13), pin_code(13, FLOATING_INPUT), "PA13: serial-wire debug, as at reset"},
    {"GPIOA.CRH", pin_bits(14), pin_code(14, FLOATING_INPUT), "PA14: serial-wire debug, as at reset"},
    {"GPIOA.CRH", pin_bits(15), pin_code(15, FLOATING_INPUT), "PA15: input"},
    {"GPIOB.CRL", ALL, 0x22222222, "PB0..PB7: push-pull outputs, 2 MHz"},
    {"GPIOB.CRH", ALL, 0x22222222, "PB8..PB15: push-pull outputs, 2 MHz"},
    {"GPIOC.CRH", pin_bits(14), pin_code(14, PUSH_PULL_2MHZ), "PC14: output"},
    {"GPIOC.CRH", pin_bits(15), pin_code(15, PUSH_PULL_2MHZ), "PC15: output"},
    {"GPIOC.ODR", 0xC000, 0, "PC14 and PC15 driven low"},
    {"AFIO.MAPR", ALL, 0x02000000, "JTAG off, serial-wire debug on, nothing remapped"},
    // Console and SPI.
    {"USART2.BRR", ALL, 313, "36 MHz / 115200 = 312.5 clocks a bit: 313, within 0.2 % of the rate"},
    {"USART2.CR1", ALL, 0x200C, "enabled, transmitter and receiver on, 8N1"},
    {"USART2.CR2", 0x3000, 0, "one stop bit"},
    {"USART2.CR3", ALL, 0, "no flow control"},
    {"SPI1.CR1", ALL, 0x010C, "master, clock /4, mode 0, 8 bits, MSB first, off"},
    {"SPI1.CR2", ALL, 0x0004, "NSS driven by the peripheral"},
    {"SPI1.CRCPR", ALL, 10, "CRC polynomial"},
    // The bit timer, stopped until the first frame.
    {"TIM2.CR1", ALL, 0, "counter stopped, counting up"},
    {"TIM2.CR2", ALL, 0, "no trigger output"},
    {"TIM2.SMCR", ALL, 0, "internal clock"},
    {"TIM2.DIER", ALL, 0, "no DMA request or interrupt before a frame"},
    {"TIM2.CCER", ALL, 0, "no channel output, ever"},
    {"TIM2.CCMR1", ALL, 0x6800, "OC1 frozen; OC2 PWM mode 1 with preload"},
    {"TIM2.PSC", ALL, 2, "72 MHz / 3: a count every 1/24 us"},
    {"TIM2.ARR", ALL, 29, "30 counts a bit period, 1.25 us"},
    {"TIM2.CCR1", ALL, 8, "compare 1, the data write: zero-bits fall 333 ns into the period"},
    {"TIM2.CCR2", ALL, 17, "compare 2, the low write: one-bits fall 708 ns into the period"},
    // The three streams, programmed but not enabled.
    {"DMA1.CCR2", ALL, 0x2510, "high stream: memory to GPIOB, 16 bits each side, priority high, fixed address"},
    {"DMA1.CCR5", ALL, 0x2590, "data stream: the same, walking through the frame buffer"},
    {"DMA1.CCR7", ALL, 0x2510, "low stream: the same as the high stream"},
};

}  // namespace

TEST(BringUp, LeavesEveryRegisterAsTheBoardNeedsIt) {
    ASSERT_TRUE(first_heart().show_began.has_value());
    const auto& registers = first_heart().registers_at_show;
    for (const RegisterBits& r : AFTER_BRING_UP) {
        const auto it = registers.find(r.name);
        ASSERT_NE(it, registers.end()) << r.name;
        EXPECT_EQ(it->second & r.mask, r.value)
            << fmt::format("{} reads {:#010x}, under {:#x}: {}", r.name, it->second, r.mask, r.why);
    }
}

TEST(BringUp, ShowClockZeroIsTheTicksRestartAfterTheClockSwitch) {
    const show::ShowRun& show = first_heart();
    ASSERT_TRUE(show.show_began.has_value());
    // The crystal's 2 ms and the PLL's lock time come before it.
    EXPECT_GT(show.run.show_clock_zero, 2 * sim::UNITS_PER_MS);
    EXPECT_GE(*show.show_began, show.run.show_clock_zero);
    EXPECT_LT(*show.show_began - show.run.show_clock_zero, sim::UNITS_PER_MS) << "lifeClock is still 0";
}

// PB3 and PB4 belong to the debug port until HAL_MspInit switches JTAG off.
TEST(BringUpOrder, RowsThreeAndFourStayDarkWhileTheDebugPortOwnsTheirPins) {
    for (const bool release_jtag : {false, true}) {
        const sim::RunResult run = native::run_board({}, [release_jtag](sim::Board&) {
            if (release_jtag) {
                HAL_Init();
            }
            SystemClock_Config();
            MX_GPIO_Init();
            MX_DMA_Init();
            MX_TIM2_Init();
            for (std::uint8_t row = 0; row < 16; ++row) {
                WS2812_framedata_setRow(row, 21, 40, 40, 40);
            }
            WS2812_sendbuf(720);
            scenario::wait_until_ready();
        });
        const decode::Decoding decoded = scenario::frames(run);
        ASSERT_EQ(decoded.frames.size(), 1U) << release_jtag;
        const decode::Frame& frame = decoded.frames[0];
        for (unsigned row = 0; row < 16; ++row) {
            const bool dark = !release_jtag && (row == 3 || row == 4);
            const decode::Rgb expected = dark ? decode::Rgb{} : decode::Rgb{40, 40, 40};
            EXPECT_EQ(frame.leds[row][0], expected) << "row " << row;
        }
        EXPECT_EQ(frame.strips, release_jtag ? 0xFFFF : 0xFFE7);
    }
}

TEST(BringUpOrder, TheDmaChannelsNeedTheDma1ClockFirst) {
    const sim::RunResult run = native::run_board({}, [](sim::Board& board) {
        HAL_Init();
        SystemClock_Config();
        MX_GPIO_Init();
        MX_TIM2_Init();  // without MX_DMA_Init: no DMA1 clock
        sim::report("ccr5", board.dma.ccr(5));
    });
    EXPECT_EQ(run.value("ccr5"), 0) << "writes to an unclocked peripheral are lost";
}

TEST(BringUpOrder, TheSerialPinsNeedThePortClockTurnedOnEarlier) {
    const sim::RunResult run = native::run_board({}, [](sim::Board& board) {
        HAL_Init();
        SystemClock_Config();
        MX_USART2_UART_Init();  // before MX_GPIO_Init: GPIOA has no clock yet
        MX_SPI1_Init();
        sim::report("pa2", board.gpio_a.config_code(2));
        sim::report("pa5", board.gpio_a.config_code(5));
        sendchar('E');
        sim::report("written", static_cast<std::int64_t>(board.usart2.written().size()));
    });
    EXPECT_EQ(run.value("pa2"), 0x4) << "still a floating input";
    EXPECT_EQ(run.value("pa5"), 0x4);
    EXPECT_EQ(run.value("written"), 1) << "the USART sends";
    EXPECT_EQ(scenario::console(run), "") << "but nothing reaches the pin";
}

// Before the tick runs, a dead crystal or PLL would hang a wait on ticks:
// the waits are counted instead, and the failure ends in Error_Handler.
TEST(Faults, AClockThatNeverStartsEndsInErrorHandlerSilently) {
    for (const char* fault : {"hse-dead", "pll-no-lock"}) {
        const show::ShowRun show = show::play_show(with_fault(fault), decode::WS2812);
        EXPECT_EQ(show.run.where, "Error_Handler") << fault;
        EXPECT_EQ(show.run.reason, sim::StopReason::Quiescent) << fault << ": no tick runs, nothing can happen";
        EXPECT_FALSE(show.show_began.has_value()) << fault;
        EXPECT_TRUE(show.decoded.frames.empty()) << fault;
        EXPECT_EQ(show.console, "") << fault;
        EXPECT_EQ(show.run.trace.ports[sim::PORT_B].back().levels, 0) << fault << ": the LED lines stay low";
    }
}

// A stream that fails cuts its frame short, with the lines low: the strips
// keep the LEDs they received whole, and the next frame is whole again. No
// fault may make a frame brighter than the show's own: a failed data stream
// once sent every bit as a 1, every LED full white.
TEST(Faults, ABusErrorOnAnyStreamLeavesTheShowGoingOn) {
    const show::ShowRun healthy = first_heart();
    double brightest = 0;
    for (const decode::Frame& frame : healthy.decoded.frames) {
        brightest = std::max(brightest, exports::picture_current_ma(frame.leds));
    }
    for (const char* fault : {"dma-error-high", "dma-error-data", "dma-error-low"}) {
        const show::ShowRun show = show::play_show(with_fault(fault), decode::WS2812);
        ASSERT_EQ(show.decoded.frames.size(), 16U) << fault << ": the first heart, its first frame cut short";
        EXPECT_EQ(show.console, "") << fault;
        for (const decode::Frame& frame : show.decoded.frames) {
            EXPECT_LE(exports::picture_current_ma(frame.leds), brightest) << fault << ", frame " << frame.index;
        }
        const decode::Frame& cut = show.decoded.frames.front();
        const unsigned whole_leds = show::INJECTED_ERROR_TRANSFER / decode::BITS_PER_LED;
        for (unsigned strip = 0; strip < decode::STRIPS; ++strip) {
            for (unsigned led = 0; led < decode::LEDS_PER_STRIP; ++led) {
                const decode::Rgb expected = led < whole_leds ? healthy.decoded.frames.front().leds[strip][led]
                                                              : decode::Rgb{};
                EXPECT_EQ(cut.leds[strip][led], expected) << fault << ": PB" << strip << " LED " << led;
            }
        }
        for (std::size_t i = 1; i < show.decoded.frames.size(); ++i) {
            EXPECT_EQ(show.decoded.frames[i].leds, healthy.decoded.frames[i].leds) << fault << ", frame " << i;
        }
        EXPECT_EQ(show.run.trace.ports[sim::PORT_B].back().levels, 0) << fault << ": the lines rest low";
    }
}

// A stuck transmitter holds each character for its time-outs; the refused
// start then goes on and the frames after it are whole.
TEST(Faults, AStuckConsoleCostsItsTimeOutsAndTheFramesGoOn) {
    sim::RunOptions options;
    options.faults.uart_stuck = true;
    const sim::RunResult run = native::run_board(options, [](sim::Board& board) {
        scenario::bring_up();
        WS2812_framedata_setPixel(7, 7, 9, 9, 9);
        WS2812_sendbuf(720);
        const sim::Time before = board.now();
        WS2812_sendbuf(720);  // refused: its report meets the stuck transmitter
        sim::report("report_us", static_cast<std::int64_t>((board.now() - before) / sim::UNITS_PER_US));
        scenario::wait_until_ready();
        // The first frame's latch raised the flag while the refused start was
        // still reporting: the frame it then started has no flag of its own.
        // Its latch is over once the counter stops.
        while (hdma_tim2_ch1.Lock == HAL_LOCKED || hdma_tim2_ch2_ch4.Lock == HAL_LOCKED || board.tim2.running()) {
            platform_idle_hint();
        }
        WS2812_framedata_setPixel(8, 8, 5, 6, 7);
        WS2812_sendbuf(720);
        scenario::wait_until_ready();
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone);
    // "Error 1": seven characters, each given up after 100 ms. The first is
    // taken and never sent; the others never find the data register empty.
    EXPECT_GE(run.value("report_us"), 7 * 100'000);
    EXPECT_LT(run.value("report_us"), 7 * 102'000);
    EXPECT_EQ(std::string(run.usart_written.begin(), run.usart_written.end()), "E");
    EXPECT_EQ(scenario::console(run), "") << "nothing leaves a stuck transmitter";
    const decode::Decoding decoded = scenario::frames(run);
    ASSERT_FALSE(decoded.frames.empty());
    EXPECT_EQ(decoded.frames.back().leds[7][7], (decode::Rgb{9, 9, 9}));
    EXPECT_EQ(decoded.frames.back().leds[8][8], (decode::Rgb{5, 6, 7}));
}
