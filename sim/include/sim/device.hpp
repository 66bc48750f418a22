// What the bus knows of a peripheral model: reads and writes at an offset.
#pragma once

#include <cstdint>

namespace sim {

class Device {
public:
    virtual ~Device() = default;
    // `size` is 1, 2 or 4 bytes; narrower values sit in the low bits.
    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
    // The value as the model holds it, without a read's side effects: for
    // dumps and tests, never for the firmware.
    virtual std::uint32_t peek(std::uint32_t offset, unsigned size) { return read(offset, size); }
};

// Replaces the bytes a narrow write covers inside a 32-bit register.
constexpr std::uint32_t merge_narrow_write(std::uint32_t old_value, std::uint32_t offset, unsigned size,
                                           std::uint32_t value) {
    if (size >= 4) {
        return value;
    }
    const unsigned shift = 8U * (offset & 3U);
    const std::uint32_t mask = (size == 1 ? 0xFFU : 0xFFFFU) << shift;
    return (old_value & ~mask) | ((value << shift) & mask);
}

}  // namespace sim
