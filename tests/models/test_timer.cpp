// TIM2, register by register, against the reference manual's chapter on the
// general-purpose timers: every time is counted in timer ticks from CEN.
#include <cstdint>
#include <string>
#include <vector>

#include "model_board.hpp"

namespace timer_tests {

using model::address_of;

constexpr std::uint32_t TIM2 = 0x40000000;
constexpr std::uint32_t CR1 = TIM2 + 0x00, CR2 = TIM2 + 0x04, SMCR = TIM2 + 0x08, DIER = TIM2 + 0x0C;
constexpr std::uint32_t SR = TIM2 + 0x10, EGR = TIM2 + 0x14, CCMR1 = TIM2 + 0x18, CCER = TIM2 + 0x20;
constexpr std::uint32_t CNT = TIM2 + 0x24, PSC = TIM2 + 0x28, ARR = TIM2 + 0x2C, CCR1 = TIM2 + 0x34;
constexpr std::uint32_t DMAR = TIM2 + 0x4C;

constexpr std::uint32_t CEN = 1U << 0, UDIS = 1U << 1, URS = 1U << 2, ARPE = 1U << 7;
constexpr std::uint32_t UIF = 1U << 0, CC1IF = 1U << 1, TIF = 1U << 6;
constexpr std::uint32_t UG = 1U << 0, CC1G = 1U << 1, TG = 1U << 6;
constexpr std::uint32_t OC1PE = 1U << 3;
constexpr std::uint32_t UDE = 1U << 8;

class Timer : public model::ModelBoard {
protected:
    // Starts the counter from `count` with ARR = `arr`, prescaler 1, nothing
    // else set; time then stands at the CEN write.
    void start(std::uint32_t arr, std::uint32_t count = 0, std::uint32_t cr1 = 0) {
        write(ARR, arr);
        write(CNT, count);
        write(CR1, cr1 | CEN);
        started_ = board.now();
    }
    // Runs to `ticks` timer ticks after CEN.
    void run_to_tick(std::uint64_t ticks) { board.scheduler.run_until(started_ + ticks * tick()); }
    sim::Time tick() { return sim::units_per_cycle(board.rcc.apb1_timer_hz()) * (read(PSC) + 1U); }
    bool flag(std::uint32_t bit) { return (read(SR) & bit) != 0; }

