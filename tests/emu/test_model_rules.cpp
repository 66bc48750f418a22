// The models' rules as the chip image meets them: each probe of
// probe_model_rules.cpp runs on the emulated core against the board, the
// counterpart on the real core of the model tier's cases. What a probe
// returns is what the chip would show; where the chip refuses a write, the
// board says so in a finding.
#include <gtest/gtest.h>

#include <string>

#include "emu/cortex_m3.hpp"
#include "sim/run.hpp"

namespace {

struct Probe {
    std::uint32_t value = 0;
    std::string findings;  // one a line
    std::size_t finding_count = 0;
};

// A fresh board and core; with `clocks`, the firmware's own clock set-up
// first (the PLL at 72 MHz from the crystal).
Probe run_probe(const char* name, bool clocks = false) {
    const elf::Image image = elf::Image::load(LEDSHOW_RULES_PROBE_IMAGE);
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    options.horizon_before_tick = 100 * sim::UNITS_PER_MS;
    const sim::RunResult run = sim::run_board(options, [&image, name, clocks](sim::Board& board) {
        emu::CortexM3 emulator(image, board);
        emulator.start_up_static_storage();
        if (clocks) {
            emulator.call("SystemInit");
            emulator.call("HAL_Init");
            emulator.call("SystemClock_Config");
        }
        const std::size_t before = board.findings.count();
        sim::report("value", static_cast<std::int64_t>(emulator.call(name) & 0xFFFFFFFFU));
        sim::report("findings before", static_cast<std::int64_t>(before));
    });
    EXPECT_EQ(run.reason, sim::StopReason::ScenarioDone) << name << " ended in " << run.where;
    Probe probe;
    probe.value = static_cast<std::uint32_t>(run.value("value"));
    probe.finding_count = run.finding_count - static_cast<std::size_t>(run.value("findings before"));
    for (const sim::Finding& f : run.findings) {
        probe.findings += f.what + '\n';
    }
    return probe;
}

constexpr std::uint32_t HSION = 1U << 0, HSEON = 1U << 16, PLLON = 1U << 24;
constexpr std::uint32_t PLLMUL = 0xFU << 18;

}  // namespace

// ARMv7-M B3.2.4: VECTPENDING counts BASEPRI as it is at the read, not
// PRIMASK; RETTOBASE and ISRPENDING in thread mode with an interrupt pending.
TEST(ModelRulesOnTheCore, InterruptControlStateReadsAsTheArchitectureSays) {
    const Probe pending = run_probe("probe_vectpending");
    EXPECT_EQ(pending.value & 0xFFU, 0U) << "SysTick held back by BASEPRI";
    EXPECT_EQ(pending.value >> 8, 15U) << "BASEPRI lowered by the instruction before the read; PRIMASK ignored";
    const Probe state = run_probe("probe_interrupt_state");
    EXPECT_EQ(state.value, 1U << 22) << "ISRPENDING; RETTOBASE 0 in thread mode; VECTPENDING 0 for a disabled line";
    EXPECT_EQ(pending.finding_count + state.finding_count, 0U) << pending.findings << state.findings;
}

// The DMA masters the bus matrix, not the core's private peripheral bus; in
// memory-to-memory mode it runs from the enable, an item every five HCLK
// cycles.
TEST(ModelRulesOnTheCore, DmaReachesTheBusMatrixAndCopiesMemoryUnasked) {
    const Probe nvic = run_probe("probe_dma_into_the_nvic");
    EXPECT_EQ(nvic.value, 0x9U) << "GIF and TEIF of channel 1, nothing pended in ISPR0";
    const Probe copy = run_probe("probe_dma_memory_copy");
    EXPECT_EQ(copy.value & 0xFFU, 4U) << "every word copied";
    const std::uint32_t cycles = copy.value >> 8;
    EXPECT_GE(cycles, 4U * 5U);
    EXPECT_LT(cycles, 4U * 5U + 40U) << "the poll of ISR sees the end within a few loads";
    EXPECT_EQ(nvic.finding_count + copy.finding_count, 0U) << nvic.findings << copy.findings;
}

