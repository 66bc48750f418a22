#include "sim/flash_interface.hpp"

#include "sim/chip_registers.hpp"

namespace sim {

namespace {

namespace acr = chip::FLASH::ACR;

}  // namespace

// Only ACR: the flash programming registers (keys, status, control, option
// bytes) are not in the board's reference map, and not modelled.
std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned size) {
    static_cast<void>(size);
    if ((offset & ~3U) != acr::OFFSET) {
        report_.no_register("FLASH", offset & ~3U, false);
        return 0;
    }
    return acr_;
}

void FlashInterface::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if ((offset & ~3U) != acr::OFFSET) {
        report_.no_register("FLASH", offset & ~3U, true);
        return;
    }
    const std::uint32_t v = merge_narrow_write(acr_, offset, size, value) & acr::WRITABLE;
    acr_ = v | ((v & acr::PRFTBE.mask) != 0U ? acr::PRFTBS.mask : 0U);  // PRFTBS follows PRFTBE
    written_();
}

}  // namespace sim
