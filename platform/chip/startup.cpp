// Reset on the chip: SystemInit, then the runtime start-up that sets up static
// storage and enters main. No constructors run: every global is constinit, and
// the linker script refuses an image that would need one.
#include <cstdint>

#include "platform/hal/rcc.hpp"

// main may not be named from C++; this alias reaches it all the same.
extern "C" int application_main() asm("main");

// Bounds of static storage, from the linker script; runtime_start names the
// top of the stack, _estack, itself.
extern "C" {
extern std::uint32_t _sidata[];
extern std::uint32_t _sdata[];
extern std::uint32_t _edata[];
extern std::uint32_t _sbss[];
extern std::uint32_t _ebss[];

[[noreturn]] void runtime_start();
[[noreturn]] void enter_program();
}

namespace {

// Word loops of our own: the C library's memcpy is tuned for speed and would
// add some 240 bytes of flash for one call at reset. The linker script keeps
// both regions whole words. Addresses are compared as integers, since C++ sees
// the bounds as different objects.
bool before(const std::uint32_t* at, const std::uint32_t* end) {
    return reinterpret_cast<std::uintptr_t>(at) < reinterpret_cast<std::uintptr_t>(end);
}

void copy_words(std::uint32_t* to, const std::uint32_t* to_end, const std::uint32_t* from) {
    while (before(to, to_end)) {
        *to++ = *from++;
    }
}

void clear_words(std::uint32_t* to, const std::uint32_t* to_end) {
    while (before(to, to_end)) {
        *to++ = 0;
    }
}

}  // namespace

extern "C" {

void Reset_Handler() {
    // Touches registers only, so it may run before static storage is set up.
    SystemInit();
    runtime_start();
}

// The stack pointer is set afresh, as after reset, whatever the core loaded
// or SystemInit left; no C++ code may run in between, hence naked.
[[gnu::naked]] void runtime_start() {
    asm("movw r0, #:lower16:_estack\n\t"
        "movt r0, #:upper16:_estack\n\t"
        "mov sp, r0\n\t"
        "b enter_program");
}

// Reached only from runtime_start's assembly, which the compiler cannot see.
[[gnu::used]] void enter_program() {
    copy_words(_sdata, _edata, _sidata);
    clear_words(_sbss, _ebss);
    application_main();
    // main never returns; should it ever, the core idles here for good.
    for (;;) {
        platform_idle_hint();
    }
}

}  // extern "C"
