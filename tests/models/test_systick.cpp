// SysTick, register by register, against the Cortex-M3 generic user guide
// (4.4, the SysTick timer), the ARMv7-M manual (B3.3) and RM0008 (the
// STM32F103's calibration value). The core runs on the 8 MHz HSI: one core
// cycle is 9 board units.
#include <gtest/gtest.h>

#include <vector>

#include "sim/systick.hpp"

namespace systick_tests {

constexpr std::uint32_t CTRL = 0x0, LOAD = 0x4, VAL = 0x8, CALIB = 0xC;
constexpr std::uint32_t ENABLE = 1U << 0, TICKINT = 1U << 1, CLKSOURCE = 1U << 2, COUNTFLAG = 1U << 16;
constexpr sim::Time CYCLE = 9;  // 8 MHz

struct Tick {
    sim::Scheduler scheduler;
    sim::Findings findings;
    sim::Rcc rcc{scheduler, findings};
    sim::Nvic nvic{scheduler, findings};
    sim::SysTickTimer systick{scheduler, findings, rcc, nvic};

    Tick() { scheduler.add(systick); }

    void run_until(sim::Time t) { scheduler.run_until(t); }
    // Times at which the exception was pended, taking it each time.
    std::vector<sim::Time> pends_until(sim::Time end) {
        std::vector<sim::Time> times;
        while (scheduler.run_next(end)) {
            if (nvic.pending(sim::EXCEPTION_SYSTICK)) {
                times.push_back(scheduler.now());
                nvic.activate(sim::EXCEPTION_SYSTICK);
                nvic.deactivate(sim::EXCEPTION_SYSTICK);
            }
        }
        return times;
    }
};

// 4.4 (SYST_RVR): "the RELOAD value ... to generate a multi-shot timer with
// a period of N processor clock cycles, use a RELOAD value of N-1"; with
// CLKSOURCE 0 the clock is the external reference, HCLK / 8 on this chip.
TEST(SysTickModel, TheExceptionComesEveryReloadPlusOneClocks) {
    struct Case {
        const char* rule;
        std::uint32_t reload;
        std::uint32_t clock_source;
        sim::Time period;
    };
    const Case cases[] = {
        {"core clock, RELOAD 99", 99, CLKSOURCE, 100 * CYCLE},
        {"core clock, RELOAD 1", 1, CLKSOURCE, 2 * CYCLE},
        {"HCLK / 8, RELOAD 9", 9, 0, 10 * 8 * CYCLE},
    };
    for (const Case& c : cases) {
        Tick t;
        t.systick.write(LOAD, 4, c.reload);
        t.systick.write(VAL, 4, 0);
        t.systick.write(CTRL, 4, c.clock_source | TICKINT | ENABLE);
        const std::vector<sim::Time> pends = t.pends_until(3 * c.period + c.period / 2);
        ASSERT_EQ(pends.size(), 3U) << c.rule;
        // From 0 the first clock reloads; the count then reaches 0 RELOAD clocks on.
        EXPECT_EQ(pends[0], c.period) << c.rule;
        EXPECT_EQ(pends[1] - pends[0], c.period) << c.rule;
        EXPECT_EQ(pends[2] - pends[1], c.period) << c.rule;
    }
}

// 4.4 (SYST_CSR): COUNTFLAG "returns 1 if timer counted to 0 since last time
// this was read"; (SYST_CVR) "a write of any value clears the field to 0,
// and also clears the COUNTFLAG bit".
TEST(SysTickModel, CountflagIsClearedByReadingItOrWritingTheCount) {
    Tick t;
    t.systick.write(LOAD, 4, 9);
    t.systick.write(CTRL, 4, CLKSOURCE | ENABLE);
    t.run_until(10 * CYCLE);
    EXPECT_NE(t.systick.peek(CTRL, 4) & COUNTFLAG, 0U);
    EXPECT_NE(t.systick.read(CTRL, 4) & COUNTFLAG, 0U) << "a peek left it";
    EXPECT_EQ(t.systick.read(CTRL, 4) & COUNTFLAG, 0U) << "the read cleared it";
    t.run_until(20 * CYCLE);
    t.systick.write(VAL, 4, 1234);
    EXPECT_EQ(t.systick.read(CTRL, 4) & COUNTFLAG, 0U) << "the write to VAL cleared it";
    EXPECT_EQ(t.systick.read(VAL, 4), 0U) << "any write clears the count";
    EXPECT_FALSE(t.nvic.pending(sim::EXCEPTION_SYSTICK)) << "TICKINT 0: no exception";
}

// 4.4 (SYST_CVR): the count goes down one per clock from RELOAD.
TEST(SysTickModel, TheCountGoesDownFromReload) {
    Tick t;
    t.systick.write(LOAD, 4, 999);
    t.systick.write(CTRL, 4, CLKSOURCE | ENABLE);
    t.run_until(1 * CYCLE);
    EXPECT_EQ(t.systick.read(VAL, 4), 999U) << "reloaded at the first clock";
    t.run_until(11 * CYCLE);
    EXPECT_EQ(t.systick.read(VAL, 4), 989U);
}

// 4.4 (SYST_RVR): "A start value of 0 is possible, but has no effect because
// the SysTick exception request and COUNTFLAG are activated when counting
// from 1 to 0."
TEST(SysTickModel, AReloadOfZeroNeverFires) {
    Tick t;
    t.systick.write(LOAD, 4, 0);
    t.systick.write(CTRL, 4, CLKSOURCE | TICKINT | ENABLE);
    EXPECT_TRUE(t.pends_until(100'000).empty());
    EXPECT_EQ(t.systick.read(CTRL, 4) & COUNTFLAG, 0U);
}

// 4.4 (SYST_RVR): RELOAD is 24 bits wide.
TEST(SysTickModel, ReloadKeepsTwentyFourBits) {
    Tick t;
    t.systick.write(LOAD, 4, 0xFFFFFFFFU);
    EXPECT_EQ(t.systick.read(LOAD, 4), 0x00FFFFFFU);
}

// On the core's private peripheral bus a byte or halfword write reaches its
// own lanes (Cortex-M3 TRM 8.1, the SysTick registers among the NVIC's).
TEST(SysTickModel, ANarrowWriteOfReloadKeepsItsOtherBytes) {
    Tick t;
    t.systick.write(LOAD, 4, 0x345678);
    t.systick.write(LOAD + 1, 1, 0x12);
    EXPECT_EQ(t.systick.read(LOAD, 4), 0x341278U);
    t.systick.write(LOAD + 2, 2, 0xFFFF);
    EXPECT_EQ(t.systick.read(LOAD, 4), 0xFF1278U) << "RELOAD's 24 bits";
    EXPECT_EQ(t.systick.read(LOAD + 2, 1), 0xFFU);
}

// RM0008 (SysTick calibration value register): "fixed to 9000, which gives
// a reference time base of 1 ms with the SysTick clock set to 9 MHz (max
// HCLK/8)": TENMS, bits 23:0.
TEST(SysTickModel, CalibrationGivesOneMillisecondAtNineMegahertz) {
    Tick t;
    EXPECT_EQ(t.systick.read(CALIB, 4) & 0x00FFFFFFU, 9000U);
}

}  // namespace systick_tests
