// Register access on the PC: the register blocks sit in host-side windows that
// stand for the chip's peripheral regions; each access goes to the virtual
// board's bus with the physical address the register has on the chip.
#pragma once

#include <cstdint>

namespace platform::host {

// Provided by the virtual board.
std::uint32_t bus_read(std::uint32_t address, unsigned size) noexcept;
void bus_write(std::uint32_t address, unsigned size, std::uint32_t value) noexcept;
std::uint32_t mask_read(CoreMask mask) noexcept;
void mask_write(CoreMask mask, std::uint32_t value) noexcept;

// Provided by the platform's host window (register_window.cpp).
std::uint32_t physical_address(const volatile void* host_pointer) noexcept;
void* host_pointer(std::uint32_t physical) noexcept;

}  // namespace platform::host

namespace platform {

template <typename T>
class Register {
public:
    T read() const noexcept { return static_cast<T>(host::bus_read(address(), sizeof(T))); }
    void write(T value) noexcept { host::bus_write(address(), sizeof(T), value); }
    void set(T mask) noexcept { write(static_cast<T>(read() | mask)); }
    void clear(T mask) noexcept { write(static_cast<T>(read() & static_cast<T>(~mask))); }
    void modify(T clear_mask, T set_mask) noexcept {
        write(static_cast<T>((read() & static_cast<T>(~clear_mask)) | set_mask));
    }

private:
    std::uint32_t address() const noexcept { return host::physical_address(this); }
    T placeholder_;  // keeps the chip's size and offsets; never read
};

template <typename Block>
inline Block* block_at(std::uint32_t address) noexcept {
    return static_cast<Block*>(host::host_pointer(address));
}

inline void data_sync_barrier() noexcept {}

// The masks are the board's: lowering one lets a held-back interrupt in at once.
inline std::uint32_t read_mask(CoreMask mask) noexcept { return host::mask_read(mask); }
inline void write_mask(CoreMask mask, std::uint32_t value) noexcept { host::mask_write(mask, value); }

// Static storage lies below 4 GB in the PC build (linked without PIE), so a
// 32-bit DMA address is the object's real address; the board checks this.
inline std::uint32_t bus_address(const volatile void* object) noexcept {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object));
}

}  // namespace platform
