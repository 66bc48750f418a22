// DMA1, register by register, against the reference manual's DMA chapter.
#include <array>
#include <cstdint>

#include "model_board.hpp"

namespace {

using model::address_of;

constexpr std::uint32_t DMA1 = 0x40020000;
constexpr std::uint32_t ISR = DMA1 + 0x00;
constexpr std::uint32_t IFCR = DMA1 + 0x04;
constexpr std::uint32_t CCR(unsigned ch) { return DMA1 + 0x08 + 20 * (ch - 1); }
constexpr std::uint32_t CNDTR(unsigned ch) { return CCR(ch) + 0x4; }
constexpr std::uint32_t CPAR(unsigned ch) { return CCR(ch) + 0x8; }
constexpr std::uint32_t CMAR(unsigned ch) { return CCR(ch) + 0xC; }

constexpr std::uint32_t EN = 1U << 0, TCIE = 1U << 1, DIR = 1U << 4, CIRC = 1U << 5, PINC = 1U << 6, MINC = 1U << 7;
constexpr std::uint32_t HALFWORDS = (1U << 8) | (1U << 10);  // PSIZE = MSIZE = 16 bits
constexpr std::uint32_t MEM2MEM = 1U << 14;
constexpr std::uint32_t PL(unsigned level) { return level << 12; }
// A channel's flags in ISR and IFCR.
constexpr std::uint32_t GIF = 1, TCIF = 2, HTIF = 4, TEIF = 8;
constexpr std::uint32_t flags(unsigned ch, std::uint32_t f) { return f << (4 * (ch - 1)); }

// What the channels read from and write to: this program's own static storage,
// which the board reaches as memory.
std::array<std::uint16_t, 4> source{0x1111, 0x2222, 0x3333, 0x4444};
volatile std::uint16_t sink = 0;

class Dma : public model::ModelBoard {
protected:
    // Channel `ch` moves halfwords from `source` (stepping through it) to `sink`.
    void program(unsigned ch, std::uint32_t count, std::uint32_t extra = 0) {
        sink = 0;
        write(CCR(ch), DIR | MINC | HALFWORDS | extra);
        write(CNDTR(ch), count);
        write(CPAR(ch), address_of(&sink));
        write(CMAR(ch), address_of(source.data()));
    }
    void request(unsigned ch, unsigned times = 1) {
        for (unsigned i = 0; i < times; ++i) {
            board.dma.request(ch);
        }
    }
};

// CNDTR: "decremented after each transfer"; a disabled channel keeps it, and
// only circular mode reloads it. The end-of-frame race relies on this.
TEST_F(Dma, CountIsKeptWhenTheChannelIsDisabledAndEnabledAgain) {
    program(3, 4);
    set_bits(CCR(3), EN);
    request(3, 2);
    clear_bits(CCR(3), EN);
    EXPECT_EQ(read(CNDTR(3)), 2U);
    set_bits(CCR(3), EN);
    EXPECT_EQ(read(CNDTR(3)), 2U) << "enabling again must not reload the count";
    request(3);
    EXPECT_EQ(read(CNDTR(3)), 1U);
    request(3, 2);
    EXPECT_EQ(read(CNDTR(3)), 0U) << "four items in all, however often the channel was enabled";
    EXPECT_EQ(read(ISR) & flags(3, TCIF), flags(3, TCIF));
}

// "If this register is zero, no transaction can be served whether the channel
// is enabled or not."
TEST_F(Dma, ChannelWithCountZeroMovesNothing) {
    program(4, 0);
    set_bits(CCR(4), EN);
    request(4, 3);
    EXPECT_EQ(sink, 0);
    EXPECT_EQ(read(ISR), 0U);
}

// A peripheral holds its request until the controller acknowledges it, so a
// request made while the channel is disabled is served once it is enabled;
// one the peripheral withdraws first is not.
TEST_F(Dma, RequestMadeWhileDisabledWaitsForTheChannel) {
    program(2, 4);
    request(2);
    EXPECT_EQ(sink, 0);
    set_bits(CCR(2), EN);
    EXPECT_EQ(sink, 0x1111) << "the held request is served as the channel is enabled";
    EXPECT_EQ(read(CNDTR(2)), 3U);

    program(6, 4);
    request(6);
    board.dma.withdraw(6);
    set_bits(CCR(6), EN);
    EXPECT_EQ(sink, 0);
    EXPECT_EQ(read(CNDTR(6)), 4U);
}

// Circular mode: "the number of data to be transferred is automatically
// reloaded with the initial value programmed", the addresses too.
TEST_F(Dma, CircularModeReloadsCountAndAddresses) {
    program(1, 2, CIRC);
    set_bits(CCR(1), EN);
    request(1, 3);
    EXPECT_EQ(sink, 0x1111);
    EXPECT_EQ(read(CNDTR(1)), 1U);
    EXPECT_EQ(read(ISR) & flags(1, TCIF), flags(1, TCIF));
}

// HTIF at half the count, TCIF at the end, each with GIF; "the flags are set
// whatever the interrupt enables".
TEST_F(Dma, HalfAndCompleteFlagsRiseWithTheGlobalFlag) {
    program(5, 4);
    set_bits(CCR(5), EN);
    request(5);
    EXPECT_EQ(read(ISR), 0U);
    request(5);
    EXPECT_EQ(read(ISR), flags(5, GIF | HTIF));
    request(5, 2);
    EXPECT_EQ(read(ISR), flags(5, GIF | HTIF | TCIF));
    EXPECT_EQ(read(CCR(5)) & EN, EN) << "a normal-mode channel stays enabled after its last item";
}

// IFCR: each 1 clears its flag; CGIF clears all four of the channel; ISR is read-only.
TEST_F(Dma, InterruptFlagClearRegister) {
    struct Case {
        const char* rule;
        std::uint32_t clear;
        std::uint32_t left;
    };
    const Case cases[] = {
        {"CTCIF clears TCIF alone; GIF stays while HTIF is set", TCIF, GIF | HTIF},
        {"CHTIF clears HTIF alone", HTIF, GIF | TCIF},
        {"CGIF clears every flag of the channel", GIF, 0},
        {"a 0 written clears nothing", 0, GIF | HTIF | TCIF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        write(IFCR, flags(7, GIF));
        program(7, 2);
        set_bits(CCR(7), EN);
        request(7, 2);
        ASSERT_EQ(read(ISR), flags(7, GIF | HTIF | TCIF));
        write(IFCR, flags(7, c.clear));
        EXPECT_EQ(read(ISR), flags(7, c.left));
        clear_bits(CCR(7), EN);
    }
    write(ISR, 0);
    EXPECT_EQ(read(ISR), flags(7, GIF | HTIF | TCIF)) << "a write to ISR changes nothing";
    EXPECT_NE(findings().find("DMA1.ISR"), std::string::npos) << findings();
}

// "When a bus error occurs during a DMA read or write access, the faulty
// channel is automatically disabled through a hardware clear of its EN bit"
// and TEIF is set.
TEST_F(Dma, TransferErrorDisablesTheChannel) {
    program(3, 4);
    write(CPAR(3), 0x60000000);  // nothing answers there
    set_bits(CCR(3), EN | TCIE | (1U << 3));
    request(3);
    EXPECT_EQ(read(ISR), flags(3, GIF | TEIF));
    EXPECT_EQ(read(CCR(3)) & EN, 0U);
    EXPECT_EQ(read(CNDTR(3)), 4U) << "the failed item is not counted";
    EXPECT_TRUE(board.nvic.pending(16 + 11 + 2)) << "TEIE raises the channel's interrupt line";
}

// The DMA is a master of the bus matrix; the core's private peripheral bus
// (NVIC, SCB, SysTick) is not on it. A channel pointed there meets a bus
// error: TEIF, the channel disabled, and nothing reaches the NVIC.
TEST_F(Dma, ThePrivatePeripheralBusIsOutOfReach) {
    struct Case {
        const char* target;
        std::uint32_t address;
        std::uint32_t direction;
    };
    const Case cases[] = {
        {"NVIC_ISPR0 written", 0xE000E100 + 0x100, DIR},
        {"SCB ICSR read", 0xE000ED04, 0},
        {"SysTick CVR read", 0xE000E018, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.target);
        write(IFCR, flags(3, GIF));
        program(3, 4);
        source[0] = 0xFFFF;  // every line's pending bit, were it written
        write(CCR(3), k.direction | MINC | HALFWORDS);
        write(CPAR(3), k.address);
        set_bits(CCR(3), EN);
        request(3);
        EXPECT_EQ(read(ISR) & flags(3, TEIF), flags(3, TEIF));
        EXPECT_EQ(read(CCR(3)) & EN, 0U);
        EXPECT_EQ(read(0xE000E200), 0U) << "nothing pended";
    }
    source[0] = 0x1111;
}

// "The DMA channels can also work without being triggered by a request from
// a peripheral (memory-to-memory mode): the transfer starts as soon as the
// channel is enabled (EN)", and "stops once DMA_CNDTRx reaches zero". DIR
// still names the side read: CPAR's with DIR 0, CMAR's with 1.
TEST_F(Dma, MemoryToMemoryRunsFromTheEnableToTheEndOfItsCount) {
    static std::array<std::uint16_t, 4> copy{};
    struct Case {
        const char* direction;
        std::uint32_t dir;
        const volatile void* from;
        const volatile void* to;
    };
    const Case cases[] = {{"CPAR to CMAR", 0, source.data(), copy.data()},
                          {"CMAR to CPAR", DIR, source.data(), copy.data()}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.direction);
        copy = {};
        write(IFCR, flags(1, GIF));
        write(CCR(1), MEM2MEM | MINC | PINC | HALFWORDS | k.dir | TCIE);
        write(CNDTR(1), 4);
        write(CPAR(1), address_of(k.dir == 0 ? k.from : k.to));
        write(CMAR(1), address_of(k.dir == 0 ? k.to : k.from));
        const sim::Time item = sim::Dma::MEM2MEM_ITEM_CYCLES * board.rcc.core_cycle();
        const sim::Time enabled = board.now();
        set_bits(CCR(1), EN);
        EXPECT_EQ(read(CNDTR(1)), 4U) << "no item moves in no time";
        board.scheduler.run_until(enabled + 4 * item - 1);
        EXPECT_EQ(read(CNDTR(1)), 1U);
        EXPECT_EQ(read(ISR) & flags(1, TCIF), 0U);
        board.scheduler.run_until(enabled + 4 * item);
        EXPECT_EQ(read(CNDTR(1)), 0U);
        EXPECT_EQ(copy, source);
        EXPECT_EQ(read(ISR) & flags(1, TCIF | HTIF), flags(1, TCIF | HTIF));
        EXPECT_TRUE(board.nvic.pending(16 + 11)) << "channel 1's interrupt";
        clear_bits(CCR(1), EN);
    }
    EXPECT_EQ(findings(), "");

    // "Memory to Memory mode may not be used at the same time as Circular
    // mode": a finding, and the count is not reloaded.
    copy = {};
    const sim::Time item = sim::Dma::MEM2MEM_ITEM_CYCLES * board.rcc.core_cycle();
    write(CCR(2), MEM2MEM | CIRC | MINC | PINC | HALFWORDS);
    write(CNDTR(2), 2);
    write(CPAR(2), address_of(source.data()));
    write(CMAR(2), address_of(copy.data()));
    set_bits(CCR(2), EN);
    run_for(4 * item);
    EXPECT_EQ(read(CNDTR(2)), 0U);
    EXPECT_EQ(copy[0], source[0]);
    EXPECT_EQ(copy[1], source[1]);
    EXPECT_EQ(read(ISR) & flags(2, TCIF), flags(2, TCIF));
    EXPECT_NE(findings().find("DMA1.CCR2: MEM2MEM with CIRC"), std::string::npos) << findings();
}

// "Software: each channel priority can be configured in DMA_CCRx (PL);
// hardware: if two requests have the same software priority level, the
// channel with the lowest number gets priority." Two TIM2 compare events at
// one count request channels 5 (CC1) and 7 (CC2) at the same instant; both
// write the sink, so the channel served last leaves its word there.
TEST_F(Dma, SimultaneousRequestsAreServedInPriorityOrder) {
    static std::uint16_t five = 0x5555;
    static std::uint16_t seven = 0x7777;
    struct Case {
        const char* rule;
        unsigned pl5;
        unsigned pl7;
        std::uint16_t last;
    };
    const Case cases[] = {
        {"equal levels: channel 5 before channel 7", 2, 2, 0x7777},
        {"channel 7 very high: served first", 0, 3, 0x5555},
        {"channel 5 very high: served first", 3, 1, 0x7777},
    };
    constexpr std::uint32_t TIM2 = 0x40000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        write(TIM2 + 0x00, 0);           // CR1: stopped
        write(TIM2 + 0x24, 0);           // CNT
        write(TIM2 + 0x2C, 9);           // ARR
        write(TIM2 + 0x34, 4);           // CCR1
        write(TIM2 + 0x38, 4);           // CCR2
        write(TIM2 + 0x0C, 0x0600);      // DIER: CC1DE, CC2DE
        for (const auto& [ch, pl, word] : {std::tuple{5U, c.pl5, &five}, std::tuple{7U, c.pl7, &seven}}) {
            write(CCR(ch), DIR | HALFWORDS | PL(pl));
            write(CNDTR(ch), 1);
            write(CPAR(ch), address_of(&sink));
            write(CMAR(ch), address_of(word));
            set_bits(CCR(ch), EN);
        }
        write(TIM2 + 0x00, 1);  // CEN
        run_for(10 * sim::units_per_cycle(board.rcc.apb1_timer_hz()));
        EXPECT_EQ(sink, c.last);
    }
}

