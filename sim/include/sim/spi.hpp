// SPI1, which the firmware configures but never uses.
//
// Where it departs from the chip:
// - It keeps its registers and never transfers: enabling it (SPE), its
//   DMA requests or interrupts, or writing DR or the I2S registers is a
//   finding. Its mode, clock and CRC settings are kept and do nothing.
#pragma once

#include <cstdint>

#include "sim/device.hpp"
#include "sim/scheduler.hpp"

namespace sim {

struct SpiRegisters;

class Spi : public Device {
public:
    Spi(const Scheduler& scheduler, Findings& findings);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset, unsigned size) override;

private:
    friend struct SpiRegisters;

    Reporter report_;
    // From their reset values in the reference (see the constructor).
    std::uint32_t cr1_ = 0, cr2_ = 0, sr_ = 0, dr_ = 0, crcpr_ = 0, rxcrcr_ = 0, txcrcr_ = 0;
    std::uint32_t i2scfgr_ = 0, i2spr_ = 0;
};

}  // namespace sim
