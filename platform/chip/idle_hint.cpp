// The idle hint on the chip: a real call with a body the optimiser must keep,
// so an emulator can see where the firmware waits.
#include "platform/hal/def.hpp"

extern "C" [[gnu::noinline]] void platform_idle_hint() { asm volatile(""); }
