#include <gtest/gtest.h>

#include <string>

#include "sim/register_directory.hpp"
#include "sim/run.hpp"

namespace {

// What a debugger shows of a peripheral: every register by its manual's
// name, the fields that are set, and nothing changed by the look.
TEST(RegisterDirectory, DescribesAPeripheralByNameAndFieldWithoutSideEffects) {
    const sim::RunResult run = sim::run_board({}, [](sim::Board& board) {
        constexpr std::uint32_t RCC_AHBENR = 0x40021014, RCC_APB1ENR = 0x4002101C;
        board.bus.write(RCC_AHBENR, 4, 1U);   // DMA1
        board.bus.write(RCC_APB1ENR, 4, 1U);  // TIM2
        board.bus.write(0x40000000, 4, 0x81U);   // TIM2 CR1: CEN, ARPE
        board.bus.write(0x40000028, 4, 0x1234U); // TIM2 PSC
        board.bus.write(0x40020058, 4, 0x290U);  // DMA1 CCR5: DIR, MINC, PSIZE 32-bit
        const auto before = sim::dump_registers(board.bus);
        const auto tim2 = sim::describe_registers(board.bus, "tim2");
        const auto dma1 = sim::describe_registers(board.bus, "DMA1");
        sim::report("same_after", before == sim::dump_registers(board.bus));
        sim::report("unknown", sim::describe_registers(board.bus, "TIM9").has_value());
        sim::report_bytes("tim2", tim2->data(), tim2->size());
        sim::report_bytes("dma1", dma1->data(), dma1->size());
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone);
    const std::string tim2(run.blob("tim2").begin(), run.blob("tim2").end());
    const std::string dma1(run.blob("dma1").begin(), run.blob("dma1").end());
    EXPECT_NE(tim2.find("CR1      0x00000081 CEN ARPE\n"), std::string::npos) << tim2;
    EXPECT_NE(tim2.find("PSC      0x00001234\n"), std::string::npos) << tim2;
    EXPECT_EQ(tim2.find("EGR"), std::string::npos) << "write-only: nothing to read back";
    EXPECT_NE(dma1.find("CCR5     0x00000290 DIR MINC PSIZE=2\n"), std::string::npos) << dma1;
    EXPECT_EQ(dma1.find("TIM2"), std::string::npos);
    EXPECT_EQ(run.value("same_after"), 1);
    EXPECT_EQ(run.value("unknown"), 0);
}

}  // namespace
