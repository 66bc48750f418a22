#include "emu/loadable.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace emu {

void check_loadable(const elf::Image& image) {
    bool vector_table = false;
    for (const elf::Segment& s : image.segments()) {
        if (s.bytes.empty()) {
            continue;  // zero-initialised RAM: start-up clears it
        }
        if (s.load_address < FLASH_BASE || std::uint64_t{s.load_address} + s.bytes.size() > FLASH_BASE + FLASH_SIZE) {
            throw std::runtime_error(fmt::format("a segment of {} bytes loads at 0x{:08x}, outside the {} KB of flash",
                                                 s.bytes.size(), s.load_address, FLASH_SIZE / 1024));
        }
        vector_table = vector_table || (s.load_address == FLASH_BASE && s.bytes.size() >= 8);
    }
    if (!vector_table) {
        throw std::runtime_error(fmt::format("no vector table at 0x{:08x}: nothing for the core to start from",
                                             FLASH_BASE));
    }
    for (const char* name : {"platform_idle_hint", "WS2812_TX", "instrNum", "_estack"}) {
        if (!image.symbol(name)) {
            throw std::runtime_error(fmt::format("the image has no symbol {}", name));
        }
    }
    const std::uint32_t ready_flag = image.symbol("WS2812_TX")->address;
    if (ready_flag < SRAM_BASE || ready_flag >= SRAM_BASE + SRAM_SIZE) {
        throw std::runtime_error(fmt::format("WS2812_TX at 0x{:08x} is not in RAM", ready_flag));
    }
    const std::uint32_t stack_top = image.symbol("_estack")->address;
    if (stack_top < SRAM_BASE + MAIN_STACK_SIZE || stack_top > SRAM_BASE + SRAM_SIZE) {
        throw std::runtime_error(
            fmt::format("_estack at 0x{:08x} leaves no {}-byte stack in RAM", stack_top, MAIN_STACK_SIZE));
    }
}

}  // namespace emu