// CPAR: "When PSIZE is 01 (16-bit), the PA[0] bit is ignored. Access is
// automatically aligned to a half-word address. When PSIZE is 10 (32-bit),
// PA[1:0] are ignored"; CMAR's bits likewise with MSIZE. The registers
// read back as written.
TEST_F(Dma, AnItemIsAddressedWithoutTheLowBitsItsSizeIgnores) {
    static std::array<std::uint32_t, 2> words{0x44332211, 0x88776655};
    static std::uint32_t landed = 0;
    constexpr std::uint32_t HALFWORD = 1, WORD = 2;  // PSIZE and MSIZE codes
    constexpr std::uint32_t GPIOB_ODR = 0x40010C0C;
    struct Case {
        const char* rule;
        std::uint32_t size;
        std::uint32_t dir;
        std::uint32_t cpar;
        std::uint32_t cmar;
        std::uint32_t lands_at;
        std::uint32_t expected;
    };
    const std::uint32_t first = address_of(words.data());
    const Case cases[] = {
        {"CMAR's bit 0 with MSIZE 16 bits", HALFWORD, DIR, address_of(&landed), first + 1, address_of(&landed), 0x2211},
        {"CPAR's bits 1:0 with PSIZE 32 bits", WORD, 0, first + 2, address_of(&landed), address_of(&landed),
         0x44332211},
        {"CPAR's bit 0 with PSIZE 16 bits, to a register", HALFWORD, DIR, GPIOB_ODR + 1, first, GPIOB_ODR, 0x2211},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        landed = 0;
        write(CCR(4), c.dir | (c.size << 8) | (c.size << 10));
        write(CNDTR(4), 1);
        write(CPAR(4), c.cpar);
        write(CMAR(4), c.cmar);
        set_bits(CCR(4), EN);
        request(4);
        EXPECT_EQ(read(c.lands_at), c.expected);
        EXPECT_EQ(read(CPAR(4)), c.cpar);
        EXPECT_EQ(read(CMAR(4)), c.cmar);
        EXPECT_EQ(read(ISR) & flags(4, TEIF), 0U);
        clear_bits(CCR(4), EN);
    }
    EXPECT_EQ(findings(), "");
}

