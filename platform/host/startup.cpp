// Reset on the PC: every run is a fresh process, so static storage already
// holds its initial values; what is left of start-up is SystemInit and main.
#include <cstdint>

#include "platform/hal/rcc.hpp"

// main may not be named from C++; this alias reaches it all the same.
extern "C" int application_main() asm("main");

extern "C" {
constinit std::uint32_t _estack = 0;  // the PC has no main stack of the chip's

void Reset_Handler() {
    SystemInit();
    application_main();
    for (;;) {
        platform_idle_hint();
    }
}
}
