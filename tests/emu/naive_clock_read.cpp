// A deliberately naive read of the show clock, its two halves one after the
// other, so that a tick may land between them. Linked only into a test image:
// it shows that the emulator's torn-read check can fail.
#include <cstdint>

#include "global.hpp"

extern "C" std::uint64_t naiveReadLifeClock() {
    const auto* halves = reinterpret_cast<const volatile std::uint32_t*>(&lifeClock);
    const std::uint32_t low = halves[0];
    const std::uint32_t high = halves[1];
    return (static_cast<std::uint64_t>(high) << 32) | low;
}