    sim::Time started_ = 0;
};

// Upcounting: "the counter counts from 0 to the auto-reload value, then
// restarts from 0 and generates a counter overflow event"; a compare event
// comes the tick the counter matches CCRx. Each to the tick.
TEST_F(Timer, UpdateAndCompareEventsComeToTheTick) {
    write(CCR1, 8);
    start(29);
    run_to_tick(7);
    EXPECT_FALSE(flag(CC1IF));
    run_to_tick(8);
    EXPECT_TRUE(flag(CC1IF));
    EXPECT_EQ(read(CNT), 8U);
    run_to_tick(29);
    EXPECT_FALSE(flag(UIF));
    run_to_tick(30);
    EXPECT_TRUE(flag(UIF));
    EXPECT_EQ(read(CNT), 0U);
}

// OCxPE = 1: "read/write operations access the preload register; TIMx_CCRx
// preload value is loaded in the active register at each update event".
TEST_F(Timer, CompareValueWithPreloadTakesEffectAtTheUpdate) {
    write(CCR1, 50);
    write(CCMR1, OC1PE);
    start(99);
    run_to_tick(10);
    write(CCR1, 20);
    EXPECT_EQ(read(CCR1), 20U) << "a read returns the preload register";
    run_to_tick(30);
    EXPECT_FALSE(flag(CC1IF)) << "the active compare value is still 50";
    run_to_tick(50);
    EXPECT_TRUE(flag(CC1IF));
    write(SR, 0);
    run_to_tick(119);
    EXPECT_FALSE(flag(CC1IF));
    run_to_tick(120);
    EXPECT_TRUE(flag(CC1IF)) << "after the update the compare value is 20";
}

// Without preload "TIMx_CCR1 can be written at anytime, the new value is
// taken in account immediately".
TEST_F(Timer, CompareValueWithoutPreloadTakesEffectAtOnce) {
    write(CCR1, 50);
    start(99);
    run_to_tick(10);
    write(CCR1, 20);
    run_to_tick(20);
    EXPECT_TRUE(flag(CC1IF));
}

// ARPE = 1: "TIMx_ARR register is buffered": the period in course keeps the
// old value. ARPE = 0: the new value counts at once.
TEST_F(Timer, AutoReloadIsBufferedOnlyWithArpe) {
    struct Case {
        const char* rule;
        std::uint32_t cr1;
        std::uint64_t update_tick;
    };
    const Case cases[] = {
        {"ARPE = 1: the wrap of this period stays at 99", ARPE, 100},
        {"ARPE = 0: the wrap comes at the new 40", 0, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        write(CR1, 0);
        write(SR, 0);
        start(99, 0, c.cr1);
        run_to_tick(10);
        write(ARR, 40);
        run_to_tick(c.update_tick - 1);
        EXPECT_FALSE(flag(UIF));
        run_to_tick(c.update_tick);
        EXPECT_TRUE(flag(UIF));
        write(SR, 0);
        run_to_tick(c.update_tick + 40);
        EXPECT_FALSE(flag(UIF));
        run_to_tick(c.update_tick + 41);
        EXPECT_TRUE(flag(UIF)) << "the next period is 41 ticks either way";
    }
}

// PSC is always buffered: "the new prescaler ratio is taken into account at
// the next update event".
TEST_F(Timer, PrescalerIsTakenAtTheUpdate) {
    start(9);
    run_to_tick(3);
    write(PSC, 1);  // two timer clocks per tick, from the next period on
    const sim::Time clock = sim::units_per_cycle(board.rcc.apb1_timer_hz());
    board.scheduler.run_until(started_ + 10 * clock);
    EXPECT_TRUE(flag(UIF));
    write(SR, 0);
    board.scheduler.run_until(started_ + 10 * clock + 19 * clock);
    EXPECT_FALSE(flag(UIF));
    board.scheduler.run_until(started_ + 10 * clock + 20 * clock);
    EXPECT_TRUE(flag(UIF));
}

// A counter above ARR is not at the end of a period: it counts on to 0xFFFF
// and rolls over to 0 (taken for no overflow: see the model's notes), and
// the period then runs to ARR.
TEST_F(Timer, CounterAboveAutoReloadCountsOnTo0xFFFF) {
    start(99, 0xFF00);
    run_to_tick(150);
    EXPECT_FALSE(flag(UIF)) << "no overflow at ARR + 1 = 100 ticks' distance";
    EXPECT_EQ(read(CNT), 0xFF96U);
    run_to_tick(0x100);
    EXPECT_EQ(read(CNT), 0U);
    EXPECT_FALSE(flag(UIF));
    run_to_tick(0x100 + 99);
    EXPECT_EQ(read(CNT), 99U);
    run_to_tick(0x100 + 100);
    EXPECT_TRUE(flag(UIF));
    EXPECT_EQ(read(CNT), 0U);
}

// UG: "re-initializes the counter and generates an update of the registers"
// (the auto-reload shadow included); URS = 1: "only counter overflow
// generates an update interrupt or DMA request"; UDIS = 1: "the update event
// is not generated, shadow registers keep their value", though the counter
// still restarts at each overflow.
TEST_F(Timer, UpdateGenerationAndItsControls) {
    static std::uint16_t word = 0xABCD;
    static volatile std::uint16_t sink = 0;
    // The update's DMA request goes to channel 2.
    write(0x40020008 + 20 + 0x4, 4);
    write(0x40020008 + 20 + 0x8, address_of(&sink));
    write(0x40020008 + 20 + 0xC, address_of(&word));
    write(0x40020008 + 20, (1U << 4) | (1U << 8) | (1U << 10) | 1U);
    write(DIER, UDE);

    write(CR1, URS);
    write(EGR, UG);
    EXPECT_FALSE(flag(UIF)) << "URS: no flag from UG";
    EXPECT_EQ(sink, 0) << "URS: no DMA request from UG";

    write(CR1, 0);
    write(EGR, UG);
    EXPECT_TRUE(flag(UIF));
    EXPECT_EQ(sink, 0xABCD);
    write(SR, 0);

    write(CR1, ARPE);
    write(ARR, 99);
    write(EGR, UG);  // loads ARR's shadow
    write(SR, 0);
    start(99, 0, ARPE | UDIS);
    write(ARR, 9);  // stays in the preload: no update event loads it
    run_to_tick(105);
    EXPECT_FALSE(flag(UIF));
    EXPECT_EQ(read(CNT), 5U) << "UDIS: the counter still wraps at the active 99";
    write(CR1, ARPE | CEN);
    run_to_tick(200);
    EXPECT_TRUE(flag(UIF));
    write(SR, 0);
    run_to_tick(209);
    EXPECT_FALSE(flag(UIF));
    run_to_tick(210);
    EXPECT_TRUE(flag(UIF)) << "the update at 200 loaded ARR = 9";
}

// EGR's CCxG and TG: "CCxIF flag is set, corresponding interrupt or DMA
// request is sent if enabled"; "TIF flag is set".
TEST_F(Timer, SoftwareEventsSetTheirFlags) {
    write(EGR, CC1G);
    EXPECT_EQ(read(SR), CC1IF);
    write(EGR, TG);
    EXPECT_EQ(read(SR), CC1IF | TIF);
    write(SR, ~TIF);
    EXPECT_EQ(read(SR), CC1IF) << "SR is rc_w0: a 1 written leaves a flag as it is";
}

// TIM2 is on APB1: "the peripheral registers can be accessed by half-words
// or words"; a byte reaches the register repeated in both its bytes.
TEST_F(Timer, NarrowWrites) {
    write(ARR, 0x1234, 2);
    EXPECT_EQ(read(ARR), 0x1234U);
    EXPECT_EQ(findings(), "") << "a halfword at a register's address is whole";
    write(PSC, 0x05, 1);
    EXPECT_EQ(read(PSC), 0x0505U) << "the bridge repeats the byte";
    EXPECT_NE(findings().find("TIM2.PSC: byte write"), std::string::npos) << findings();
    EXPECT_EQ(read(ARR + 1, 1), 0x12U) << "a narrow read takes its lane of the register";
}

// What the model does not implement, when set, and offsets with no register
// behind them: each a finding that names the register and the bit.
// "OPM: counter stops counting at the next update event (clearing the bit
// CEN)": the overflow's update, or UG's; with UDIS there is no update event
// to stop at.
TEST_F(Timer, OnePulseModeStopsAtTheUpdateEvent) {
    constexpr std::uint32_t OPM = 1U << 3;
    write(CCR1, 4);
    start(9, 0, OPM);
    run_to_tick(9);
    EXPECT_EQ(read(CR1) & CEN, CEN);
    EXPECT_TRUE(flag(CC1IF)) << "the compare event of the pulse";
    run_to_tick(10);
    EXPECT_EQ(read(CR1) & CEN, 0U) << "stopped by the overflow's update";
    EXPECT_TRUE(flag(UIF));
    run_to_tick(30);
    EXPECT_EQ(read(CNT), 0U) << "and stays at 0";
    write(SR, 0);
    EXPECT_FALSE(flag(CC1IF));

    start(9, 0, OPM);
    run_to_tick(3);
    write(EGR, UG);
    EXPECT_EQ(read(CR1) & CEN, 0U) << "UG's update event stops it too";

    start(9, 0, OPM | UDIS);
    run_to_tick(25);
    EXPECT_EQ(read(CR1) & CEN, CEN) << "no update event with UDIS";
    EXPECT_EQ(read(CNT), 5U);
    EXPECT_EQ(findings(), "");
}

// The events and request lines as an observer is told them, in ticks from CEN.
class Signals : public sim::SignalObserver {
public:
    Signals(const sim::Time& started, sim::Time tick) : started_(started), tick_(tick) {}
    void timer_update(sim::Time now) override { told.push_back(at(now) + " update"); }
    void timer_compare(sim::Time now, unsigned channel) override {
        told.push_back(at(now) + " CC" + std::to_string(channel));
    }
    void dma_request(sim::Time now, unsigned channel, bool raised) override {
        told.push_back(at(now) + " DMA" + std::to_string(channel) + (raised ? " raised" : " lowered"));
    }
    std::vector<std::string> told;

private:
    std::string at(sim::Time now) const { return std::to_string((now - started_) / tick_); }
    const sim::Time& started_;
    sim::Time tick_;
};

// A request line is high from the timer's event until the channel serves
// it: at once where it can, when it is enabled where it was off; where it
// has no count left, until the timer withdraws the request (UDE cleared).
TEST_F(Timer, AnObserverIsToldEachEventAndEachEdgeOfTheRequestLines) {
    constexpr std::uint32_t DMA_CCR2 = 0x4002001C, DMA_CNDTR2 = DMA_CCR2 + 4, DMA_CPAR2 = DMA_CCR2 + 8,
                            DMA_CMAR2 = DMA_CCR2 + 12;
    constexpr std::uint32_t TO_PERIPHERAL_HALFWORDS = (1U << 4) | (1U << 8) | (1U << 10), EN = 1U;
    static const std::uint16_t word = 0x00FF;
    Signals signals(started_, tick());
    board.tim2.set_observer(&signals);
    board.dma.set_observer(&signals);
    write(DMA_CNDTR2, 2);
    write(DMA_CPAR2, 0x40010C0C);  // GPIOB's ODR
    write(DMA_CMAR2, address_of(&word));
    write(DMA_CCR2, TO_PERIPHERAL_HALFWORDS);
    write(DIER, UDE);
    write(CCR1, 8);
    start(29);
    run_to_tick(40);
    write(DMA_CCR2, TO_PERIPHERAL_HALFWORDS | EN);
    run_to_tick(95);
    write(DIER, 0);
    run_to_tick(100);
    // CCR2..4 stay 0: they match at each wrap.
    const std::vector<std::string> expected{"8 CC1",
                                            "30 update", "30 CC2", "30 CC3", "30 CC4", "30 DMA2 raised",
                                            "38 CC1",
                                            "40 DMA2 lowered",
                                            "60 update", "60 CC2", "60 CC3", "60 CC4", "60 DMA2 raised",
                                            "60 DMA2 lowered",
                                            "68 CC1",
                                            "90 update", "90 CC2", "90 CC3", "90 CC4", "90 DMA2 raised",
                                            "95 DMA2 lowered",
                                            "98 CC1"};
    EXPECT_EQ(signals.told, expected);
    EXPECT_EQ(read(DMA_CNDTR2), 0U);
    EXPECT_EQ(board.tim2.steady_stops(), 0U);
    board.tim2.set_observer(nullptr);
    board.dma.set_observer(nullptr);
}

TEST_F(Timer, WhatTheModelLacksIsAFinding) {
    const model::FindingCase cases[] = {
        {CR1, 1U << 4, "TIM2.CR1.DIR"},
        {CR1, 1U << 5, "TIM2.CR1.CMS"},
        {CR2, 1U << 3, "TIM2.CR2.CCDS"},
        {CR2, 1U << 4, "TIM2.CR2.MMS"},
        {SMCR, 4, "TIM2.SMCR.SMS"},
        {SMCR, 1U << 14, "TIM2.SMCR.ECE"},
        {CCMR1, 1, "TIM2.CCMR1.CC1S"},
        {CCMR1, 1U << 8, "TIM2.CCMR1.CC2S"},
        {CCER, 1U << 4, "TIM2.CCER.CC2E"},
        {DMAR, 0, "TIM2.DMAR"},
        {TIM2 + 0x30, 0, "TIM2 offset 0x30"},
        {TIM2 + 0x50, 0, "TIM2 offset 0x50"},
    };
    for (const model::FindingCase& c : cases) {
        expect_one_finding(c.address, c.value, c.finding);
        write(c.address, 0);
    }
}

// What the firmware programs is all modelled: no finding.
TEST_F(Timer, TheFirmwaresSettingsAreModelled) {
    write(CCMR1, (6U << 12) | (1U << 11));  // channel 2: PWM mode 1, OC2PE
    write(CCER, 0);
    write(SMCR, 0);
    write(CR2, 0);
    write(PSC, 2);
    write(ARR, 29);
    write(EGR, UG);
    write(DIER, (1U << 9) | (1U << 10) | UDE | 1U);
    write(CR1, CEN);
    EXPECT_EQ(findings(), "");
}

// The model is any of TIM2..TIM5: another instance beside TIM2 names itself
// in its findings and counts on the clock it is given, here APB1's own
// (PCLK1) where TIM2 counts on APB1's timer clock, twice PCLK1 once APB1
// is divided.
TEST_F(Timer, AnotherInstanceNamesItselfAndCountsOnItsClock) {
    constexpr std::uint32_t RCC_CFGR = 0x40021004;
    write(RCC_CFGR, 4U << 8);  // PPRE1: HCLK / 2
    const sim::Timer::Wiring unwired{0, 3, {3, 3, 3, 3}};
    sim::Timer other{board.scheduler, board.findings, board.rcc,
                     board.nvic,      board.dma,      {"TIM5", &sim::Rcc::pclk1_hz}, unwired};
    board.scheduler.add(other);
    ASSERT_EQ(board.rcc.apb1_timer_hz(), 2 * board.rcc.pclk1_hz());

    other.write(0x30, 4, 1);
    EXPECT_EQ(findings(), "TIM5 offset 0x30: written where the board models no register\n");
    board.findings = {};
    other.write(0x00, 2, 1U << 4);  // CR1.DIR
    EXPECT_EQ(findings(), "TIM5.CR1.DIR: set, but it is not modelled\n");
    board.findings = {};

    other.write(0x00, 4, 1);  // CEN
    start(0xFFFF);
    run_to_tick(1000);
    EXPECT_EQ(read(CNT), 1000U);
    EXPECT_EQ(other.read(0x24, 4), 500U);
    EXPECT_EQ(findings(), "");
}

}  // namespace timer_tests