// RM0008 7.3.1: HSION, HSEON and PLLON "cannot be reset" while they feed the
// system clock, and PLLMUL "can be written only when PLL is disabled": the
// chip keeps each, the board keeps each with a finding.
TEST(ModelRulesOnTheCore, AnOscillatorUnderTheSystemClockCannotBeStopped) {
    struct Case {
        const char* probe;
        bool clocks;
        std::uint32_t mask, expected;
        std::size_t findings;
        const char* finding;
    };
    const Case cases[] = {
        {"probe_stop_hsi", false, HSION, HSION, 1, "HSION cleared while it feeds the system clock"},
        {"probe_stop_hse", true, HSEON, HSEON, 1, "HSEON cleared while it feeds the system clock"},
        {"probe_stop_pll_and_multiply", true, PLLON | PLLMUL, PLLON | (7U << 18), 2,
         "PLLON cleared while it feeds the system clock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe);
        const Probe probe = run_probe(c.probe, c.clocks);
        EXPECT_EQ(probe.value & c.mask, c.expected);
        EXPECT_EQ(probe.finding_count, c.findings) << probe.findings;
        EXPECT_NE(probe.findings.find(c.finding), std::string::npos) << probe.findings;
    }
}

// RM0008 27.3.2: setting TE sends an idle frame first; TC clears on an SR
// read followed by a DR write, not on a DR write alone.
TEST(ModelRulesOnTheCore, TheTransmitterSendsAnIdleFrameAndKeepsTcWithoutTheSequence) {
    const Probe probe = run_probe("probe_usart_transmitter");
    const std::uint32_t idle = probe.value & 0xFFFFU;
    EXPECT_GE(idle, 10U * 0x45U) << "ten bits of 69 clocks at 8 MHz";
    EXPECT_LT(idle, 10U * 0x45U + 40U);
    EXPECT_EQ((probe.value >> 16) & 1U, 1U) << "TC kept by a DR write with no SR read before it";
    EXPECT_EQ((probe.value >> 17) & 1U, 0U) << "TC cleared by the SR read and DR write";
    EXPECT_EQ(probe.finding_count, 0U) << probe.findings;
}

// Cortex-M3 TRM 3.4.2: the bus interface turns an unaligned load into the
// aligned transfers that cover it, each through the APB bridge at its cost
// and a cycle more after the first; "unaligned accesses are not supported
// to PPB space".
TEST(ModelRulesOnTheCore, AnUnalignedLoadIsSplitAsTheCoreSplitsIt) {
    const Probe load = run_probe("probe_unaligned_peripheral_load");
    EXPECT_EQ(load.value & 0xFFFFU, 0xBEEFU) << "ARR's lower half, above PSC's upper";
    EXPECT_EQ((load.value >> 16) & 0xFFU, 2U + 1U) << "two halfwords: one APB transfer (2 cycles) more, and 1";
    EXPECT_EQ(load.value >> 24, 2U * 2U + 2U) << "a byte, a halfword and a byte: two transfers more, and 2";
    EXPECT_EQ(load.finding_count, 0U) << load.findings;
    const Probe core = run_probe("probe_unaligned_core_load");
    EXPECT_EQ(core.value, 0U);
    EXPECT_EQ(core.finding_count, 1U) << core.findings;
    EXPECT_NE(core.findings.find("unaligned word read at 0xE000ED01"), std::string::npos) << core.findings;
}

// RM0008 15.4.1 (OPM): the counter stops at the update event, CEN cleared.
TEST(ModelRulesOnTheCore, OnePulseModeStopsTheCounter) {
    const Probe probe = run_probe("probe_one_pulse");
    const std::uint32_t cycles = probe.value & 0xFFFFU;
    EXPECT_GE(cycles, 100U) << "ARR 99: a hundred ticks of the 8 MHz timer clock";
    EXPECT_LT(cycles, 100U + 40U);
    EXPECT_EQ(probe.value >> 16, 0U) << "CNT back at 0";
    EXPECT_EQ(probe.finding_count, 0U) << probe.findings;
}

// RM0008 9.2.7: the whole lock sequence locks PC13's configuration until
// reset; the write that tries to change it is ignored by the chip and found
// by the board.
TEST(ModelRulesOnTheCore, TheLockSequenceHoldsAPinsConfiguration) {
    const Probe probe = run_probe("probe_gpio_lock");
    EXPECT_EQ(probe.value & 0xFU, 0x2U) << "PC13 still an output";
    EXPECT_EQ(probe.value & ~0xFU, (1U << 16) | (1U << 13)) << "LCKK and LCK13";
    EXPECT_EQ(probe.finding_count, 1U) << probe.findings;
    EXPECT_NE(probe.findings.find("GPIOC.CRH: a locked pin's configuration written"), std::string::npos)
        << probe.findings;
}
