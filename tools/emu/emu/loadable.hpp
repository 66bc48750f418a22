// What the emulator needs of an image before it runs it: checked in the
// caller's process, so that an image it cannot run is one clear error, not a
// run that dies.
#pragma once

#include "elf/elf_image.hpp"

namespace emu {

// Throws std::runtime_error, saying what is wrong, unless every segment
// with contents loads into flash, the vector table's first two words are
// among them, a main stack section (.stack), if there is one, lies in RAM,
// and so does the show's ready flag, if there is one. Any image of the chip
// runs: the idle hint and the show's symbols are optional.
void check_loadable(const elf::Image& image);

// Whether the image is a show the show's watch can follow: it has the ready
// flag (WS2812_TX) and the cue index (instrNum).
bool has_show_symbols(const elf::Image& image);

}  // namespace emu
