// The one place that decides how a peripheral register is reached.
//
// On the chip a register is a volatile word at its physical address. On the PC
// the very same struct layouts live in a host-side window, and every access is
// handed to the virtual board's bus with the physical address it stands for, so
// write-1-to-clear flags, read-only bits and side effects behave as on the chip.
#pragma once

#include <cstdint>

namespace platform {
// The core's exception masks: special registers, reached by MRS and MSR on
// the chip, not by the bus. BASEPRI_MAX is BASEPRI under a write rule of its own.
enum class CoreMask : std::uint8_t { Primask, Faultmask, Basepri, BasepriMax };
}  // namespace platform

#if defined(__arm__)
#include "platform/detail/register_chip.hpp"
#else
#include "platform/detail/register_host.hpp"
#endif

namespace platform {

// A peripheral block at a fixed physical address. A constexpr object rather
// than a pointer constant: turning an integer into a pointer is not a constant
// expression, and a dynamic initialiser would need start-up code to run it.
template <typename Block, std::uint32_t Address>
struct Peripheral {
    static constexpr std::uint32_t address = Address;
    Block* get() const noexcept { return block_at<Block>(Address); }
    Block* operator->() const noexcept { return get(); }
    operator Block*() const noexcept { return get(); }  // NOLINT: handles store plain pointers
};

// Masks of a register field, from its position and width.
constexpr std::uint32_t field_mask(unsigned position, unsigned width) noexcept {
    return ((width >= 32U) ? 0xFFFFFFFFU : ((1U << width) - 1U)) << position;
}
constexpr std::uint32_t field_value(unsigned position, std::uint32_t value) noexcept {
    return value << position;
}

}  // namespace platform
