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

// One of several register blocks that a single model answers (the NVIC and
// the SCB, the RCC and the flash interface): each access goes to the owner's
// functions for that block.
template <typename Owner, std::uint32_t (Owner::*Read)(std::uint32_t, unsigned),
          void (Owner::*Write)(std::uint32_t, unsigned, std::uint32_t)>
class RegisterBlock : public Device {
public:
    explicit RegisterBlock(Owner& owner) : owner_(owner) {}
    std::uint32_t read(std::uint32_t offset, unsigned size) override { return (owner_.*Read)(offset, size); }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        (owner_.*Write)(offset, size, value);
    }

private:
    Owner& owner_;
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
