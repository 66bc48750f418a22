// The PC's stand-in for the chip's peripheral regions: host buffers whose
// layout mirrors the physical address ranges, so a register's place in them
// gives its physical address.
#include <cstddef>
#include <cstdint>

#include "platform/register.hpp"

namespace {

struct Window {
    std::uint32_t physical_base;
    std::uint32_t size;
    std::byte* host_base;
};

constexpr std::uint32_t PERIPHERAL_BASE = 0x40000000U;  // APB1, APB2 and AHB
constexpr std::uint32_t PERIPHERAL_SIZE = 0x24000U;
constexpr std::uint32_t DWT_BASE = 0xE0001000U;  // the core's cycle counter
constexpr std::uint32_t DWT_SIZE = 0x1000U;
constexpr std::uint32_t CORE_BASE = 0xE000E000U;  // system control space
constexpr std::uint32_t CORE_SIZE = 0x1000U;

alignas(64) std::byte peripheral_window[PERIPHERAL_SIZE];
alignas(64) std::byte dwt_window[DWT_SIZE];
alignas(64) std::byte core_window[CORE_SIZE];

constexpr Window windows[] = {
    {PERIPHERAL_BASE, PERIPHERAL_SIZE, peripheral_window},
    {DWT_BASE, DWT_SIZE, dwt_window},
    {CORE_BASE, CORE_SIZE, core_window},
};

}  // namespace

namespace platform::host {

std::uint32_t physical_address(const volatile void* host_pointer) noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(host_pointer);
    for (const Window& w : windows) {
        const auto base = reinterpret_cast<std::uintptr_t>(w.host_base);
        if (p >= base && p < base + w.size) {
            return w.physical_base + static_cast<std::uint32_t>(p - base);
        }
    }
    return 0;  // not a register: the bus reports an access to address 0
}

void* host_pointer(std::uint32_t physical) noexcept {
    for (const Window& w : windows) {
        if (physical >= w.physical_base && physical - w.physical_base < w.size) {
            return w.host_base + (physical - w.physical_base);
        }
    }
    return nullptr;
}

}  // namespace platform::host
