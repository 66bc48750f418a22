// The core's interrupt masks as the firmware sets them through the platform:
// PRIMASK, FAULTMASK and BASEPRI hold the tick back on the virtual board as
// on the chip, and what they held back comes in the moment they are lowered.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "board_scenarios.hpp"
#include "global.hpp"
#include "platform/hal.hpp"
#include "platform/vector_table.hpp"
#include "show/play_show.hpp"

namespace {

using namespace platform;

// About 3 ms of board time on the 72 MHz core, spent on register reads
// (each costs a few core cycles): three ticks would have come.
void spend_three_milliseconds() {
    for (int i = 0; i < 72'000; ++i) {
        static_cast<void>(SysTick->VAL.read());
    }
}

struct Held {
    std::int64_t while_masked;  // ticks taken while the mask was up
    std::int64_t pending;       // SysTick pending then
    std::int64_t at_lowering;   // ticks taken by the first access after lowering
};

// Brings the board up, raises a mask, waits, lowers it: what the tick did.
Held hold_the_tick(void (*raise)(), void (*lower)()) {
    const sim::RunResult run = native::run_board({}, [raise, lower](sim::Board&) {
        scenario::bring_up();
        raise();
        const std::uint64_t before = lifeClock;
        spend_three_milliseconds();
        sim::report("while_masked", static_cast<std::int64_t>(lifeClock - before));
        sim::report("pending", (SCB->ICSR.read() & SCB_ICSR_PENDSTSET) != 0U ? 1 : 0);
        lower();
        sim::report("at_lowering", static_cast<std::int64_t>(lifeClock - before));
    });
    return {run.value("while_masked"), run.value("pending"), run.value("at_lowering")};
}

}  // namespace

// The tick runs at level 1 (0x10 in its priority byte) after bring-up.
TEST(InterruptMasking, EachMaskHoldsTheTickBackUntilItIsLowered) {
    struct Case {
        const char* mask;
        void (*raise)();
        void (*lower)();
    };
    const Case cases[] = {
        {"PRIMASK", [] { __disable_irq(); }, [] { __enable_irq(); }},
        {"FAULTMASK", [] { __disable_fault_irq(); }, [] { __enable_fault_irq(); }},
        {"BASEPRI at the tick's level", [] { __set_BASEPRI(0x10); }, [] { __set_BASEPRI(0); }},
        {"BASEPRI_MAX at the tick's level, then BASEPRI above it", [] { __set_BASEPRI_MAX(0x10); },
         [] { __set_BASEPRI(0x20); }},
    };
    for (const Case& c : cases) {
        const Held held = hold_the_tick(c.raise, c.lower);
        EXPECT_EQ(held.while_masked, 0) << c.mask;
        EXPECT_EQ(held.pending, 1) << c.mask << ": the tick waits, pending";
        EXPECT_EQ(held.at_lowering, 1) << c.mask << ": taken at once, one tick for the three";
    }
}

TEST(InterruptMasking, MasksReadBackAsSet) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        __set_BASEPRI(0x4F);
        sim::report("basepri", __get_BASEPRI());
        __set_BASEPRI_MAX(0x60);  // less urgent than 0x40: ignored
        sim::report("after_max", __get_BASEPRI());
        __disable_irq();
        sim::report("primask", __get_PRIMASK());
        __set_FAULTMASK(1);
        sim::report("faultmask", __get_FAULTMASK());
    });
    EXPECT_EQ(run.value("basepri"), 0x40) << "four implemented bits";
    EXPECT_EQ(run.value("after_max"), 0x40);
    EXPECT_EQ(run.value("primask"), 1);
    EXPECT_EQ(run.value("faultmask"), 1);
}

namespace {

void reset_with_interrupts_masked() {
    __disable_irq();
    vector_table.handlers[0]();
}

}  // namespace

// With interrupts masked from reset no tick is ever taken: the show clock
// stands at 0 and the first cue never comes.
TEST(InterruptMasking, AFirmwareThatMasksInterruptsNeverPlaysTheShow) {
    static const std::array<native::VectorHandler, VECTOR_TABLE_WORDS - 1> masked = [] {
        std::array<native::VectorHandler, VECTOR_TABLE_WORDS - 1> table{};
        std::memcpy(table.data(), vector_table.handlers, sizeof vector_table.handlers);
        table[0] = reset_with_interrupts_masked;
        return table;
    }();
    sim::RunOptions options;
    options.horizon_on_show_clock = 12'900 * sim::UNITS_PER_MS;
    const show::ShowRun show = show::play_show(options, decode::WS2812, show::LedRecord::Kept, masked.data());
    EXPECT_EQ(show.run.reason, sim::StopReason::Horizon);
    EXPECT_TRUE(show.decoded.frames.empty()) << "the first heart is due at 12870 ms";
}
