// The exception model, driven through the NVIC's and the SCB's registers and
// the core's masks, case by case against the ARMv7-M Architecture Reference
// Manual (B1.5) and the Cortex-M3 generic user guide (4.2, 4.3).
#include <gtest/gtest.h>

#include "sim/nvic.hpp"
#include "sim/scheduler.hpp"

namespace {

constexpr std::uint32_t ISER0 = 0x000, ICER0 = 0x080, ISPR0 = 0x100, ICPR0 = 0x180, IABR0 = 0x200, IPR = 0x300;
constexpr std::uint32_t ICSR = 0x04, AIRCR = 0x0C, SHPR3 = 0x20;
constexpr std::uint32_t VECTKEY = 0x05FAU << 16;
constexpr std::uint32_t PENDSTSET = 1U << 26;

int exception_of(int irq) { return irq + sim::FIRST_IRQ_EXCEPTION; }

// One NVIC, driven through its registers; a fresh one for each case of a table.
struct Core {
    sim::Scheduler scheduler;
    sim::Findings findings;
    sim::Nvic nvic{scheduler, findings};

    void grouping(unsigned prigroup) { nvic.scb_registers().write(AIRCR, 4, VECTKEY | (prigroup << 8)); }
    void priority(int irq, std::uint8_t value) { nvic.nvic_registers().write(IPR + static_cast<unsigned>(irq), 1, value); }
    // Bit irq % 32 of word irq / 32 of a bit array.
    void set_bit(std::uint32_t array, int irq) {
        nvic.nvic_registers().write(array + 4U * static_cast<unsigned>(irq / 32), 4, 1U << (irq % 32));
    }
    void enable(int irq) { set_bit(ISER0, irq); }
    void pend(int irq) { set_bit(ISPR0, irq); }
    // Enabled, at `value`, and pending.
    void request(int irq, std::uint8_t value) {
        priority(irq, value);
        enable(irq);
        pend(irq);
    }
};

class NvicModel : public ::testing::Test, protected Core {};

// B1.5.4: pre-emption compares group priorities only, the bits above
// PRIGROUP + 1; the sub-priority bits never let one handler interrupt another.
struct Preemption {
    unsigned prigroup;
    std::uint8_t active;
    std::uint8_t pending;
    bool preempts;
};

TEST_F(NvicModel, OnlyAHigherGroupPriorityPreempts) {
    const Preemption cases[] = {
        {3, 0x20, 0x10, true},   // PRIGROUP 3: bits 7:4 are the group
        {3, 0x10, 0x10, false},  // an equal group never pre-empts
        {3, 0x10, 0x20, false},
        {4, 0x30, 0x20, false},  // PRIGROUP 4: bits 7:5; 0x20 and 0x30 share group 0x20
        {4, 0x40, 0x20, true},
        {6, 0x70, 0x10, false},  // PRIGROUP 6: only bit 7 is the group
        {6, 0x80, 0x70, true},
    };
    for (const Preemption& c : cases) {
        Core core;
        core.grouping(c.prigroup);
        core.request(1, c.active);
        ASSERT_EQ(core.nvic.exception_to_take(), exception_of(1));
        core.nvic.activate(exception_of(1));
        core.request(2, c.pending);
        EXPECT_EQ(core.nvic.exception_to_take(), c.preempts ? exception_of(2) : 0)
            << "PRIGROUP " << c.prigroup << ", active 0x" << std::hex << +c.active << ", pending 0x" << +c.pending;
    }
}

// B1.5.4: of pending exceptions in one group, the lower sub-priority is taken
// first; with equal sub-priorities too, the lower exception number.
TEST_F(NvicModel, TiesGoToTheSubPriorityThenTheExceptionNumber) {
    struct Tie {
        unsigned prigroup;
        std::uint8_t irq3, irq5;
        int first;
    };
    const Tie cases[] = {
        {4, 0x30, 0x20, 5},  // one group 0x20, sub-priority 0x10 against 0: IRQ5 first
        {4, 0x20, 0x30, 3},
        {4, 0x20, 0x20, 3},  // all equal: the lower number
        {3, 0x30, 0x20, 5},  // different groups: the more urgent group
        {7, 0x30, 0x20, 5},  // PRIGROUP 7: no group bits, one group, sub-priority decides
        {7, 0x20, 0x20, 3},
    };
    for (const Tie& c : cases) {
        Core core;
        core.grouping(c.prigroup);
        core.request(5, c.irq5);
        core.request(3, c.irq3);
        EXPECT_EQ(core.nvic.exception_to_take(), exception_of(c.first)) << "PRIGROUP " << c.prigroup;
    }
}

// B1.5.4 (execution priority and priority boosting), B5.2.3 (CPS, MSR):
// PRIMASK boosts to 0, FAULTMASK to -1, BASEPRI to its group priority; an
// exception is taken only when its group priority is strictly higher.
struct Mask {
    const char* rule;
    bool primask;
    bool faultmask;
    std::uint8_t basepri;
    int exception;  // what is pending; IRQ 1 sits at 0x40
    bool taken;
};

TEST_F(NvicModel, MasksHoldBackWhatTheManualSays) {
    const int irq1 = exception_of(1);
    const Mask cases[] = {
        {"no mask", false, false, 0, irq1, true},
        {"PRIMASK holds back every configurable priority", true, false, 0, irq1, false},
        {"PRIMASK lets HardFault in", true, false, 0, sim::EXCEPTION_HARDFAULT, true},
        {"FAULTMASK holds back HardFault too", false, true, 0, sim::EXCEPTION_HARDFAULT, false},
        {"FAULTMASK lets NMI in", false, true, 0, sim::EXCEPTION_NMI, true},
        {"BASEPRI 0 masks nothing", false, false, 0x00, irq1, true},
        {"BASEPRI above the priority lets it in", false, false, 0x50, irq1, true},
        {"BASEPRI equal holds it back", false, false, 0x40, irq1, false},
        {"BASEPRI below holds it back", false, false, 0x10, irq1, false},
        {"BASEPRI's unimplemented low bits read as 0", false, false, 0x4F, irq1, false},
    };
    for (const Mask& c : cases) {
        Core core;
        core.grouping(3);
        core.priority(1, 0x40);
        core.enable(1);
        core.nvic.set_primask(c.primask);
        core.nvic.set_faultmask(c.faultmask);
        core.nvic.set_basepri(c.basepri);
        core.nvic.pend(c.exception);
        EXPECT_EQ(core.nvic.exception_to_take(), c.taken ? c.exception : 0) << c.rule;
    }
}

// B1.5.4: BASEPRI counts by its group priority, like an active exception.
TEST_F(NvicModel, BasepriMasksByGroupPriority) {
    grouping(4);  // groups of 0x20
    request(1, 0x40);
    nvic.set_basepri(0x50);  // group 0x40: equal, held back
    EXPECT_EQ(nvic.exception_to_take(), 0);
    nvic.set_basepri(0x60);
    EXPECT_EQ(nvic.exception_to_take(), exception_of(1));
}

// B5.2.3 (MSR BASEPRI_MAX): the write takes effect only if it raises the
// priority: a non-zero value below the current BASEPRI, or any non-zero
// value while BASEPRI is 0.
TEST_F(NvicModel, BasepriMaxOnlyEverRaisesThePriority) {
    struct Case {
        std::uint8_t before, written, after;
    };
    const Case cases[] = {{0x00, 0x40, 0x40}, {0x40, 0x20, 0x20}, {0x40, 0x60, 0x40}, {0x40, 0x00, 0x40},
                          {0x40, 0x40, 0x40}, {0x40, 0x3F, 0x30}};
    for (const Case& c : cases) {
        nvic.set_basepri(c.before);
        nvic.set_basepri_max(c.written);
        EXPECT_EQ(nvic.basepri(), c.after) << "BASEPRI 0x" << std::hex << +c.before << ", BASEPRI_MAX 0x" << +c.written;
    }
}

// B1.5.8: an exception return clears FAULTMASK, except NMI's.
// B5.2.3: MSR FAULTMASK is ignored at execution priority -1 or higher.
TEST_F(NvicModel, FaultmaskEndsWithTheHandlerThatSetItAndIsRefusedInHardFault) {
    request(1, 0x40);
    nvic.activate(exception_of(1));
    nvic.set_faultmask(true);
    nvic.deactivate(exception_of(1));
    EXPECT_FALSE(nvic.faultmask()) << "cleared by the return";

    nvic.pend(sim::EXCEPTION_NMI);
    nvic.activate(sim::EXCEPTION_NMI);
    nvic.set_faultmask(false);
    nvic.deactivate(sim::EXCEPTION_NMI);
    nvic.set_faultmask(true);
    nvic.pend(sim::EXCEPTION_NMI);
    nvic.activate(sim::EXCEPTION_NMI);
    nvic.deactivate(sim::EXCEPTION_NMI);
    EXPECT_TRUE(nvic.faultmask()) << "NMI's return keeps it";
    nvic.set_faultmask(false);

    nvic.pend(sim::EXCEPTION_HARDFAULT);
    nvic.activate(sim::EXCEPTION_HARDFAULT);
    nvic.set_faultmask(true);
    EXPECT_FALSE(nvic.faultmask()) << "ignored inside HardFault";
    EXPECT_TRUE(nvic.any_active_at_or_above(-1)) << "the masks do not count as an active fault";
}

// B1.5.4: a pending exception that a mask holds back stays pending and is
// taken as soon as the mask is lowered.
TEST_F(NvicModel, WhatAMaskHeldBackIsTakenWhenItIsLowered) {
    grouping(3);
    nvic.scb_registers().write(SHPR3, 1, 0);
    nvic.set_primask(true);
    nvic.scb_registers().write(ICSR, 4, PENDSTSET);
    EXPECT_EQ(nvic.exception_to_take(), 0);
    EXPECT_NE(nvic.scb_registers().read(ICSR, 4) & PENDSTSET, 0U) << "still pending";
    nvic.set_primask(false);
    EXPECT_EQ(nvic.exception_to_take(), sim::EXCEPTION_SYSTICK);
}

// B3.4 (the NVIC's registers): ISPR/ICPR set and clear pending, ISER/ICER enable, IABR
// shows the active state and is read-only.
// ICSR (ARMv7-M B3.2.4): VECTPENDING "includes the effect of the BASEPRI
// and FAULTMASK registers, but not any effect of the PRIMASK register";
// RETTOBASE is 1 in a handler with no other exception active (0 in thread
// mode, ICSR's reset value);
// ISRPENDING says whether an external interrupt is pending.
TEST(NvicIcsr, PendingAndActiveStateAsTheManualSays) {
    constexpr std::uint32_t RETTOBASE = 1U << 11, ISRPENDING = 1U << 22;
    const auto vectpending = [](std::uint32_t icsr) { return (icsr >> 12) & 0x3FU; };
    struct Case {
        const char* masks;
        bool primask, faultmask;
        std::uint8_t basepri;
        std::uint32_t expected;  // with SysTick (priority 0x40) pending
    };
    const Case cases[] = {
        {"none", false, false, 0, 15},
        {"PRIMASK", true, false, 0, 15},
        {"BASEPRI above SysTick", false, false, 0x80, 15},
        {"BASEPRI at SysTick", false, false, 0x40, 0},
        {"FAULTMASK", false, true, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.masks);
        Core c;
        c.nvic.scb_registers().write(SHPR3, 4, 0x40U << 24);
        c.nvic.set_primask(k.primask);
        c.nvic.set_faultmask(k.faultmask);
        c.nvic.set_basepri(k.basepri);
        c.nvic.scb_registers().write(ICSR, 4, PENDSTSET);
        const std::uint32_t icsr = c.nvic.scb_registers().read(ICSR, 4);
        EXPECT_EQ(vectpending(icsr), k.expected);
        EXPECT_EQ(icsr & (RETTOBASE | ISRPENDING), 0U) << "thread mode; SysTick is no external interrupt";
    }

    Core c;
    c.request(3, 0x80);
    EXPECT_NE(c.nvic.scb_registers().read(ICSR, 4) & ISRPENDING, 0U);
    c.nvic.activate(exception_of(3));
    EXPECT_EQ(c.nvic.scb_registers().read(ICSR, 4) & (RETTOBASE | ISRPENDING), RETTOBASE) << "one active";
    c.request(4, 0x40);
    c.nvic.activate(exception_of(4));
    EXPECT_EQ(c.nvic.scb_registers().read(ICSR, 4) & RETTOBASE, 0U) << "IRQ 3 pre-empted below IRQ 4";
    c.nvic.deactivate(exception_of(4));
    EXPECT_NE(c.nvic.scb_registers().read(ICSR, 4) & RETTOBASE, 0U);
}

TEST_F(NvicModel, PendingEnabledAndActiveStatesThroughTheirRegisters) {
    auto& regs = nvic.nvic_registers();
    pend(33);  // second word
    EXPECT_EQ(regs.read(ISPR0 + 4, 4), 1U << 1);
    EXPECT_EQ(nvic.exception_to_take(), 0) << "pending but not enabled";
    regs.write(ISER0 + 4, 4, 1U << 1);
    EXPECT_EQ(regs.read(ISER0 + 4, 4), 1U << 1);
    EXPECT_EQ(regs.read(ICER0 + 4, 4), 1U << 1) << "ICER reads the enables too";
    EXPECT_EQ(nvic.exception_to_take(), exception_of(33));
    nvic.activate(exception_of(33));
    EXPECT_EQ(regs.read(IABR0 + 4, 4), 1U << 1);
    EXPECT_EQ(regs.read(ISPR0 + 4, 4), 0U) << "entry clears pending";
    regs.write(IABR0 + 4, 4, 0);
    EXPECT_EQ(regs.read(IABR0 + 4, 4), 1U << 1) << "IABR is read-only";
    pend(33);
    EXPECT_EQ(nvic.exception_to_take(), 0) << "pending while active: not taken again";
    nvic.deactivate(exception_of(33));
    EXPECT_EQ(nvic.exception_to_take(), exception_of(33)) << "taken again once it returns";
    regs.write(ICPR0 + 4, 4, 1U << 1);
    EXPECT_EQ(nvic.exception_to_take(), 0);
    regs.write(ICER0 + 4, 4, 1U << 1);
    EXPECT_EQ(regs.read(ISER0 + 4, 4), 0U);
}

// Cortex-M3 generic user guide 4.2.9 (level-sensitive interrupts): a level
// still asserted when the handler returns pends the interrupt again; one
// removed by the handler does not. Clearing the pending state of a level
// still asserted pends it again at once.
TEST_F(NvicModel, AHeldLevelPendsAgain) {
    priority(28, 0x00);
    enable(28);
    nvic.set_line(28, true);
    ASSERT_EQ(nvic.exception_to_take(), exception_of(28));
    nvic.activate(exception_of(28));
    nvic.deactivate(exception_of(28));
    EXPECT_TRUE(nvic.pending(exception_of(28))) << "still asserted at the return";
    nvic.nvic_registers().write(ICPR0, 4, 1U << 28);
    EXPECT_TRUE(nvic.pending(exception_of(28))) << "ICPR cannot clear a held level";
    nvic.activate(exception_of(28));
    nvic.set_line(28, false);
    nvic.deactivate(exception_of(28));
    EXPECT_FALSE(nvic.pending(exception_of(28))) << "removed by its handler";
}

// B3.2.6: AIRCR ignores a write without VECTKEY; PRIGROUP reads back.
TEST_F(NvicModel, PrigroupNeedsTheKey) {
    nvic.scb_registers().write(AIRCR, 4, 3U << 8);
    EXPECT_EQ(nvic.priority_grouping(), 0U);
    grouping(3);
    EXPECT_EQ(nvic.priority_grouping(), 3U);
    EXPECT_EQ(nvic.scb_registers().read(AIRCR, 4), 0xFA050300U) << "VECTKEYSTAT reads 0xFA05";
}

// Cortex-M3 TRM 8.1: "All NVIC registers are accessible using byte,
// halfword, and word unless otherwise stated", the SCB's among them: a byte
// or halfword write reaches the bits of its own lanes, and no other. A 1
// written to a set or clear register acts on the interrupt of its bit in the
// lanes written (a byte at ISER0 + 1 on interrupts 8 to 15).
TEST(NvicLanes, ANarrowWriteActsOnItsOwnLanes) {
    constexpr std::uint32_t ISER1 = ISER0 + 4, ISPR1 = ISPR0 + 4, VTOR = 0x08, CCR = 0x14;
    struct Case {
        const char* what;
        bool scb;                   // else the NVIC's registers
        std::uint32_t before_at;    // a word written first
        std::uint32_t before;
        std::uint32_t offset;       // then the narrow write
        unsigned size;
        std::uint32_t value;
        std::uint32_t read_at;      // and the word read back
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"ISER0's second byte enables IRQ 8", false, ISER0, 0, ISER0 + 1, 1, 0x01, ISER0, 1U << 8},
        {"ICER0's upper half disables IRQ 16 only", false, ISER0, 0x00010001, ICER0 + 2, 2, 0x0001, ISER0, 1},
        {"ISPR1's second byte pends IRQ 41", false, ISER1, 0, ISPR1 + 1, 1, 0x02, ISPR1, 1U << 9},
        {"ICPR0's top byte clears IRQ 28 only", false, ISPR0, 0x10000010, ICPR0 + 3, 1, 0x10, ISPR0, 0x10},
        {"ICSR's top byte pends SysTick, which VECTPENDING names", true, VTOR, 0, ICSR + 3, 1, PENDSTSET >> 24, ICSR,
         PENDSTSET | (sim::EXCEPTION_SYSTICK << 12)},
        {"VTOR's second byte keeps the others", true, VTOR, 0x08000000, VTOR + 1, 1, 0x02, VTOR, 0x08000200},
        {"CCR's second byte sets STKALIGN", true, CCR, 0, CCR + 1, 1, 0x02, CCR, 1U << 9},
        {"SHPR3's upper half sets PendSV's and SysTick's bytes", true, SHPR3, 0x000000F0, SHPR3 + 2, 2, 0x4030,
         SHPR3, 0x403000F0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Core core;
        sim::Device& regs = c.scb ? core.nvic.scb_registers() : core.nvic.nvic_registers();
        regs.write(c.before_at, 4, c.before);
        regs.write(c.offset, c.size, c.value);
        EXPECT_EQ(regs.read(c.read_at, 4), c.expected);
        EXPECT_TRUE(core.findings.empty());
    }
}

// A narrow read returns its own lanes of the register.
TEST_F(NvicModel, ANarrowReadTakesItsOwnLanes) {
    nvic.nvic_registers().write(ISER0, 4, 0x0000FF01);
    EXPECT_EQ(nvic.nvic_registers().read(ISER0 + 1, 1), 0xFFU);
    EXPECT_EQ(nvic.nvic_registers().read(ISER0 + 2, 2), 0U);
    grouping(3);
    EXPECT_EQ(nvic.scb_registers().read(AIRCR + 2, 2), 0xFA05U) << "VECTKEYSTAT";
}

// STIR (ARMv7-M B3.4.3) pends the interrupt INTID names; it is write-only.
TEST_F(NvicModel, StirPendsTheInterruptItNames) {
    nvic.stir_register().write(0, 4, 37);
    EXPECT_TRUE(nvic.pending(exception_of(37)));
    nvic.stir_register().write(0, 4, 43);
    EXPECT_FALSE(nvic.pending(exception_of(43))) << "no 44th interrupt on this chip";
    EXPECT_EQ(nvic.stir_register().read(0, 4), 0U);
    ASSERT_EQ(findings.count(), 1U);
    EXPECT_EQ(findings.kept()[0].what, "NVIC.STIR: read, but it is write-only");
}

// Software pends an exception through ISPR (in any byte lane), ICSR's set
// bits or STIR as a peripheral's line does: timed from the write, which the
// interrupt's latency counts from, and calling for the scheduler's
// attention, which a waiting CPU side watches. A second pend of one still
// pending keeps the first one's time.
TEST(NvicSoftwarePend, IsTimedFromTheWriteAndCallsForAttention) {
    constexpr std::uint32_t ISPR1 = ISPR0 + 4, PENDSVSET = 1U << 28, NMIPENDSET = 1U << 31;
    struct Case {
        const char* how;
        sim::Device& (sim::Nvic::*registers)();
        std::uint32_t offset;
        unsigned size;
        std::uint32_t value;
        int exception;
    };
    const Case cases[] = {
        {"ISPR0", &sim::Nvic::nvic_registers, ISPR0, 4, 1U << 3, exception_of(3)},
        {"ISPR1's second byte", &sim::Nvic::nvic_registers, ISPR1 + 1, 1, 0x02, exception_of(41)},
        {"ICSR.PENDSVSET", &sim::Nvic::scb_registers, ICSR, 4, PENDSVSET, sim::EXCEPTION_PENDSV},
        {"ICSR.PENDSTSET", &sim::Nvic::scb_registers, ICSR, 4, PENDSTSET, sim::EXCEPTION_SYSTICK},
        {"ICSR.NMIPENDSET", &sim::Nvic::scb_registers, ICSR, 4, NMIPENDSET, sim::EXCEPTION_NMI},
        {"STIR", &sim::Nvic::stir_register, 0, 4, 37, exception_of(37)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Core core;
        sim::Device& regs = (core.nvic.*c.registers)();
        core.scheduler.run_until(1000);
        const std::uint64_t attention = core.scheduler.attention();
        regs.write(c.offset, c.size, c.value);
        EXPECT_TRUE(core.nvic.pending(c.exception));
        EXPECT_EQ(core.nvic.pended_at(c.exception), 1000U);
        EXPECT_GT(core.scheduler.attention(), attention);
        core.scheduler.run_until(2000);
        regs.write(c.offset, c.size, c.value);
        EXPECT_EQ(core.nvic.pended_at(c.exception), 1000U) << "pending still: timed from its first pend";
        EXPECT_TRUE(core.findings.empty());
    }
}

// B3.4 (IPR) and the STM32F103's four implemented bits (PM0056 4.3.7): the low nibble of every
// priority byte reads as 0.
TEST_F(NvicModel, OnlyTheTopFourPriorityBitsExist) {
    priority(7, 0xFF);
    EXPECT_EQ(nvic.nvic_registers().read(IPR + 7, 1), 0xF0U);
    nvic.scb_registers().write(SHPR3 + 3, 1, 0x37);
    EXPECT_EQ(nvic.priority_byte(sim::EXCEPTION_SYSTICK), 0x30U);
}

}  // namespace
