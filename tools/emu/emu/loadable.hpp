// What the emulator needs of an image before it runs it: checked in the
// caller's process, so that an image it cannot run is one clear error, not a
// run that dies.
#pragma once

#include <cstdint>

#include "elf/elf_image.hpp"

namespace emu {

inline constexpr std::uint32_t FLASH_BASE = 0x08000000;
inline constexpr std::uint32_t FLASH_SIZE = 64 * 1024;
inline constexpr std::uint32_t SRAM_BASE = 0x20000000;
inline constexpr std::uint32_t SRAM_SIZE = 20 * 1024;
inline constexpr std::uint32_t MAIN_STACK_SIZE = 1024;

// Throws std::runtime_error, saying what is missing, unless every segment
// with contents loads into flash, the vector table's first two words are
// among them, and the symbols the emulator watches exist (the idle hint, the
// ready flag, the cue index, a stack top in RAM with room for the stack).
void check_loadable(const elf::Image& image);

}  // namespace emu
