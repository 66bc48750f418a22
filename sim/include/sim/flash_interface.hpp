// The flash interface's access control register, FLASH_ACR: the flash's wait
// states, its half-cycle access and the prefetch buffer. Whether the wait
// states suit the clock is the clock's check (rcc.hpp), made again after
// every write here.
//
// Where it departs from the chip:
// - Only ACR is modelled; an access to the flash programming registers
//   (keys, status, control, option bytes) is a finding.
// - The half-cycle access (HLFCYA) and the prefetch buffer are kept and
//   cost no time; the buffer's status (PRFTBS) follows its enable at once.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "sim/device.hpp"
#include "sim/scheduler.hpp"

namespace sim {

struct FlashRegisters;

class FlashInterface : public Device {
public:
    // `written` runs after each write of ACR.
    FlashInterface(const Scheduler& scheduler, Findings& findings, std::function<void()> written);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset, unsigned size) override;

    std::uint32_t acr() const { return acr_; }

private:
    friend struct FlashRegisters;
    void acr_written(std::uint32_t old_acr, std::uint32_t written);

    Reporter report_;
    std::function<void()> written_;
    std::uint32_t acr_ = 0;  // from its reset value in the reference
};

}  // namespace sim
