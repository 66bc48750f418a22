// The PC's stand-in for the chip's peripheral regions: two host buffers whose
// layout mirrors the physical address ranges, so a register's place in them
// gives its physical address.
#include <cstddef>
#include <cstdint>

#include "platform/memory_map.hpp"
#include "platform/register.hpp"

namespace {

struct Window {
    std::uint32_t physical_base;
    std::uint32_t size;
    std::byte* host_base;
};

using platform::memory_map::PERIPHERALS;
using platform::memory_map::SYSTEM_CONTROL_SPACE;

alignas(64) std::byte peripheral_window[PERIPHERALS.size];
alignas(64) std::byte core_window[SYSTEM_CONTROL_SPACE.size];

constexpr Window windows[] = {
    {PERIPHERALS.base, PERIPHERALS.size, peripheral_window},
    {SYSTEM_CONTROL_SPACE.base, SYSTEM_CONTROL_SPACE.size, core_window},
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
