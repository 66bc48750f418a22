// Reset and clock control with the flash interface, register by register,
// against the STM32F103 reference manual (RM0008 3.3.3, 7.2, 7.3) and the
// datasheet's clock limits. Every broken limit must be a finding at the
// moment it breaks.
#include <gtest/gtest.h>

#include <string>

#include "sim/rcc.hpp"

namespace {

constexpr std::uint32_t CR = 0x00, CFGR = 0x04, ACR = 0x00;
constexpr std::uint32_t HSION = 1U << 0, HSIRDY = 1U << 1;
constexpr std::uint32_t HSEON = 1U << 16, HSERDY = 1U << 17, PLLON = 1U << 24, PLLRDY = 1U << 25;
constexpr std::uint32_t SW_HSE = 0b01, SW_PLL = 0b10, SW = 0b11, SWS = 0b11U << 2;
constexpr std::uint32_t PLLSRC_HSE = 1U << 16;
constexpr std::uint32_t PLLMUL = 0xFU << 18;
constexpr std::uint32_t PPRE1 = 0x7U << 8, PPRE1_DIV2 = 0x4U << 8, PPRE1_DIV4 = 0x5U << 8;
constexpr std::uint32_t HPRE_DIV2 = 0x8U << 4;
constexpr std::uint32_t LATENCY = 0x7;

constexpr std::uint32_t pll_mul(unsigned times) { return (times - 2U) << 18; }

// An RCC on its own clock, driven through its registers.
struct Clocks {
    sim::Scheduler scheduler;
    sim::Findings findings;
    sim::Rcc rcc{scheduler, findings};

    Clocks() { scheduler.add(rcc); }