// DMA1 sits on the AHB and takes bytes and halfwords in their own lanes.
TEST_F(Dma, NarrowWritesLandInTheirByteLanes) {
    write(CNDTR(2) + 1, 0x12, 1);
    EXPECT_EQ(read(CNDTR(2)), 0x1200U) << "a byte at CNDTR + 1 is bits 8..15";
    write(CPAR(2) + 2, 0x2000, 2);
    EXPECT_EQ(read(CPAR(2)), 0x20000000U);
    EXPECT_EQ(read(CNDTR(2) + 1, 1), 0x12U);
    EXPECT_EQ(findings(), "");
}

// Registers the chip ignores or that must not be written while the channel
// runs, and what this model does not implement: each is a finding naming
// the register.
TEST_F(Dma, WhatTheChipRefusesOrTheModelLacksIsAFinding) {
    const model::FindingCase cases[] = {
        // CNDTR "can be written only when the channel is disabled"; CPAR and
        // CMAR "must not be written when the channel is enabled".
        {CNDTR(1), 9, "DMA1.CNDTR1"},
        {CPAR(1), 0x20000000, "DMA1.CPAR1"},
        {CMAR(1), 0x20000000, "DMA1.CMAR1"},
        {CCR(2), MEM2MEM | CIRC, "DMA1.CCR2: MEM2MEM with CIRC"},  // "may not be used at the same time"
        {CCR(3), 3U << 8, "DMA1.CCR3.PSIZE"},    // 11 is reserved
        {CCR(3), 3U << 10, "DMA1.CCR3.MSIZE"},
        {DMA1 + 0x18, 1, "DMA1 offset 0x18"},  // the word after each channel's CMAR
        {DMA1 + 0xA0, 1, "DMA1 offset 0xA0"},  // past channel 7
    };
    program(1, 4);
    set_bits(CCR(1), EN);
    for (const model::FindingCase& c : cases) {
        expect_one_finding(c.address, c.value, c.finding);
    }
    EXPECT_EQ(read(CNDTR(1)), 4U) << "the refused writes changed nothing";
    EXPECT_EQ(read(CPAR(1)), address_of(&sink));
}

}  // namespace
