// USART2's transmitter, register by register, against the reference
// manual's USART chapter.
#include <cstdint>

#include "model_board.hpp"

namespace usart_tests {

constexpr std::uint32_t USART2 = 0x40004400;
constexpr std::uint32_t SR = USART2 + 0x00, DR = USART2 + 0x04, BRR = USART2 + 0x08;
constexpr std::uint32_t CR1 = USART2 + 0x0C, CR2 = USART2 + 0x10, CR3 = USART2 + 0x14;
constexpr std::uint32_t TC = 1U << 6, TXE = 1U << 7;
constexpr std::uint32_t UE = 1U << 13, TE = 1U << 3, RE = 1U << 2;

class Usart : public model::ModelBoard {
protected:
    Usart() {
        write(BRR, 0x45);  // 69 clocks a bit
        write(CR1, UE | TE | RE);
        run_for(10 * bit());  // the idle frame that TE sends first
    }
    sim::Time bit() { return 69 * sim::units_per_cycle(board.rcc.pclk1_hz()); }
};

// "TXE: set by hardware when the content of the TDR register has been
// transferred into the shift register"; "TC: set by hardware when the
// transmission of a frame containing data is complete" (start, 8 data bits,
// 1 stop bit here).
TEST_F(Usart, TransmitFlagsFollowTheCharacterOnTheLine) {
    EXPECT_EQ(read(SR) & (TC | TXE), TC | TXE) << "both set after reset";
    const sim::Time start = board.now();
    write(DR, 'A');
    EXPECT_EQ(read(SR) & (TC | TXE), TXE) << "the shift register took the byte at once";
    write(DR, 'B');
    EXPECT_EQ(read(SR) & (TC | TXE), 0U) << "the second byte waits in TDR";
    board.scheduler.run_until(start + 10 * bit() - 1);
    EXPECT_EQ(read(SR) & TXE, 0U);
    board.scheduler.run_until(start + 10 * bit());
    EXPECT_EQ(read(SR) & (TC | TXE), TXE) << "'A' is out, 'B' moved to the shift register";
    board.scheduler.run_until(start + 20 * bit());
    EXPECT_EQ(read(SR) & (TC | TXE), TC | TXE);
    EXPECT_EQ(board.usart2.written(), (std::vector<std::uint8_t>{'A', 'B'}));
    write(SR, ~TC);
    EXPECT_EQ(read(SR) & TC, 0U) << "TC is cleared by writing 0 to it";
}

// "TC ... is cleared by a software sequence (a read from the USART_SR
// register followed by a write to the USART_DR register). The TC bit can
// also be cleared by writing a '0' to it."
TEST_F(Usart, TransmissionCompleteClearsOnlyByItsSequence) {
    struct Case {
        const char* sequence;
        bool read_sr_first;
        bool write_zero_to_tc;
        std::uint32_t tc_after;
    };
    const Case cases[] = {
        {"SR read, then DR written", true, false, 0},
        {"DR written without an SR read", false, false, TC},
        {"0 written to TC", false, true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sequence);
        run_for(20 * bit());  // the line idle, TC set
        ASSERT_EQ(board.usart2.peek(0, 4) & TC, TC);
        if (k.read_sr_first) {
            read(SR);
        }
        if (k.write_zero_to_tc) {
            write(SR, ~TC);
        } else {
            write(DR, 'x');
        }
        EXPECT_EQ(board.usart2.peek(0, 4) & TC, k.tc_after);
    }
    // A TC that rises after the SR read is not cleared by the DR write.
    write(DR, 'z');
    ASSERT_EQ(read(SR) & TC, 0U);
    run_for(20 * bit());
    write(DR, 'y');
    EXPECT_EQ(board.usart2.peek(0, 4) & TC, TC);
}

// "Setting the TE bit drives the USART to send an idle frame as first
// transmission": a character written at once starts one frame (10 bit
// times here) later, and TC rises after both.
TEST_F(Usart, SettingTheTransmitterSendsAnIdleFrameFirst) {
    constexpr std::uint32_t GPIOA_CRL = 0x40010800;
    write(GPIOA_CRL, (read(GPIOA_CRL) & ~0xF00U) | 0xB00U);  // PA2: alternate function, push-pull
    const auto tx_high = [&] { return (board.gpio_a.levels() & (1U << 2)) != 0U; };
    write(CR1, 0);
    write(CR1, UE | TE);
    const sim::Time enabled = board.now();
    read(SR);
    write(DR, 'A');
    EXPECT_EQ(read(SR) & (TC | TXE), 0U) << "the byte waits behind the idle frame";
    board.scheduler.run_until(enabled + 10 * bit() - 1);
    EXPECT_TRUE(tx_high()) << "the line stays high through the idle frame";
    board.scheduler.run_until(enabled + 10 * bit());
    EXPECT_FALSE(tx_high()) << "the start bit";
    EXPECT_EQ(read(SR) & (TC | TXE), TXE);
    board.scheduler.run_until(enabled + 20 * bit() - 1);
    EXPECT_EQ(read(SR) & TC, 0U);
    board.scheduler.run_until(enabled + 20 * bit());
    EXPECT_EQ(read(SR) & TC, TC);
}

// "The peripheral registers can be accessed by half-words or words": a byte
// write reaches DR repeated in both its bytes, a finding.
TEST_F(Usart, ByteWriteToTheDataRegisterIsAFinding) {
    write(DR, 'A', 1);
    EXPECT_NE(findings().find("USART2.DR: byte write at offset 0x04"), std::string::npos) << findings();
    EXPECT_EQ(board.usart2.written(), (std::vector<std::uint8_t>{'A'})) << "8 data bits: bit 8 is not sent";
    write(DR, 'B', 2);
    EXPECT_EQ(board.findings.count(), 1U) << "a halfword at DR's address is whole";
}

// What the model does not implement, when set: each a finding.
TEST_F(Usart, WhatTheModelLacksIsAFinding) {
    const model::FindingCase cases[] = {
        {CR1, UE | TE | (1U << 7), "USART2.CR1.TXEIE"},
        {CR1, UE | TE | (1U << 6), "USART2.CR1.TCIE"},
        {CR1, UE | TE | 1U, "USART2.CR1.SBK"},
        {CR2, 1U << 14, "USART2.CR2.LINEN"},
        {CR2, 1U << 11, "USART2.CR2.CLKEN"},
        {CR3, 1U << 7, "USART2.CR3.DMAT"},
        {CR3, 1U << 9, "USART2.CR3.CTSE"},
        {CR3, 1U << 3, "USART2.CR3.HDSEL"},
        {USART2 + 0x1C, 0, "USART2 offset 0x1C"},
    };
    for (const model::FindingCase& c : cases) {
        expect_one_finding(c.address, c.value, c.finding);
        write(c.address, c.address == CR1 ? UE | TE : 0);
    }
}

}  // namespace usart_tests