    std::uint32_t read(std::uint32_t offset) { return rcc.read(offset, 4); }
    void modify(std::uint32_t offset, std::uint32_t clear, std::uint32_t set) {
        rcc.write(offset, 4, (read(offset) & ~clear) | set);
    }
    void latency(std::uint32_t wait_states) {
        sim::Device& flash = rcc.flash_registers();
        flash.write(ACR, 4, (flash.read(ACR, 4) & ~LATENCY) | wait_states);
    }
    void run_for(sim::Time span) { scheduler.run_until(scheduler.now() + span); }
    // The crystal started and, with `multiplier`, the PLL locked onto it.
    void start_oscillators(unsigned multiplier) {
        modify(CR, 0, HSEON);
        run_for(sim::Rcc::HSE_STARTUP);
        if (multiplier != 0) {
            modify(CFGR, PLLMUL, PLLSRC_HSE | pll_mul(multiplier));
            modify(CR, 0, PLLON);
            run_for(sim::Rcc::PLL_LOCK);
        }
    }
    std::string all_findings() const {
        std::string text;
        for (const sim::Finding& f : findings.kept()) {
            text += f.what + '\n';
        }
        return text;
    }
};

// RM0008 7.3.2 (HSERDY, PLLRDY): each ready flag rises once its oscillator
// has started, falls when it is turned off; the PLL locks only onto a
// running input.
TEST(RccModel, ReadyFlagsFollowTheirOscillators) {
    Clocks c;
    c.modify(CFGR, 0, PLLSRC_HSE | pll_mul(9));
    c.modify(CR, 0, HSEON | PLLON);
    c.run_for(sim::Rcc::HSE_STARTUP - 1);
    EXPECT_EQ(c.read(CR) & (HSERDY | PLLRDY), 0U) << "the crystal takes its start-up time";
    c.run_for(1);
    EXPECT_EQ(c.read(CR) & (HSERDY | PLLRDY), HSERDY) << "the PLL locks only after its input runs";
    c.run_for(sim::Rcc::PLL_LOCK);
    EXPECT_EQ(c.read(CR) & (HSERDY | PLLRDY), HSERDY | PLLRDY);
    c.modify(CR, PLLON, 0);
    EXPECT_EQ(c.read(CR) & PLLRDY, 0U);
    c.modify(CR, HSEON, 0);
    EXPECT_EQ(c.read(CR) & HSERDY, 0U);
    EXPECT_TRUE(c.findings.empty()) << c.all_findings();
}

// RM0008 7.2.6 (system clock selection): SWS follows SW at once when the
// source is ready; selected before it is ready, the switch waits for it,
// which a careful set-up never relies on: a finding.
TEST(RccModel, TheSwitchFollowsReadinessAndAnEarlySwitchIsAFinding) {
    Clocks ready;
    ready.start_oscillators(0);
    ready.modify(CFGR, SW, SW_HSE);
    EXPECT_EQ(ready.read(CFGR) & SWS, SW_HSE << 2);
    EXPECT_TRUE(ready.findings.empty()) << ready.all_findings();

    Clocks early;
    early.modify(CR, 0, HSEON);
    early.modify(CFGR, SW, SW_HSE);
    EXPECT_EQ(early.read(CFGR) & SWS, 0U) << "still on HSI";
    ASSERT_EQ(early.findings.count(), 1U);
    EXPECT_NE(early.findings.kept()[0].what.find("SW selects HSE"), std::string::npos);
    early.run_for(sim::Rcc::HSE_STARTUP);
    EXPECT_EQ(early.read(CFGR) & SWS, SW_HSE << 2) << "switched once the crystal runs";
}

// RM0008 3.3.3 (FLASH_ACR LATENCY): 0 wait states for SYSCLK up to 24 MHz,
// 1 up to 48, 2 up to 72. Datasheet (general operating conditions): HCLK
// and PCLK2 at most 72 MHz, PCLK1 at most 36 MHz; the PLL's output at most
// 72 MHz.
struct Setting {
    const char* rule;
    unsigned multiplier;  // of the 8 MHz crystal; 0 runs on the crystal itself
    std::uint32_t dividers;
    std::uint32_t wait_states;
    const char* finding;  // nullptr: none
};

TEST(RccModel, EveryClockAndFlashLimitIsChecked) {
    const Setting cases[] = {
        {"the show's 72 MHz: 2 wait states, APB1 / 2", 9, PPRE1_DIV2, 2, nullptr},
        {"72 MHz with 0 wait states", 9, PPRE1_DIV2, 0, "LATENCY 0 wait states at SYSCLK 72 MHz; the flash needs 2"},
        {"72 MHz with 1 wait state", 9, PPRE1_DIV2, 1, "LATENCY 1 wait states at SYSCLK 72 MHz"},
        {"48 MHz with 1 wait state", 6, PPRE1_DIV2, 1, nullptr},
        {"48 MHz with 0 wait states", 6, PPRE1_DIV2, 0, "SYSCLK 48 MHz; the flash needs 1"},
        {"24 MHz with 0 wait states", 3, 0, 0, nullptr},
        {"8 MHz from the crystal", 0, 0, 0, nullptr},
        {"APB1 at 72 MHz", 9, 0, 2, "PCLK1 (APB1) at 72 MHz, above its 36 MHz"},
        {"APB1 at 36 MHz from 72 / 2", 9, PPRE1_DIV2, 2, nullptr},
        {"the PLL at 128 MHz", 16, PPRE1_DIV4 | HPRE_DIV2, 2, "the PLL runs at 128 MHz"},
        {"HCLK at 128 MHz", 16, PPRE1_DIV4, 2, "HCLK at 128 MHz"},
        {"APB2 at 128 MHz", 16, PPRE1_DIV4, 2, "PCLK2 (APB2) at 128 MHz"},
        {"HCLK at 64 MHz from 128 / 2 keeps the flash rule on SYSCLK", 16, PPRE1_DIV4 | HPRE_DIV2, 2,
         "SYSCLK 128 MHz"},
    };
    for (const Setting& s : cases) {
        Clocks c;
        c.start_oscillators(s.multiplier);
        c.latency(s.wait_states);
        c.modify(CFGR, 0, s.dividers);
        c.modify(CFGR, SW, s.multiplier == 0 ? SW_HSE : SW_PLL);
        const std::string found = c.all_findings();
        if (s.finding == nullptr) {
            EXPECT_EQ(found, "") << s.rule;
        } else {
            EXPECT_NE(found.find(s.finding), std::string::npos) << s.rule << ": " << found;
        }
    }
}

// A limit is broken at an instant: the finding carries it, and the same
// broken rule is not reported again while it stays broken.
TEST(RccModel, LatencyRaisedOnlyAfterTheSwitchIsCaughtAtTheSwitch) {
    Clocks c;
    c.start_oscillators(9);
    c.modify(CFGR, 0, PPRE1_DIV2);
    c.run_for(100);
    const sim::Time switched_at = c.scheduler.now();
    c.modify(CFGR, SW, SW_PLL);
    c.modify(CFGR, 0, 0);  // another write while it stays broken
    c.run_for(100);
    c.latency(2);
    ASSERT_EQ(c.findings.count(), 1U) << c.all_findings();
    EXPECT_EQ(c.findings.kept()[0].time, switched_at);
    EXPECT_NE(c.findings.kept()[0].what.find("FLASH_ACR: LATENCY 0"), std::string::npos);
    c.latency(0);
    EXPECT_EQ(c.findings.count(), 2U) << "lowered again under 72 MHz: broken anew";
}

// RM0008 7.3.2 (PLLMUL, PLLXTPRE, PLLSRC): "can be written only when the PLL
// is disabled". The chip keeps the old setting; so does the model, and says so.
TEST(RccModel, PllSettingsChangedWhileItRunsAreRefused) {
    Clocks c;
    c.start_oscillators(9);
    c.modify(CFGR, 0, 1U << 22);  // USBPRE, not a PLL setting; the PLL bits rewritten as they are
    EXPECT_TRUE(c.findings.empty()) << c.all_findings();
    c.modify(CFGR, PLLMUL, pll_mul(6));
    EXPECT_EQ(c.read(CFGR) & PLLMUL, pll_mul(9)) << "kept";
    EXPECT_NE(c.all_findings().find("while the PLL is on"), std::string::npos);
    c.modify(CR, PLLON, 0);
    c.modify(CFGR, PLLMUL, pll_mul(6));
    EXPECT_EQ(c.read(CFGR) & PLLMUL, pll_mul(6)) << "taken with the PLL off";
}

// RM0008 7.3.1 (RCC_CR): an oscillator bit that feeds the system clock
// "cannot be reset": HSION while HSI runs it or is selected to, also
// through the PLL; HSEON while HSE runs it, also through the PLL; PLLON
// while the PLL runs it or is selected to. The chip keeps the bit, the
// clock runs on, and the firmware that cleared it has a bug: a finding.
TEST(RccModel, AnOscillatorFeedingTheSystemClockCannotBeStopped) {
    struct Case {
        const char* clock;
        unsigned multiplier;        // of the crystal; 0: no PLL
        std::uint32_t pll_source;   // PLLSRC_HSE or 0 (HSI / 2)
        std::uint32_t system_clock; // SW
        std::uint32_t cleared;
        const char* finding;        // nullptr: the bit clears
    };
    const Case cases[] = {
        {"HSI at reset", 0, 0, 0, HSION, "HSION cleared while it feeds the system clock"},
        {"the PLL on HSI / 2", 4, 0, SW_PLL, HSION, "HSION cleared"},
        {"the PLL on HSI / 2", 4, 0, SW_PLL, PLLON, "PLLON cleared"},
        {"HSE", 0, PLLSRC_HSE, SW_HSE, HSEON, "HSEON cleared"},
        {"HSE, HSI free", 0, PLLSRC_HSE, SW_HSE, HSION, nullptr},
        {"the PLL on HSE", 9, PLLSRC_HSE, SW_PLL, HSEON, "HSEON cleared"},
        {"the PLL on HSE", 9, PLLSRC_HSE, SW_PLL, PLLON, "PLLON cleared"},
        {"the PLL on HSE, HSI free", 9, PLLSRC_HSE, SW_PLL, HSION, nullptr},
        {"HSE, the PLL free", 9, PLLSRC_HSE, SW_HSE, PLLON, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.clock) + ", clearing " +
                     (k.cleared == HSION ? "HSION" : k.cleared == HSEON ? "HSEON" : "PLLON"));
        Clocks c;
        c.latency(2);
        c.modify(CR, 0, HSEON);
        c.run_for(sim::Rcc::HSE_STARTUP);
        if (k.multiplier != 0) {
            c.modify(CFGR, PLLMUL | PLLSRC_HSE, k.pll_source | pll_mul(k.multiplier));
            c.modify(CR, 0, PLLON);
            c.run_for(sim::Rcc::PLL_LOCK);
        }
        c.modify(CFGR, SW | PPRE1, k.system_clock | PPRE1_DIV2);
        const std::uint32_t hz = c.rcc.sysclk_hz();
        ASSERT_EQ(c.read(CFGR) & SWS, k.system_clock << 2);
        ASSERT_TRUE(c.findings.empty()) << c.all_findings();
        c.modify(CR, k.cleared, 0);
        if (k.finding == nullptr) {
            EXPECT_EQ(c.read(CR) & k.cleared, 0U);
            EXPECT_TRUE(c.findings.empty()) << c.all_findings();
            continue;
        }
        EXPECT_EQ(c.read(CR) & k.cleared, k.cleared) << "kept on";
        EXPECT_EQ(c.read(CR) & (k.cleared << 1), k.cleared << 1) << "and ready";
        EXPECT_EQ(c.rcc.sysclk_hz(), hz);
        ASSERT_EQ(c.findings.count(), 1U) << c.all_findings();
        EXPECT_NE(c.all_findings().find(k.finding), std::string::npos) << c.all_findings();
    }
}

