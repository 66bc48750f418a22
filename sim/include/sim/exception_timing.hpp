// What the Cortex-M3 spends on exceptions, in core cycles, on either CPU side:
// entry stacks eight words and fetches the vector; return unstacks them; a
// return straight into another pending exception chains to it instead.
#pragma once

#include "sim/time.hpp"

namespace sim {

inline constexpr Time EXCEPTION_ENTRY_CYCLES = 12;
inline constexpr Time EXCEPTION_RETURN_CYCLES = 10;
inline constexpr Time TAIL_CHAIN_CYCLES = 6;

}  // namespace sim
