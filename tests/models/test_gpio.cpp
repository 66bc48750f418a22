// GPIO ports and AFIO, register by register, against the reference manual's
// GPIO and AFIO chapter.
#include <cstdint>
#include <vector>

#include "model_board.hpp"

namespace {

constexpr std::uint32_t GPIOB = 0x40010C00;
constexpr std::uint32_t CRL = GPIOB + 0x00, CRH = GPIOB + 0x04, IDR = GPIOB + 0x08, ODR = GPIOB + 0x0C;
constexpr std::uint32_t BSRR = GPIOB + 0x10, BRR = GPIOB + 0x14, LCKR = GPIOB + 0x18;
constexpr std::uint32_t AFIO_MAPR = 0x40010004;
constexpr std::uint32_t ALL_OUTPUTS = 0x11111111;  // every pin: output push-pull, 10 MHz

class Gpio : public model::ModelBoard {
protected:
    Gpio() {
        write(CRL, ALL_OUTPUTS);
        write(CRH, ALL_OUTPUTS);
    }
    std::uint16_t pins() { return board.gpio_b.levels(); }
};

// CNF and MODE of each pin (CRL for 0..7, CRH for 8..15): what drives it.
TEST_F(Gpio, PinConfigurationDecidesWhatDrivesThePin) {
    struct Case {
        const char* rule;
        std::uint32_t code;  // CNF:MODE of PB0
        std::uint32_t odr;
        bool level;
        bool driven;
    };
    const Case cases[] = {
        {"output push-pull drives ODR high", 0x1, 1, true, true},
        {"output push-pull drives ODR low", 0x3, 0, false, true},
        {"open drain with ODR 1 lets go", 0x5, 1, false, false},
        {"open drain with ODR 0 pulls low", 0x6, 0, false, true},
        {"floating input drives nothing", 0x4, 1, false, false},
        {"input with pull-up (ODR 1) reads high, undriven", 0x8, 1, true, false},
        {"input with pull-down (ODR 0) reads low, undriven", 0x8, 0, false, false},
        {"alternate function with no peripheral output: low", 0x9, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        write(CRL, (ALL_OUTPUTS & ~0xFU) | c.code);
        write(ODR, c.odr);
        EXPECT_EQ((board.gpio_b.levels() & 1U) != 0, c.level);
        EXPECT_EQ((board.gpio_b.driven() & 1U) != 0, c.driven);
        EXPECT_EQ(read(IDR) & 1U, c.level ? 1U : 0U) << "IDR reads the pin";
    }
}

// BSRR: "BSy sets, BRy resets; if both BSx and BRx are set, BSx has
// priority"; BRR resets; both read as 0.
TEST_F(Gpio, SetAndResetRegisters) {
    write(ODR, 0x00F0);
    write(BSRR, 0x0003'0011);  // set 0 and 4, reset 0 and 1
    EXPECT_EQ(read(ODR), 0x00F1U);
    write(BRR, 0x0030);
    EXPECT_EQ(read(ODR), 0x00C1U);
    EXPECT_EQ(read(BSRR), 0U);
    EXPECT_EQ(read(BRR), 0U);
    EXPECT_EQ(pins(), 0x00C1);
}

// Behind the APB2 bridge a narrow write reaches the whole register with its
// data repeated in every lane (the manual asks for word accesses). A halfword
// at a 16-bit register's own address is whole, as the DMA streams write ODR;
// anything else is a finding.
TEST_F(Gpio, NarrowWritesGoThroughTheBridge) {
    struct Case {
        const char* rule;
        std::uint32_t address;
        unsigned size;
        std::uint32_t value;
        std::uint32_t odr;  // after, from 0x00FF
        const char* finding;
    };
    const Case cases[] = {
        {"halfword to ODR: whole", ODR, 2, 0x1234, 0x1234, nullptr},
        {"byte to BRR + 1 resets PB0 and PB8", BRR + 1, 1, 0x01, 0x00FE, "GPIOB.BRR: byte write at offset 0x15"},
        {"byte to ODR + 1 lands in both bytes", ODR + 1, 1, 0xAB, 0xABAB, "GPIOB.ODR: byte write at offset 0x0D"},
        {"halfword to BSRR sets and resets the same pins: set wins", BSRR, 2, 0x0100, 0x01FF,
         "GPIOB.BSRR: halfword write at offset 0x10"},
        {"halfword to BSRR + 2 also sets", BSRR + 2, 2, 0x0100, 0x01FF, "GPIOB.BSRR: halfword write at offset 0x12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        write(ODR, 0x00FF);
        const std::size_t before = board.findings.count();
        write(c.address, c.value, c.size);
        EXPECT_EQ(read(ODR), c.odr);
        EXPECT_EQ(board.findings.count(), before + (c.finding != nullptr ? 1 : 0));
        if (c.finding != nullptr) {
            EXPECT_NE(findings().find(c.finding), std::string::npos) << findings();
        }
    }
    write(CRH, 0x22, 1);
    EXPECT_EQ(read(CRH), 0x22222222U);
}

// SWJ_CFG: 000 keeps PB3 (JTDO) and PB4 (NJTRST) for the debug port; 010
// (JTAG off, SW-DP on) releases them to GPIO.
TEST_F(Gpio, JtagReleaseFreesPb3AndPb4) {
    write(ODR, 0x0018);
    EXPECT_EQ(pins() & 0x0018U, 0U) << "the debug port owns PB3 and PB4 after reset";
    write(AFIO_MAPR, 2U << 24);
    EXPECT_EQ(pins() & 0x0018U, 0x0018U);
    EXPECT_EQ(read(AFIO_MAPR) & (7U << 24), 0U) << "SWJ_CFG is write-only";
}

// RM0008 9.2.7: "LOCK key writing sequence: Write 1, Write 0, Write 1, Read
// 0, Read 1"; LCK[15:0] must not change during it, and "any error in the
// lock sequence will abort the lock". Once locked, the pins' configuration
// and LCKR itself stay until reset; the chip ignores the writes, firmware
// that makes them has a bug: a finding.
// A fresh board for each sequence of a table.
class FreshPort : public model::ModelBoard {
public:
    FreshPort() {
        write(CRL, ALL_OUTPUTS);
        write(CRH, ALL_OUTPUTS);
    }
    void TestBody() override {}
    using ModelBoard::expect_one_finding;
    using ModelBoard::findings;
    using ModelBoard::read;
    using ModelBoard::write;
};

TEST(GpioLock, TheLockSequenceLocksOnlyWhenWholeAndThenHolds) {
    constexpr std::uint32_t LCKK = 1U << 16, PB1 = 1U << 1, PB9 = 1U << 9;
    struct Step {
        bool read;
        std::uint32_t value;  // written, or the read's expected value
    };
    struct Case {
        const char* sequence;
        std::vector<Step> steps;
        bool locks;
    };
    const Case cases[] = {
        {"1, 0, 1, read 0, read 1", {{false, LCKK | PB1 | PB9}, {false, PB1 | PB9}, {false, LCKK | PB1 | PB9},
                                     {true, PB1 | PB9}, {true, LCKK | PB1 | PB9}}, true},
        {"1, 0, 1 and no read", {{false, LCKK | PB1 | PB9}, {false, PB1 | PB9}, {false, LCKK | PB1 | PB9}}, false},
        {"LCK changed in the sequence", {{false, LCKK | PB1 | PB9}, {false, PB1}, {false, LCKK | PB1},
                                         {true, PB1}}, false},
        {"1, 1, 0, 1: the second 1 begins afresh", {{false, LCKK | PB1 | PB9}, {false, LCKK | PB1 | PB9},
                                                    {false, PB1 | PB9}, {false, LCKK | PB1 | PB9},
                                                    {true, PB1 | PB9}}, true},
        {"a read between the writes", {{false, LCKK | PB1 | PB9}, {true, PB1 | PB9}, {false, PB1 | PB9},
                                       {false, LCKK | PB1 | PB9}, {true, PB1 | PB9}}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sequence);
        FreshPort port;
        for (const Step& step : k.steps) {
            if (step.read) {
                EXPECT_EQ(port.read(LCKR), step.value);
            } else {
                port.write(LCKR, step.value);
            }
        }
        EXPECT_EQ(port.findings(), "");
        port.write(CRL, 0x44444444);  // every pin back to a floating input
        port.write(CRH, 0x44444444);
        // PB1's code is the second of CRL, PB9's the second of CRH: output, or input again.
        const std::uint32_t expected = (0x44444444U & ~(0xFU << 4)) | ((k.locks ? 0x1U : 0x4U) << 4);
        EXPECT_EQ(port.read(CRL), expected);
        EXPECT_EQ(port.read(CRH), expected);
        if (k.locks) {
            EXPECT_NE(port.findings().find("GPIOB.CRL: a locked pin's configuration written"), std::string::npos)
                << port.findings();
            EXPECT_NE(port.findings().find("GPIOB.CRH: a locked pin's configuration written"), std::string::npos);
            port.expect_one_finding(LCKR, 0, "GPIOB.LCKR: written while the port is locked");
            EXPECT_EQ(port.read(LCKR), LCKK | PB1 | PB9) << "until reset";
        } else {
            EXPECT_EQ(port.findings(), "");
            EXPECT_EQ(port.read(LCKR) & LCKK, 0U);
        }
    }
}

// Anything at an offset with no register, or a remap no model follows.
TEST_F(Gpio, WhatTheModelLacksIsAFinding) {
    const model::FindingCase cases[] = {
        {GPIOB + 0x1C, 1, "GPIOB offset 0x1C"},
        {IDR, 1, "GPIOB.IDR"},
        {0x40010000, 1U << 7, "AFIO.EVCR.EVOE"},
        {AFIO_MAPR, 1U << 3, "AFIO.MAPR.USART2_REMAP"},  // TX to PD5
    };
    for (const model::FindingCase& c : cases) {
        expect_one_finding(c.address, c.value, c.finding);
    }
}

}  // namespace