// The same rule for a source selected but not yet running: SW on the PLL
// while it locks keeps PLLON; and with PLLON kept, a new multiplier is
// still refused (the probe of a firmware that stops its running PLL to
// re-program it).
TEST(RccModel, ThePllSelectedOrRunningKeepsItsOnBitAndItsMultiplier) {
    Clocks locking;
    locking.latency(2);
    locking.modify(CFGR, PLLMUL, pll_mul(4));
    locking.modify(CR, 0, PLLON);
    locking.modify(CFGR, SW, SW_PLL);
    locking.modify(CR, PLLON, 0);
    EXPECT_EQ(locking.read(CR) & PLLON, PLLON);
    EXPECT_NE(locking.all_findings().find("PLLON cleared while it feeds the system clock (SW the PLL, SWS HSI)"),
              std::string::npos)
        << locking.all_findings();

    Clocks running;
    running.start_oscillators(9);
    running.latency(2);
    running.modify(CFGR, SW | PPRE1, SW_PLL | PPRE1_DIV2);
    running.modify(CR, PLLON, 0);
    running.modify(CFGR, PLLMUL, pll_mul(4));
    EXPECT_EQ(running.read(CFGR) & PLLMUL, pll_mul(9));
    EXPECT_EQ(running.rcc.hclk_hz(), 72'000'000U);
    EXPECT_EQ(running.findings.count(), 2U) << running.all_findings();
}

