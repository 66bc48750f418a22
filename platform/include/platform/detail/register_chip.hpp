// Register access on the STM32F103 itself: plain volatile memory accesses.
#pragma once

#include <cstdint>

namespace platform {

template <typename T>
class Register {
public:
    T read() const noexcept { return value_; }
    void write(T value) noexcept { value_ = value; }
    void set(T mask) noexcept { value_ = static_cast<T>(value_ | mask); }
    void clear(T mask) noexcept { value_ = static_cast<T>(value_ & static_cast<T>(~mask)); }
    void modify(T clear_mask, T set_mask) noexcept {
        value_ = static_cast<T>((value_ & static_cast<T>(~clear_mask)) | set_mask);
    }

private:
    volatile T value_;
};

template <typename Block>
inline Block* block_at(std::uint32_t address) noexcept {
    return reinterpret_cast<Block*>(address);  // NOLINT: memory-mapped I/O
}

// Makes an NVIC disable take effect before the next instruction, as the core
// would otherwise let one more interrupt of that line slip through.
inline void data_sync_barrier() noexcept { asm volatile("dsb 0xF\n\tisb 0xF" ::: "memory"); }

inline std::uint32_t read_mask(CoreMask mask) noexcept {
    std::uint32_t value = 0;
    switch (mask) {
    case CoreMask::Primask: asm volatile("mrs %0, primask" : "=r"(value)); break;
    case CoreMask::Faultmask: asm volatile("mrs %0, faultmask" : "=r"(value)); break;
    case CoreMask::Basepri:
    case CoreMask::BasepriMax: asm volatile("mrs %0, basepri" : "=r"(value)); break;
    }
    return value;
}

// A clobber of memory: no access may move across a change of the masks.
inline void write_mask(CoreMask mask, std::uint32_t value) noexcept {
    switch (mask) {
    case CoreMask::Primask: asm volatile("msr primask, %0" ::"r"(value) : "memory"); break;
    case CoreMask::Faultmask: asm volatile("msr faultmask, %0" ::"r"(value) : "memory"); break;
    case CoreMask::Basepri: asm volatile("msr basepri, %0" ::"r"(value) : "memory"); break;
    case CoreMask::BasepriMax: asm volatile("msr basepri_max, %0" ::"r"(value) : "memory"); break;
    }
}

// A memory address as the DMA sees it.
inline std::uint32_t bus_address(const volatile void* object) noexcept {
    return reinterpret_cast<std::uint32_t>(object);  // NOLINT: 32-bit addresses
}

}  // namespace platform
