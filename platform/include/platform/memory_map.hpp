// The STM32F103xB's address space as this firmware uses it: 64 KB of flash,
// 20 KB of SRAM, the peripheral buses, the core's DWT and system control space
// on its private peripheral bus.
// The linker script states flash and SRAM again, and the image tests hold
// the two to each other.
#pragma once

#include <cstdint>

namespace platform::memory_map {

struct Region {
    std::uint32_t base;
    std::uint32_t size;

    constexpr std::uint32_t end() const { return base + size; }
    // Whether [address, address + length) lies inside.
    constexpr bool contains(std::uint32_t address, std::uint32_t length = 1) const {
        return address >= base && length <= size && address - base <= size - length;
    }
};

inline constexpr Region FLASH{0x08000000U, 64U * 1024U};
inline constexpr Region SRAM{0x20000000U, 20U * 1024U};
// APB1, APB2 and AHB, from TIM2 up to the end of the CRC unit's page.
inline constexpr Region PERIPHERALS{0x40000000U, 0x24000U};
// The DWT, whose cycle counter times the waits that come before any tick.
inline constexpr Region DWT_UNIT{0xE0001000U, 0x1000U};
// SysTick, the NVIC and the SCB.
inline constexpr Region SYSTEM_CONTROL_SPACE{0xE000E000U, 0x1000U};
// The core's private peripheral bus, which holds both (ARMv7-M B3.1): the
// core's alone, out of a DMA channel's reach.
inline constexpr Region PRIVATE_PERIPHERAL_BUS{0xE0000000U, 0x100000U};
static_assert(PRIVATE_PERIPHERAL_BUS.contains(DWT_UNIT.base, DWT_UNIT.size) &&
              PRIVATE_PERIPHERAL_BUS.contains(SYSTEM_CONTROL_SPACE.base, SYSTEM_CONTROL_SPACE.size));

}  // namespace platform::memory_map
