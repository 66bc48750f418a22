// From reset to the show: what bring-up leaves in the registers, why its
// order matters, and where each failure of the hardware ends.
#include <gtest/gtest.h>

#include "board_scenarios.hpp"
#include "global.hpp"
#include "main.hpp"
#include "ws2812.hpp"
#include "export/supply.hpp"
#include "show/show_run.hpp"

namespace {

// The show up to its first cue: bring-up, then the first heart.
const show::ShowRun& first_heart() {
    static const show::ShowRun show = [] {
        sim::RunOptions options;
        options.horizon_on_show_clock = 12'900 * sim::UNITS_PER_MS;
        return show::play_show(options, decode::WS2812);
    }();
    return show;
}

std::uint32_t reg(const std::string& name) { return first_heart().registers_at_show.at(name); }

unsigned pin_code(std::uint32_t crl, std::uint32_t crh, unsigned pin) {
    return ((pin < 8 ? crl : crh) >> (4 * (pin % 8))) & 0xFU;
}

sim::RunOptions with_fault(const std::string& name) {
    sim::RunOptions options;
    EXPECT_TRUE(show::apply_fault(options.faults, name)) << name;
    options.horizon_on_show_clock = 12'900 * sim::UNITS_PER_MS;
    return options;
}

}  // namespace

TEST(BringUp, LeavesTheClockTreeAt72MHzFromTheCrystal) {
    ASSERT_TRUE(first_heart().show_began.has_value());
    const std::uint32_t cfgr = reg("RCC.CFGR");
    EXPECT_EQ(cfgr & 0x3U, 0b10U) << "SW: PLL";
    EXPECT_EQ((cfgr >> 2) & 0x3U, 0b10U) << "SWS: running on the PLL";
    EXPECT_EQ((cfgr >> 4) & 0xFU, 0U) << "AHB /1";
    EXPECT_EQ((cfgr >> 8) & 0x7U, 0b100U) << "APB1 /2";
    EXPECT_EQ((cfgr >> 11) & 0x7U, 0U) << "APB2 /1";
    EXPECT_EQ((cfgr >> 16) & 0x3U, 0b01U) << "PLL from HSE, undivided";
    EXPECT_EQ((cfgr >> 18) & 0xFU, 0b0111U) << "PLL x9";
    EXPECT_EQ((cfgr >> 22) & 0x1U, 0U) << "USB: PLL / 1.5";
    const std::uint32_t cr = reg("RCC.CR");
    EXPECT_EQ(cr & 0x03030000U, 0x03030000U) << "HSE and PLL on and ready";
    EXPECT_EQ(reg("FLASH.ACR") & 0x17U, 0x12U) << "two wait states, prefetch on";
}

TEST(BringUp, SetsEveryInterruptLevelAndTheTick) {
    EXPECT_EQ((reg("SCB.AIRCR") >> 8) & 0x7U, 3U) << "priority grouping: four pre-emption bits";
    EXPECT_EQ(reg("SCB.SHPR1"), 0U) << "MemManage, BusFault, UsageFault at 0";
    EXPECT_EQ(reg("SCB.SHPR2"), 0U) << "SVCall at 0";
    EXPECT_EQ(reg("SCB.SHPR3"), 0x10000000U) << "DebugMonitor and PendSV at 0, SysTick at 1";
    const std::map<std::string, std::uint32_t> levels = {
        {"NVIC.IP12", 1}, {"NVIC.IP15", 2}, {"NVIC.IP17", 0}, {"NVIC.IP28", 0}, {"NVIC.IP20", 0}};
    for (const auto& [name, level] : levels) {
        EXPECT_EQ(reg(name), level << 4) << name;
    }
    EXPECT_EQ(reg("NVIC.ISER0"), (1U << 12) | (1U << 15) | (1U << 17) | (1U << 28));
    EXPECT_EQ(reg("NVIC.ISER1"), 0U);
    EXPECT_EQ(reg("SysTick.LOAD"), 71999U) << "a tick every 72000 core clocks";
    EXPECT_EQ(reg("SysTick.CTRL") & 0x7U, 0x7U) << "on, interrupting, on the core clock";
}

