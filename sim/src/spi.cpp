#include "sim/spi.hpp"

#include "sim/chip_registers.hpp"
#include "sim/register_map.hpp"

namespace sim {

namespace {

namespace spi = chip::SPI1;

constexpr RegisterDecl<Spi> reg(std::uint32_t offset) { return {spi::BLOCK, offset}; }
constexpr const char* NO_TRANSFERS = "the SPI and I2S transfers are not modelled";

}  // namespace

// Kept, never used: any bit that would start a transfer or an interrupt is
// a finding, as the model never transfers. SR's flags and the CRC results
// are read-only. Its registers take 16 bits from a write.
struct SpiRegisters {
    static constexpr RegisterMap MAP{
        spi::BLOCK,
        {
            reg(spi::CR1::OFFSET).in<&Spi::cr1_>().unimplemented(spi::CR1::SPE),
            reg(spi::CR2::OFFSET)
                .in<&Spi::cr2_>()
                .unimplemented(spi::CR2::RXDMAEN, spi::CR2::TXDMAEN, spi::CR2::ERRIE, spi::CR2::RXNEIE,
                               spi::CR2::TXEIE),
            reg(spi::SR::OFFSET).in<&Spi::sr_>(),
            reg(spi::DR::OFFSET).in<&Spi::dr_>().write_not_modelled(NO_TRANSFERS),
            reg(spi::CRCPR::OFFSET).in<&Spi::crcpr_>(),
            reg(spi::RXCRCR::OFFSET).in<&Spi::rxcrcr_>(),
            reg(spi::TXCRCR::OFFSET).in<&Spi::txcrcr_>(),
            reg(spi::I2SCFGR::OFFSET).in<&Spi::i2scfgr_>().write_not_modelled(NO_TRANSFERS),
            reg(spi::I2SPR::OFFSET).in<&Spi::i2spr_>().write_not_modelled(NO_TRANSFERS),
        },
        16,
    };
};

Spi::Spi(const Scheduler& scheduler, Findings& findings) : report_(findings, scheduler) {
    SpiRegisters::MAP.reset(*this);
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned size) {
    return SpiRegisters::MAP.read(*this, report_, "SPI1", offset, size);
}

std::uint32_t Spi::peek(std::uint32_t offset, unsigned size) { return SpiRegisters::MAP.peek(*this, offset, size); }

void Spi::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    SpiRegisters::MAP.write(*this, report_, "SPI1", offset, size, value);
}

}  // namespace sim
