// A board whose models are driven register by register through the bus, as
// firmware would drive them, with no firmware at all.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/board.hpp"

namespace model {

inline constexpr std::uint32_t RCC_AHBENR = 0x40021014;
inline constexpr std::uint32_t RCC_APB2ENR = 0x40021018;
inline constexpr std::uint32_t RCC_APB1ENR = 0x4002101C;

// The address the bus knows a static object of this test program by.
inline std::uint32_t address_of(const volatile void* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// A write and the finding it must bring.
struct FindingCase {
    std::uint32_t address;
    std::uint32_t value;
    const char* finding;  // the register (and bit) it names
};

class ModelBoard : public ::testing::Test {
protected:
    ModelBoard() {
        write(RCC_AHBENR, read(RCC_AHBENR) | 1U);          // DMA1
        write(RCC_APB2ENR, read(RCC_APB2ENR) | 0x3DU);     // AFIO, GPIOA..D
        write(RCC_APB1ENR, read(RCC_APB1ENR) | 0x20001U);  // TIM2, USART2
    }

    void write(std::uint32_t address, std::uint32_t value, unsigned size = 4) {
        EXPECT_TRUE(board.bus.write(address, size, value)) << "nothing answers at " << std::hex << address;
    }
    std::uint32_t read(std::uint32_t address, unsigned size = 4) {
        std::uint32_t value = 0;
        EXPECT_TRUE(board.bus.read(address, size, value)) << "nothing answers at " << std::hex << address;
        return value;
    }
    void set_bits(std::uint32_t address, std::uint32_t bits) { write(address, read(address) | bits); }
    void clear_bits(std::uint32_t address, std::uint32_t bits) { write(address, read(address) & ~bits); }

    // Writes `value` and expects exactly one finding, one that names `finding`.
    void expect_one_finding(std::uint32_t address, std::uint32_t value, const char* finding) {
        SCOPED_TRACE(finding);
        const std::size_t before = board.findings.count();
        write(address, value);
        EXPECT_EQ(board.findings.count(), before + 1);
        EXPECT_NE(findings().find(finding), std::string::npos) << findings();
    }

    void run_for(sim::Time units) { board.scheduler.run_until(board.now() + units); }

    // Every finding kept, one a line.
    std::string findings() const {
        std::string text;
        for (const sim::Finding& f : board.findings.kept()) {
            text += f.what + "\n";
        }
        return text;
    }

    sim::Board board;
};

}  // namespace model