// HSIRDY follows HSION as HSERDY follows HSEON: HSI off is no system clock
// to switch to; on again, it is ready after its start-up time. The PLL on
// HSI / 2 locks only once HSI runs.
TEST(RccModel, HsiStopsAndStartsWithItsReadyFlag) {
    Clocks c;
    c.start_oscillators(0);
    c.modify(CFGR, SW, SW_HSE);
    c.modify(CR, HSION, 0);
    EXPECT_EQ(c.read(CR) & (HSION | HSIRDY), 0U);
    c.modify(CR, 0, PLLON);  // on HSI / 2, which is off
    c.run_for(sim::Rcc::PLL_LOCK);
    EXPECT_EQ(c.read(CR) & PLLRDY, 0U) << "no input";
    c.modify(CFGR, SW, 0);
    EXPECT_NE(c.all_findings().find("SW selects HSI as the system clock before it is ready"), std::string::npos)
        << c.all_findings();
    const sim::Time on_at = c.scheduler.now();
    c.modify(CR, 0, HSION);
    c.run_for(sim::Rcc::HSI_STARTUP - 1);
    EXPECT_EQ(c.read(CR) & HSIRDY, 0U);
    EXPECT_EQ(c.read(CFGR) & SWS, SW_HSE << 2) << "still on HSE";
    c.run_for(1);
    EXPECT_EQ(c.read(CR) & HSIRDY, HSIRDY);
    EXPECT_EQ(c.read(CFGR) & SWS, 0U) << "switched once HSI runs";
    c.scheduler.run_until(on_at + sim::Rcc::HSI_STARTUP + sim::Rcc::PLL_LOCK - 1);
    EXPECT_EQ(c.read(CR) & PLLRDY, 0U);
    c.run_for(1);
    EXPECT_EQ(c.read(CR) & PLLRDY, PLLRDY) << "locked PLL_LOCK after its input";
}

