// The cycle counter, against the ARMv7-M manual (C1.8, the DWT; C1.6.5,
// DEMCR): it counts core clock cycles while DEMCR.TRCENA and
// DWT_CTRL.CYCCNTENA are both set, and holds its value otherwise.
#include <gtest/gtest.h>

#include "sim/dwt.hpp"

namespace {

constexpr std::uint32_t DWT_CTRL = 0x0, DWT_CYCCNT = 0x4, DEMCR = 0xC;
constexpr std::uint32_t CYCCNTENA = 1U << 0, TRCENA = 1U << 24;

struct Counter {
    sim::Scheduler scheduler;
    sim::Findings findings;
    sim::Rcc rcc{scheduler, findings};
    sim::Dwt dwt{scheduler, rcc, findings};

    Counter() { scheduler.add(rcc); }
    std::uint32_t count() { return dwt.dwt_registers().read(DWT_CYCCNT, 4); }
    void run_for(sim::Time span) { scheduler.run_until(scheduler.now() + span); }
};

TEST(DwtModel, CountsOnlyWithBothEnables) {
    struct Case {
        std::uint32_t demcr, ctrl;
        bool counts;
    };
    const Case cases[] = {{0, 0, false}, {TRCENA, 0, false}, {0, CYCCNTENA, false}, {TRCENA, CYCCNTENA, true}};
    for (const Case& c : cases) {
        Counter k;
        k.dwt.debug_registers().write(DEMCR, 4, c.demcr);
        k.dwt.dwt_registers().write(DWT_CTRL, 4, c.ctrl);
        k.run_for(sim::UNITS_PER_MS);
        EXPECT_EQ(k.count(), c.counts ? 8000U : 0U) << "DEMCR 0x" << std::hex << c.demcr << ", CTRL 0x" << c.ctrl;
    }
}

// Core cycles, at whatever rate the core runs: 8000 in a millisecond on the
// 8 MHz HSI, 72000 once the PLL drives the core.
TEST(DwtModel, CountsCoreCyclesAcrossAClockSwitch) {
    Counter k;
    k.dwt.debug_registers().write(DEMCR, 4, TRCENA);
    k.dwt.dwt_registers().write(DWT_CTRL, 4, CYCCNTENA);
    k.run_for(sim::UNITS_PER_MS);
    EXPECT_EQ(k.count(), 8000U);
    k.rcc.write(0x00, 4, k.rcc.read(0x00, 4) | (1U << 16));  // HSEON
    k.run_for(sim::Rcc::HSE_STARTUP);
    const std::uint32_t before = k.count();
    k.rcc.flash_registers().write(0, 4, 0x32);  // 2 wait states, prefetch on
    k.rcc.write(0x04, 4, (1U << 16) | (7U << 18) | (4U << 8));  // PLL from HSE x 9, APB1 / 2
    k.rcc.write(0x00, 4, k.rcc.read(0x00, 4) | (1U << 24));  // PLLON
    k.run_for(sim::Rcc::PLL_LOCK);
    k.rcc.write(0x04, 4, k.rcc.read(0x04, 4) | 0b10);  // SW: PLL
    const std::uint32_t switched = k.count();
    EXPECT_EQ(switched - before, 200U * 8U) << "the PLL's lock time, at 8 MHz";
    k.run_for(sim::UNITS_PER_MS);
    EXPECT_EQ(k.count() - switched, 72000U);
    EXPECT_TRUE(k.findings.empty());
}

// CYCCNT is writable and wraps round at 32 bits; a disabled counter holds.
TEST(DwtModel, AWrittenCountCountsOnAndWraps) {
    Counter k;
    k.dwt.debug_registers().write(DEMCR, 4, TRCENA);
    k.dwt.dwt_registers().write(DWT_CTRL, 4, CYCCNTENA);
    k.dwt.dwt_registers().write(DWT_CYCCNT, 4, 0xFFFFFFF0U);
    k.run_for(32 * 9);
    EXPECT_EQ(k.count(), 0x10U);
    k.dwt.dwt_registers().write(DWT_CTRL, 4, 0);
    k.run_for(sim::UNITS_PER_MS);
    EXPECT_EQ(k.count(), 0x10U) << "held while disabled";
}

// Everything else in DWT_CTRL (the other profiling counters, the sampling
// and trace events) is not modelled: setting it is a finding.
TEST(DwtModel, OtherControlBitsAreFindings) {
    Counter k;
    k.dwt.dwt_registers().write(DWT_CTRL, 4, CYCCNTENA | (1U << 17));  // CPIEVTENA
    ASSERT_EQ(k.findings.count(), 1U);
    EXPECT_NE(k.findings.kept()[0].what.find("DWT_CTRL"), std::string::npos);
    EXPECT_EQ(k.dwt.dwt_registers().read(DWT_CTRL, 4) >> 28, 4U) << "NUMCOMP: four comparators";
}

}  // namespace
