// What the emulator needs of an image before it runs it: checked in the
// caller's process, so that an image it cannot run is one clear error, not a
// run that dies.
#pragma once

#include "elf/elf_image.hpp"

namespace emu {

// Throws std::runtime_error, saying what is missing, unless every segment
// with contents loads into flash, the vector table's first two words are
// among them, the main stack (.stack) lies in RAM, and the symbols the core
// and the show's watch look for exist (the idle hint; the ready flag, in
// RAM; the cue index).
void check_loadable(const elf::Image& image);

}  // namespace emu