// Stopping the PLL's input while the PLL runs but is not the system clock:
// the chip allows it and the manual does not say what the PLL does; the
// model says so.
TEST(RccModel, ThePllsInputStoppedUnderItIsAFinding) {
    Clocks c;
    c.start_oscillators(9);
    c.modify(CR, HSEON, 0);
    EXPECT_EQ(c.read(CR) & (HSEON | PLLRDY), 0U);
    ASSERT_EQ(c.findings.count(), 1U);
    EXPECT_NE(c.all_findings().find("HSEON cleared while the PLL runs on it"), std::string::npos);
    c.modify(CR, 0, HSEON);
    c.run_for(sim::Rcc::HSE_STARTUP + sim::Rcc::PLL_LOCK);
    EXPECT_EQ(c.read(CR) & PLLRDY, PLLRDY) << "locked again";
}

// RM0008 7.2 (clock tree): the APB1 timers run at PCLK1 when its divider is
// 1, at twice PCLK1 otherwise.
// Firmware read-modify-writes CR: a bit the model does not implement is a
// finding where it is set, not again at each write that keeps it set.
TEST(RccModel, AnUnmodelledBitIsAFindingWhereItIsSet) {
    constexpr std::uint32_t HSEBYP = 1U << 18;
    Clocks c;
    c.modify(CR, 0, HSEBYP);
    c.modify(CR, 0, HSEON);
    c.modify(CR, HSEBYP, 0);
    c.modify(CR, 0, HSEBYP);
    EXPECT_EQ(c.all_findings(), "RCC.CR.HSEBYP: set, but it is not modelled\n"
                                "RCC.CR.HSEBYP: set, but it is not modelled\n");
}

// RCC and the flash interface are on the AHB: a byte or halfword access
// reaches its own lanes of the register, reading or writing.
TEST(RccModel, ANarrowAccessTakesItsOwnLanes) {
    Clocks c;
    c.rcc.write(CR + 2, 1, HSEON >> 16);
    EXPECT_EQ(c.read(CR) & (HSION | HSEON), HSION | HSEON) << "HSION's byte kept";
    c.run_for(sim::Rcc::HSE_STARTUP);
    EXPECT_EQ(c.rcc.read(CR + 2, 1), (HSEON | HSERDY) >> 16);
    EXPECT_EQ(c.rcc.read(CR, 2), c.read(CR) & 0xFFFFU);
    sim::Device& flash = c.rcc.flash_registers();
    flash.write(ACR, 1, 0x12);  // 2 wait states, prefetch on
    EXPECT_EQ(flash.read(ACR, 1), 0x32U) << "PRFTBS follows PRFTBE";
    EXPECT_EQ(c.all_findings(), "");
}

TEST(RccModel, TheApb1TimerClockDoublesBehindADivider) {
    struct Case {
        std::uint32_t dividers;
        std::uint32_t pclk1, timers;
    };
    const Case cases[] = {{PPRE1_DIV2, 36'000'000, 72'000'000}, {PPRE1_DIV4, 18'000'000, 36'000'000}};
    for (const Case& k : cases) {
        Clocks c;
        c.start_oscillators(9);
        c.latency(2);
        c.modify(CFGR, 0, k.dividers);
        c.modify(CFGR, SW, SW_PLL);
        EXPECT_EQ(c.rcc.pclk1_hz(), k.pclk1);
        EXPECT_EQ(c.rcc.apb1_timer_hz(), k.timers);
        EXPECT_EQ(c.rcc.hclk_hz(), 72'000'000U);
    }
    Clocks hsi;
    EXPECT_EQ(hsi.rcc.apb1_timer_hz(), 8'000'000U) << "divider 1 at reset";
}

}  // namespace
