/*
 * Vets a parsed ELF image before it is run. Segments with file bytes must load wholly inside
 * flash, one of them must supply the vector table, and the show's flag and a non-empty .stack must
 * lie in RAM. The first rule broken throws std::runtime_error; an image that passes returns with
 * no result.
 */
#include "emu/loadable.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "platform/memory_map.hpp"

namespace emu {

using platform::memory_map::FLASH;
using platform::memory_map::SRAM;

void check_loadable(const elf::Image& image) {
    bool vector_table = false;
    for (const elf::Segment& s : image.segments()) {
        if (s.bytes.empty()) {
            continue;  // zero-initialised RAM: start-up clears it
        }
        // The size is compared at full width first, so the cast to 32 bits cannot cut a huge size
        // down to one that fits.
        if (s.bytes.size() > FLASH.size || !FLASH.contains(s.load_address, static_cast<std::uint32_t>(s.bytes.size()))) {
            throw std::runtime_error(fmt::format("a segment of {} bytes loads at 0x{:08x}, outside the {} KB of flash",
                                                 s.bytes.size(), s.load_address, FLASH.size / 1024));
        }
        // Eight bytes are the first two vectors, the initial SP and the reset address, which the
        // core loads at reset.
        vector_table = vector_table || (s.load_address == FLASH.base && s.bytes.size() >= 8);
    }
    if (!vector_table) {
        throw std::runtime_error(fmt::format("no vector table at 0x{:08x}: nothing for the core to start from",
                                             FLASH.base));
    }
    // has_show_symbols() comes first, so the lookup is dereferenced only when the symbol exists.
    if (has_show_symbols(image) && !SRAM.contains(image.symbol("WS2812_TX")->address)) {
        throw std::runtime_error(
            fmt::format("WS2812_TX at 0x{:08x} is not in RAM", image.symbol("WS2812_TX")->address));
    }
    // A .stack section is optional; without one the core bounds the main
    // stack by the initial SP and the end of static storage.
    const elf::Section* stack = image.section(".stack");
    if (stack != nullptr && stack->size != 0 && !SRAM.contains(stack->address, stack->size)) {
        throw std::runtime_error("the image's main stack (.stack) is not in RAM");
    }
}

bool has_show_symbols(const elf::Image& image) { return image.symbol("WS2812_TX") && image.symbol("instrNum"); }

}  // namespace emu
