// The show clock, advanced by the tick, and the cue wait of the show.
#include "global.hpp"
#include "platform/hal.hpp"
#include "stm32f1xx_it.hpp"

constinit volatile std::uint64_t lifeClock = 0;
constinit volatile std::uint32_t instrNum = 0;

// The tick may land between the two halves of a read. Two passes that agree
// cannot hold a torn value, since a tick between them changes the count;
// so no interrupt is ever masked.
std::uint64_t readLifeClock() {
    std::uint64_t previous = lifeClock;
    for (;;) {
        const std::uint64_t current = lifeClock;
        if (current == previous) {
            return current;
        }
        previous = current;
    }
}

void waitForCue(std::uint32_t offset) {
    for (;;) {
        // Index, entry and clock are all read afresh on every pass.
        const std::uint32_t target = script[instrNum] + offset;
        if (readLifeClock() >= target) {
            return;
        }
        platform_idle_hint();
    }
}

void advanceCue() { instrNum = instrNum + 1U; }

extern "C" void SysTick_Handler() {
    lifeClock = lifeClock + 1U;
    HAL_IncTick();
    HAL_SYSTICK_IRQHandler();
}
