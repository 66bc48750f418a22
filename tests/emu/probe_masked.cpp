// Masks interrupts before main and never lifts the mask: on the chip no tick
// is ever taken, the show clock stands still and the show never starts.
// Linked only into a test image, with --wrap=SystemInit.
#include "platform/hal/cortex.hpp"
#include "platform/hal/rcc.hpp"

extern "C" void __real_SystemInit();  // NOLINT: the linker's name

extern "C" void __wrap_SystemInit() {  // NOLINT: the linker's name
    __real_SystemInit();
    __disable_irq();
}
