// What the board does not model must never pass silently: an access where a
// model has no register, and a bit that selects what a model does not
// implement, are each a finding that names the register (and the bit), in
// every model. The models' own tables cover their blocks' details; this one
// covers the rest of the board.
#include <cstdint>
#include <string>

#include "model_board.hpp"
#include "sim/chip_registers.hpp"

namespace {

namespace chip = sim::chip;

struct Access {
    std::uint32_t address;
    std::uint32_t value;  // written; ignored for a read
    bool read;
    const char* finding;
};

class Unmodelled : public model::ModelBoard {
protected:
    Unmodelled() { set_bits(model::RCC_APB2ENR, chip::RCC::APB2ENR::SPI1EN.mask); }

    static std::uint32_t at(std::uint32_t base, std::uint32_t offset) { return base + offset; }
};

TEST_F(Unmodelled, EveryAccessTheBoardDoesNotModelIsAFindingThatNamesIt) {
    using namespace chip;
    constexpr std::uint32_t RCC_BASE = RCC::BASE, SCB_BASE = SCB::BASE, NVIC_BASE = NVIC::BASE;
    const Access cases[] = {
        // Offsets inside a mapped block where the board models no register.
        {at(RCC_BASE, 0x28), 0, true, "RCC offset 0x28: read"},
        {at(RCC_BASE, 0x28), 1, false, "RCC offset 0x28: written"},
        {at(FLASH::BASE, 0x04), 0x45670123, false, "FLASH offset 0x04"},  // KEYR: no flash programming
        {at(USART2::BASE, 0x1C), 1, false, "USART2 offset 0x1C"},
        {at(SPI1::BASE, 0x24), 1, false, "SPI1 offset 0x24"},
        {at(AFIO::BASE, 0x18), 1, false, "AFIO offset 0x18"},
        {at(GPIOB::BASE, 0x1C), 0, true, "GPIOB offset 0x1C: read"},
        {at(NVIC_BASE, 0x08), 1, false, "NVIC offset 0x08"},     // no third word of 32 lines
        {at(NVIC_BASE, 0x32C), 0, true, "NVIC offset 0x32C"},    // past the 43 lines' priorities
        {at(SCB_BASE, 0x3C), 0, true, "SCB offset 0x3C"},
        {at(NVIC_BASE, NVIC::STIR::OFFSET + 4), 1, false, "NVIC offset 0xE04"},  // STIR's window past STIR
        {at(DWT::BASE, 0x08), 0, true, "DWT offset 0x08"},       // CPICNT
        // Bits that select what no model implements.
        {at(RCC_BASE, RCC::CR::OFFSET), RCC::CR::HSION.mask | RCC::CR::CSSON.mask, false, "RCC.CR.CSSON"},
        {at(RCC_BASE, RCC::CR::OFFSET), RCC::CR::HSION.mask | RCC::CR::HSEBYP.mask, false, "RCC.CR.HSEBYP"},
        {at(RCC_BASE, RCC::CFGR::OFFSET), RCC::CFGR::MCO.place(4), false, "RCC.CFGR.MCO"},
        {at(RCC_BASE, RCC::CIR::OFFSET), RCC::CIR::PLLRDYIE.mask, false, "RCC.CIR.PLLRDYIE"},
        {at(RCC_BASE, RCC::APB1RSTR::OFFSET), 1, false, "RCC.APB1RSTR"},
        {at(RCC_BASE, RCC::BDCR::OFFSET), 1, false, "RCC.BDCR"},
        {at(USART2::BASE, USART2::CR1::OFFSET), USART2::CR1::TXEIE.mask, false, "USART2.CR1.TXEIE"},
        {at(USART2::BASE, USART2::CR3::OFFSET), USART2::CR3::DMAT.mask, false, "USART2.CR3.DMAT"},
        {at(SPI1::BASE, SPI1::CR1::OFFSET), SPI1::CR1::SPE.mask, false, "SPI1.CR1.SPE"},
        {at(SPI1::BASE, SPI1::DR::OFFSET), 0x55, false, "SPI1.DR"},
        {at(SCB_BASE, SCB::AIRCR::OFFSET), SCB::AIRCR::VECTKEY.place(0x05FA) | SCB::AIRCR::SYSRESETREQ.mask, false,
         "SCB.AIRCR.SYSRESETREQ"},
        {at(SCB_BASE, SCB::SCR::OFFSET), 1U << 2, false, "SCB.SCR"},  // SLEEPDEEP
        {at(SCB_BASE, SCB::CCR::OFFSET), SCB::CCR::DIV_0_TRP.mask, false, "SCB.CCR.DIV_0_TRP"},
        {at(SCB_BASE, SCB::CFSR::OFFSET), 1, false, "SCB.CFSR"},
        {at(SysTick::BASE, SysTick::CALIB::OFFSET), 1, false, "SysTick.CALIB"},
        {at(NVIC_BASE, NVIC::STIR::OFFSET), 0, true, "NVIC.STIR: read, but it is write-only"},
        {at(CoreDebug::BASE, CoreDebug::DHCSR::OFFSET), 1, false, "CoreDebug.DHCSR"},
        {at(CoreDebug::BASE, CoreDebug::DEMCR::OFFSET), CoreDebug::DEMCR::MON_EN.mask, false,
         "CoreDebug.DEMCR.MON_EN"},
    };
    for (const Access& c : cases) {
        SCOPED_TRACE(c.finding);
        const std::size_t before = board.findings.count();
        if (c.read) {
            read(c.address);
        } else {
            write(c.address, c.value);
        }
        EXPECT_EQ(board.findings.count(), before + 1);
        EXPECT_NE(findings().find(c.finding), std::string::npos) << findings();
    }
}

// The other side: each model answers every register the reference lists for
// its block, so reading any of them is no finding. DMAR is one exception, as
// the DMA bursts it serves are not modelled; STIR the other, write-only,
// whose read is a finding of its own (in the table above).
TEST_F(Unmodelled, EveryRegisterOfTheReferenceIsAnsweredByItsModel) {
    struct Mapped {
        std::uint32_t base;
        const chip::Block& block;
    };
    const Mapped blocks[] = {
        {chip::TIM2::BASE, chip::TIM2::BLOCK},   {chip::USART2::BASE, chip::USART2::BLOCK},
        {chip::AFIO::BASE, chip::AFIO::BLOCK},   {chip::GPIOA::BASE, chip::GPIOA::BLOCK},
        {chip::GPIOB::BASE, chip::GPIOB::BLOCK}, {chip::GPIOC::BASE, chip::GPIOC::BLOCK},
        {chip::GPIOD::BASE, chip::GPIOD::BLOCK}, {chip::SPI1::BASE, chip::SPI1::BLOCK},
        {chip::DMA1::BASE, chip::DMA1::BLOCK},   {chip::RCC::BASE, chip::RCC::BLOCK},
        {chip::FLASH::BASE, chip::FLASH::BLOCK}, {chip::SysTick::BASE, chip::SysTick::BLOCK},
        {chip::NVIC::BASE, chip::NVIC::BLOCK},   {chip::SCB::BASE, chip::SCB::BLOCK},
        {chip::DWT::BASE, chip::DWT::BLOCK},     {chip::CoreDebug::BASE, chip::CoreDebug::BLOCK},
    };
    for (const Mapped& m : blocks) {
        for (std::size_t i = 0; i < m.block.count; ++i) {
            const chip::Register& reg = m.block.registers[i];
            if ((reg.offset == chip::TIM2::DMAR::OFFSET && &m.block == &chip::TIM2::BLOCK) ||
                (reg.offset == chip::NVIC::STIR::OFFSET && &m.block == &chip::NVIC::BLOCK)) {
                continue;
            }
            for (std::uint32_t offset = reg.offset; offset < reg.offset + reg.size; offset += 4) {
                read(m.base + offset);
            }
        }
    }
    EXPECT_EQ(findings(), "");
}

}  // namespace
