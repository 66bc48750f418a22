// The vector table: the initial stack pointer, then one handler per exception
// number (1 = reset, 16 + n = interrupt line n).
#pragma once

#include "platform/stm32f103.hpp"

namespace platform {

using Handler = void (*)();

struct VectorTable {
    const void* initial_stack_pointer;
    Handler handlers[VECTOR_TABLE_WORDS - 1];

    // The handler of an exception number, as the core fetches it.
    Handler handler(int exception_number) const noexcept { return handlers[exception_number - 1]; }
};

}  // namespace platform

extern "C" const platform::VectorTable vector_table;
