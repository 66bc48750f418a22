// SPI1, which the firmware configures but never uses.
//
// Where it departs from the chip:
// - It keeps its registers and never transfers: enabling it (SPE), its
//   DMA requests or interrupts, or writing DR or the I2S registers is a
//   finding. Its mode, clock and CRC settings are kept and do nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/device.hpp"
#include "sim/scheduler.hpp"

namespace sim {

class Spi : public Device {
public:
    Spi(const Scheduler& scheduler, Findings& findings);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset, unsigned size) override;

private:
    std::uint32_t register_at(std::uint32_t word) const;

    Reporter report_;
    // In the reference's order of SPI1's registers, from their reset values.
    std::vector<std::uint32_t> registers_;
};

}  // namespace sim
