#include "sim/flash_interface.hpp"

#include "sim/chip_registers.hpp"
#include "sim/register_map.hpp"

namespace sim {

namespace {

namespace flash = chip::FLASH;
namespace acr = chip::FLASH::ACR;

}  // namespace

// Only ACR: the flash programming registers (keys, status, control, option
// bytes) are not in the board's reference map, and not modelled.
struct FlashRegisters {
    static constexpr RegisterMap MAP{
        flash::BLOCK,
        {
            RegisterDecl<FlashInterface>(flash::BLOCK, acr::OFFSET)
                .in<&FlashInterface::acr_>()
                .then(&FlashInterface::acr_written),
        },
    };
};

FlashInterface::FlashInterface(const Scheduler& scheduler, Findings& findings, std::function<void()> written)
    : report_(findings, scheduler), written_(std::move(written)) {
    FlashRegisters::MAP.reset(*this);
}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned size) {
    return FlashRegisters::MAP.read(*this, report_, "FLASH", offset, size);
}

std::uint32_t FlashInterface::peek(std::uint32_t offset, unsigned size) {
    return FlashRegisters::MAP.peek(*this, offset, size);
}

void FlashInterface::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    FlashRegisters::MAP.write(*this, report_, "FLASH", offset, size, value);
}

void FlashInterface::acr_written(std::uint32_t /*old_acr*/, std::uint32_t /*written*/) {
    acr_ = (acr_ & ~acr::PRFTBS.mask) | ((acr_ & acr::PRFTBE.mask) != 0U ? acr::PRFTBS.mask : 0U);
    written_();
}

}  // namespace sim
