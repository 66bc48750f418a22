// An exception returns to the instruction the core was about to run when it
// took it: never to one it has run already, which would run, and be
// charged, twice; and with the flags and the rest of xPSR that instruction
// was to run with.
#include <cstddef>

#include <gtest/gtest.h>

#include "emu/cortex_m3.hpp"
#include "platform/stm32f103.hpp"
#include "sim/run.hpp"

namespace exception_return_tests {

TEST(ExceptionReturn, GoesBackToTheInstructionTheExceptionCameBefore) {
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    const sim::RunResult run = sim::run_board(options, [&](sim::Board& board) {
        emu::CortexM3 core(image, board);
        std::uint32_t last_run = 0;
        core.before_instruction([&](std::uint32_t address) { last_run = address; });
        std::int64_t entries = 0, back_to_one_run = 0;
        core.on_exception_entry([&](int) {
            constexpr std::uint32_t STACKED_PC = 24;
            std::uint32_t return_address = 0;
            core.read_memory(core.read_register(emu::CoreRegister::SP) + STACKED_PC, &return_address, 4);
            ++entries;
            back_to_one_run += (return_address & ~1U) == last_run ? 1 : 0;
        });
        core.reset();
        // The first 50 frames: thousands of ticks, DMA and TIM2 interrupts.
        core.add_breakpoint(core.address_of("WS2812_sendbuf"));
        for (int frame = 0; frame < 50; ++frame) {
            core.resume();
        }
        sim::report("entries", entries);
        sim::report("back_to_one_run", back_to_one_run);
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    EXPECT_GT(run.value("entries"), 10000);
    EXPECT_EQ(run.value("back_to_one_run"), 0);
}

constexpr std::uint32_t TABLE = 0x08008000;  // erased flash, far above the image; VTOR takes 128-byte multiples
constexpr std::uint32_t CODE = TABLE + 0x100;
constexpr std::uint32_t HANDLER = CODE + 0x40;
constexpr std::uint32_t SCB_VTOR = platform::SCB.address + offsetof(platform::SCB_Type, VTOR);
constexpr int PENDSV = 14;
constexpr std::uint32_t XPSR_N = 1U << 31, XPSR_Z = 1U << 30, XPSR_C = 1U << 29, XPSR_V = 1U << 28;
constexpr std::uint32_t XPSR_Q = 1U << 27;
constexpr std::uint32_t XPSR_T = 1U << 24;
constexpr std::uint32_t APSR_FLAGS = 0xF8000000;

// The compare, then PendSV pended by the code itself and taken at once, as
// an interrupt may come at any instruction; then the branch:
//   msr APSR_nzcvq, r2; ldr r3, =ICSR; mov.w r12, #PENDSVSET; cmp r0, r1;
//   str.w r12, [r3]; isb; beq 1f; mov.w r0, #1; b 2f; 1: mov.w r0, #2;
//   2: mrs r1, APSR; bx lr
// Nothing after the compare but the branch touches a flag.
const std::uint16_t COMPARE_AND_BRANCH[] = {0xF382, 0x8800, 0x4B08, 0xF04F, 0x5C80, 0x4288, 0xF8C3, 0xC000,
                                            0xF3BF, 0x8F6F, 0xD002, 0xF04F, 0x0001, 0xE001, 0xF04F, 0x0002,
                                            0xF3EF, 0x8100, 0x4770, 0xBF00, 0xED04, 0xE000};
constexpr std::uint32_t BRANCH = CODE + 0x14;  // the beq
// A handler that turns every flag the other way: mrs r3, APSR;
// eor r3, r3, #0xF8000000; msr APSR_nzcvq, r3; bx lr
const std::uint16_t FLAG_FLIPPER[] = {0xF3EF, 0x8300, 0xF083, 0x4378, 0xF383, 0x8800, 0x4770};

// The flags `cmp left, right` sets, by the ARMv7-M ARM's AddWithCarry.
std::uint32_t compare_flags(std::uint32_t left, std::uint32_t right) {
    const std::uint32_t result = left - right;
    const bool overflow = (((left ^ right) & (left ^ result)) >> 31) != 0U;
    return ((result >> 31) != 0U ? XPSR_N : 0U) | (result == 0U ? XPSR_Z : 0U) | (left >= right ? XPSR_C : 0U) |
           (overflow ? XPSR_V : 0U);
}


// An interrupt between a compare and its branch: the handler turns every
// flag over, and the branch must still go where the compare sent it, with
// Q and the rest of xPSR as they were.
TEST(ExceptionReturn, KeepsTheInterruptedCodesFlagsAndTheRestOfItsStatus) {
    struct Case {
        std::uint32_t left, right, apsr;  // r0, r1, and the flags before the compare
    };
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    for (const Case& c : {Case{5, 5, XPSR_Q}, Case{5, 6, XPSR_Q}, Case{7, 7, 0}, Case{1, 2, XPSR_Z},
                          Case{0x80000000U, 1, XPSR_N | XPSR_Q}}) {
        const std::uint32_t interrupted = (c.apsr & XPSR_Q) | compare_flags(c.left, c.right) | XPSR_T;
        SCOPED_TRACE(::testing::Message() << "cmp " << c.left << ", " << c.right << ": xPSR 0x" << std::hex
                                          << interrupted);
        sim::RunOptions options;
        options.memory = sim::BoardMemory::AddedByEmulator;
        const sim::RunResult run = sim::run_board(options, [&](sim::Board& board) {
            emu::CortexM3 core(image, board);
            std::uint32_t table[16] = {};
            table[PENDSV] = HANDLER | 1U;
            core.write_memory(TABLE, table, sizeof table);
            core.write_memory(CODE, COMPARE_AND_BRANCH, sizeof COMPARE_AND_BRANCH);
            core.write_memory(HANDLER, FLAG_FLIPPER, sizeof FLAG_FLIPPER);
            board.bus.write(SCB_VTOR, 4, TABLE);
            std::int64_t entries = 0;
            std::uint32_t stacked_pc = 0, stacked_xpsr = 0, handler_xpsr = 0, xpsr_at_branch = 0;
            core.on_exception_entry([&](int) {
                const std::uint32_t sp = core.read_register(emu::CoreRegister::SP);
                core.read_memory(sp + 24, &stacked_pc, 4);
                core.read_memory(sp + 28, &stacked_xpsr, 4);
                ++entries;
            });
            core.on_exception_return([&](int) { handler_xpsr = core.read_register(emu::CoreRegister::XPSR); });
            core.before_instruction([&](std::uint32_t address) {
                if (address == BRANCH) {
                    xpsr_at_branch = core.read_register(emu::CoreRegister::XPSR);
                }
            });
            const std::uint64_t result = core.call_at(CODE, {c.left, c.right, c.apsr});
            sim::report("entries", entries);
            sim::report("stacked_pc", stacked_pc);
            sim::report("stacked_xpsr", stacked_xpsr);
            sim::report("handler_xpsr", handler_xpsr);
            sim::report("xpsr_at_branch", xpsr_at_branch);
            sim::report("r0", static_cast<std::uint32_t>(result));
            sim::report("apsr_read", static_cast<std::uint32_t>(result >> 32));
        });
        ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
        EXPECT_EQ(run.finding_count, 0U);
        ASSERT_EQ(run.value("entries"), 1);
        ASSERT_EQ(run.value("stacked_pc"), BRANCH) << "taken after the compare, before its branch";
        EXPECT_EQ(run.value("stacked_xpsr"), interrupted);
        EXPECT_EQ(run.value("handler_xpsr"), (interrupted ^ APSR_FLAGS) | PENDSV)
            << "the handler ran with every flag turned over";
        EXPECT_EQ(run.value("xpsr_at_branch"), interrupted) << "thread mode again, every flag back";
        EXPECT_EQ(run.value("r0"), c.left == c.right ? 2 : 1);
        EXPECT_EQ(run.value("apsr_read"), interrupted & APSR_FLAGS);
    }
}

}  // namespace exception_return_tests
