// USART2's transmitter, register by register, against the reference
// manual's USART chapter.
#include <cstdint>

#include "model_board.hpp"

namespace {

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

}  // namespace