TEST(BringUp, ConfiguresEveryPinAsTheBoardNeedsIt) {
    const std::uint32_t a_low = reg("GPIOA.CRL");
    const std::uint32_t a_high = reg("GPIOA.CRH");
    const std::map<unsigned, unsigned> port_a = {{1, 0xB}, {2, 0xB}, {3, 0x4}, {4, 0xB}, {5, 0xB},
                                                 {6, 0x4}, {7, 0xB}, {15, 0x4}, {13, 0x4}, {14, 0x4}};
    for (const auto& [pin, code] : port_a) {
        EXPECT_EQ(pin_code(a_low, a_high, pin), code) << "PA" << pin;
    }
    EXPECT_EQ(reg("GPIOB.CRL"), 0x22222222U) << "PB0..PB7: push-pull outputs, 2 MHz";
    EXPECT_EQ(reg("GPIOB.CRH"), 0x22222222U) << "PB8..PB15";
    EXPECT_EQ(pin_code(reg("GPIOC.CRL"), reg("GPIOC.CRH"), 14), 0x2U);
    EXPECT_EQ(pin_code(reg("GPIOC.CRL"), reg("GPIOC.CRH"), 15), 0x2U);
    EXPECT_EQ(reg("GPIOC.ODR") & 0xC000U, 0U);
    EXPECT_EQ(reg("AFIO.MAPR"), 0x02000000U) << "JTAG off, serial-wire debug on, nothing remapped";
}

TEST(BringUp, SetsUpTheConsoleAndSpi) {
    // 36 MHz / 115200 = 312.5 clocks a bit: 313, within 0.2 % of the rate.
    EXPECT_EQ(reg("USART2.BRR"), 313U);
    EXPECT_EQ(reg("USART2.CR1"), 0x200CU) << "enabled, transmitter and receiver on, 8N1";
    EXPECT_EQ(reg("USART2.CR2") & 0x3000U, 0U) << "one stop bit";
    EXPECT_EQ(reg("USART2.CR3"), 0U) << "no flow control";
    EXPECT_EQ(reg("SPI1.CR1"), 0x010CU) << "master, clock /4, mode 0, 8 bits, MSB first, off";
    EXPECT_EQ(reg("SPI1.CR2"), 0x0004U) << "NSS driven by the peripheral";
    EXPECT_EQ(reg("SPI1.CRCPR"), 10U);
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
        const sim::RunResult run = sim::run_board({}, [release_jtag](sim::Board&) {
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
    const sim::RunResult run = sim::run_board({}, [](sim::Board& board) {
        HAL_Init();
        SystemClock_Config();
        MX_GPIO_Init();
        MX_TIM2_Init();  // without MX_DMA_Init: no DMA1 clock
        sim::report("ccr5", board.dma.ccr(5));
    });
    EXPECT_EQ(run.value("ccr5"), 0) << "writes to an unclocked peripheral are lost";
}

TEST(BringUpOrder, TheSerialPinsNeedThePortClockTurnedOnEarlier) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board& board) {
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
    const sim::RunResult run = sim::run_board(options, [](sim::Board& board) {
        scenario::bring_up();
        WS2812_framedata_setPixel(7, 7, 9, 9, 9);
        WS2812_sendbuf(720);
        const sim::Time before = board.now();
        WS2812_sendbuf(720);  // refused: its report meets the stuck transmitter
        sim::report("report_us", static_cast<std::int64_t>((board.now() - before) / sim::UNITS_PER_US));
        scenario::wait_until_ready();
        while (hdma_tim2_ch1.Lock == HAL_LOCKED || hdma_tim2_ch2_ch4.Lock == HAL_LOCKED) {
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
