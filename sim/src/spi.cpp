#include "sim/spi.hpp"

#include <string>

#include "sim/chip_registers.hpp"

namespace sim {

namespace {

namespace spi = chip::SPI1;

constexpr std::uint32_t unmodelled_spi_bits(std::uint32_t word) {
    switch (word) {
    case spi::CR1::OFFSET: return spi::CR1::SPE.mask;
    case spi::CR2::OFFSET:
        return spi::CR2::RXDMAEN.mask | spi::CR2::TXDMAEN.mask | spi::CR2::ERRIE.mask | spi::CR2::RXNEIE.mask |
               spi::CR2::TXEIE.mask;
    default: return 0;
    }
}

}  // namespace

Spi::Spi(const Scheduler& scheduler, Findings& findings) : report_(findings, scheduler) {
    for (const chip::Register& reg : spi::REGISTERS) {
        registers_.push_back(reg.reset);
    }
}

std::uint32_t Spi::register_at(std::uint32_t word) const {
    const chip::Register* reg = spi::BLOCK.at(word);
    return reg == nullptr ? 0U : registers_[reg - spi::REGISTERS];
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned size) {
    if (spi::BLOCK.at(offset & ~3U) == nullptr) {
        report_.no_register("SPI1", offset & ~3U, false);
    }
    return peek(offset, size);
}

std::uint32_t Spi::peek(std::uint32_t offset, unsigned size) { return narrow_read(register_at(offset & ~3U), offset, size); }

// Kept, never used: any bit that would start a transfer or an interrupt is
// a finding, as the model never transfers.
void Spi::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word = offset & ~3U;
    const ApbLanding landing = report_.apb_write_to(spi::BLOCK, "SPI1", offset, size, value, 16);
    const chip::Register* reg = landing.reg;
    if (reg == nullptr) {
        return;
    }
    const std::uint32_t v = landing.word;
    if (word == spi::DR::OFFSET || word == spi::I2SCFGR::OFFSET || word == spi::I2SPR::OFFSET) {
        report_(std::string("SPI1.") + reg->name + ": written, but the SPI and I2S transfers are not modelled");
    }
    report_.unmodelled("SPI1", *reg, v, unmodelled_spi_bits(word));
    std::uint32_t& held = registers_[reg - spi::REGISTERS];
    held = (held & ~reg->writable) | (v & reg->writable);  // SR's flags and the CRC results are read-only
}

}  // namespace sim
