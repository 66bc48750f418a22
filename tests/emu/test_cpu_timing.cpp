// What the core's timing predicts for small sequences, each counted by hand
// from the Cortex-M3's instruction timings and the STM32F103's flash and
// buses, run from flash on the emulator with the board's clock.
#include <gtest/gtest.h>

#include <vector>

#include "emu/cortex_m3.hpp"
#include "sim/run.hpp"

namespace {

constexpr std::uint32_t CODE = 0x08008000;  // erased flash, far above the image
constexpr std::uint32_t DATA = 0x20004000;  // far above the image's static storage and stack
constexpr std::uint32_t STACK_DATA = 0x20000200;  // within the image's static storage and stack
constexpr std::uint32_t FLASH_ACR = 0x40022000;
constexpr std::uint32_t LATENCY_2_PREFETCH = 0x12;
constexpr std::uint32_t RCC_APB2ENR = 0x40021018;
constexpr std::uint32_t RCC_APB1ENR = 0x4002101C;
constexpr std::uint32_t RCC_CFGR = 0x40021004;
constexpr std::uint32_t PCLK1_HALF = 0x400;  // PPRE1 HCLK / 2, PPRE2 HCLK
constexpr std::uint32_t LOAD_PC_TARGET = DATA + 20;

// movs r0, #10; 1: subs r0, #1; bne 1b; bx lr
const std::vector<std::uint16_t> LOOP = {0x200A, 0x3801, 0xD1FD, 0x4770};
// push {r4, lr}; ldr r1, [r0]; ldr r2, [r0, #4]; str r2, [r0, #8];
// str r1, [r0, #12]; ldr r4, [r0, #16]; ldr r4, [r4]; movs r3, #0;
// ldr r0, [pc, #0]; pop {r4, pc}; .word 0x12345678
const std::vector<std::uint16_t> LOADS_AND_STORES = {0xB510, 0x6801, 0x6842, 0x6082, 0x60C1, 0x6904,
                                                     0x6824, 0x2300, 0x4800, 0xBD10, 0x5678, 0x1234};
// muls r0, r1; mla r0, r0, r1, r2; udiv r0, r0, r1; bx lr
const std::vector<std::uint16_t> MULTIPLY_DIVIDE = {0x4348, 0xFB00, 0x2001, 0xFBB0, 0xF0F1, 0x4770};
// cmp r0, #0; beq 1f; movs r0, #7; 1: bx lr
const std::vector<std::uint16_t> BRANCH = {0x2800, 0xD000, 0x2007, 0x4770};
// ldr r0, [r0]; bx lr
const std::vector<std::uint16_t> LOAD = {0x6800, 0x4770};
// movs r0, #1; b 1f; 1: bx lr
const std::vector<std::uint16_t> BRANCH_TO_NEXT = {0x2001, 0xE7FF, 0x4770};
// tbb [pc, r0]; .byte 1, 3; movs r0, #5; bx lr; movs r0, #6; bx lr
const std::vector<std::uint16_t> TABLE_BRANCH = {0xE8DF, 0xF000, 0x0301, 0x2005, 0x4770, 0x2006, 0x4770};
// ldr.w pc, [r0]; bx lr (the word at r0 points to the bx)
const std::vector<std::uint16_t> LOAD_PC = {0xF8D0, 0xF000, 0x4770};
// adds r0, #4; ldr r0, [r0]; bx lr
const std::vector<std::uint16_t> ADDRESS_JUST_WRITTEN = {0x3004, 0x6800, 0x4770};
// ldrh r0, [r0]; bx lr
const std::vector<std::uint16_t> LOAD_HALFWORD = {0x8800, 0x4770};
// str r1, [r0]; bx lr
const std::vector<std::uint16_t> STORE = {0x6001, 0x4770};
// mla r0, r1, r2, r0; ldr r0, [r0]; bx lr
const std::vector<std::uint16_t> ADDRESS_FROM_MULTIPLY = {0xFB01, 0x0002, 0x6800, 0x4770};
// umlal r2, r1, r0, r0; ldr r0, [r1]; bx lr (r1 the high word of the sum)
const std::vector<std::uint16_t> ADDRESS_FROM_LONG_MULTIPLY = {0xFBE0, 0x2100, 0x6808, 0x4770};
// ldrd r2, r3, [r0]; strd r2, r3, [r0, #8]; adds r0, r2, r3; bx lr
const std::vector<std::uint16_t> DOUBLE_WORDS = {0xE9D0, 0x2300, 0xE9C0, 0x2302, 0x18D0, 0x4770};

struct Case {
    const char* what;
    const std::vector<std::uint16_t>& code;
    std::vector<std::uint32_t> arguments;
    emu::CpuTiming timing;
    std::uint32_t flash_acr;  // LATENCY 2 and the prefetch buffer at 72 MHz; 0 at reset's 8 MHz
    std::uint64_t cycles;     // counted by hand; the last return's refill is never fetched, so never counted
    std::uint32_t result;     // r0: the code ran as counted
    std::uint32_t rcc_cfgr = PCLK1_HALF;  // the APB prescalers, as the firmware sets them
};

// Core cycles the code took, and what it returned.
std::pair<std::uint64_t, std::uint32_t> run(const Case& c) {
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    const sim::RunResult run = sim::run_board(options, [&](sim::Board& board) {
        emu::CortexM3 core(image, board, c.timing);
        board.bus.write(FLASH_ACR, 4, c.flash_acr);
        board.bus.write(RCC_CFGR, 4, c.rcc_cfgr);
        board.bus.write(RCC_APB2ENR, 4, 1U << 3);  // GPIOB
        board.bus.write(RCC_APB1ENR, 4, 1U << 0);  // TIM2
        const std::uint32_t data[6] = {11, 22, 0, 0, DATA + 4, (CODE + 4) | 1U};
        core.write_memory(DATA, data, sizeof data);
        core.write_memory(STACK_DATA, data, sizeof data);
        core.write_memory(CODE, c.code.data(), c.code.size() * 2);
        const std::uint64_t before = core.cycles();
        const auto result = static_cast<std::uint32_t>(core.call_at(CODE, c.arguments));
        sim::report("cycles", static_cast<std::int64_t>(core.cycles() - before));
        sim::report("result", result);
    });
    EXPECT_EQ(run.reason, sim::StopReason::ScenarioDone) << c.what;
    EXPECT_EQ(run.finding_count, 0U) << c.what;
    return {static_cast<std::uint64_t>(run.value("cycles")), static_cast<std::uint32_t>(run.value("result"))};
}

}  // namespace

TEST(CpuTiming, SmallSequencesTakeTheCyclesCountedFromTheTables) {
    const emu::CpuTiming tables;
    const Case cases[] = {
        // 1 + 10 x (subs 1 + bne 1) + 9 taken x (P 2 + 2 wait states) + bx 1
        {"a loop in flash, 2 wait states", LOOP, {}, tables, LATENCY_2_PREFETCH, 58, 0},
        // the same taken branches without wait states: 1 + 20 + 9 x 2 + 1
        {"a loop in flash, no wait states", LOOP, {}, tables, 0, 40, 0},
        // push 1+2; ldr 2; ldr 1 (pipelined); str 1 (pipelined after a load); str 2 (nothing
        // pipelines after a store); ldr 2; ldr 2 (its address is the load before's result);
        // movs 1; literal ldr 2 + 2 wait states; pop 1+2
        {"loads and stores", LOADS_AND_STORES, {DATA}, tables, LATENCY_2_PREFETCH, 21, 0x12345678},
        // muls 1; mla 2; udiv 12 (2 to 12 by its operands: the longest); bx 1
        {"multiply and divide", MULTIPLY_DIVIDE, {6, 7, 8}, tables, LATENCY_2_PREFETCH, 16, 43},
        // cmp 1; beq 1 not taken; movs 1; bx 1
        {"a branch not taken", BRANCH, {1}, tables, LATENCY_2_PREFETCH, 4, 7},
        // cmp 1; beq 1 + P 2 + 2 wait states; bx 1
        {"a branch taken", BRANCH, {0}, tables, LATENCY_2_PREFETCH, 7, 0},
        // ldr 2; bx 1; and the bus's wait: none for SRAM and the AHB, 2 for APB2, 4 for APB1
        {"a load from SRAM", LOAD, {DATA}, tables, LATENCY_2_PREFETCH, 3, 11},
        {"a load from RCC on the AHB", LOAD, {0x40021000}, tables, LATENCY_2_PREFETCH, 3, 0x83},
        {"a load from GPIOB on APB2", LOAD, {0x40010C08}, tables, LATENCY_2_PREFETCH, 5, 0},
        {"a load from TIM2 on APB1", LOAD, {0x40000024}, tables, LATENCY_2_PREFETCH, 7, 0},
        // the bridge's cycles follow the prescaler: 2 APB clocks, each now one core clock
        {"a load from TIM2 with APB1 at HCLK", LOAD, {0x40000024}, tables, LATENCY_2_PREFETCH, 5, 0, 0},
        // movs 1; b 1 + P 2 + 2 wait states, though it lands where it would have gone on; bx 1
        {"a branch to the next instruction", BRANCH_TO_NEXT, {}, tables, LATENCY_2_PREFETCH, 7, 1},
        // tbb 4 + the table read's 2 wait states + P 2 + 2 wait states; movs 1; bx 1
        {"a table branch", TABLE_BRANCH, {1}, tables, LATENCY_2_PREFETCH, 12, 6},
        // ldr pc 3 + P 2 + 2 wait states; bx 1
        {"a load into PC", LOAD_PC, {LOAD_PC_TARGET}, tables, LATENCY_2_PREFETCH, 8, LOAD_PC_TARGET},
        // adds 1; ldr 2 + 1 waiting for its address register; bx 1
        {"a load from a register just written", ADDRESS_JUST_WRITTEN, {DATA}, tables, LATENCY_2_PREFETCH, 5, 22},
        // ldr 2 + 1 for its second transfer, two halfwords; bx 1 (the words 11 and 22 in memory)
        {"a word loaded from a halfword boundary", LOAD, {DATA + 2}, tables, LATENCY_2_PREFETCH, 4, 0x00160000},
        // ldr 2 + 2 for a byte, a halfword and a byte; bx 1
        {"a word loaded from an odd address", LOAD, {DATA + 1}, tables, LATENCY_2_PREFETCH, 5, 0x16000000},
        // ldrh 2 + 1 for its second byte; bx 1
        {"a halfword loaded from an odd address", LOAD_HALFWORD, {DATA + 3}, tables, LATENCY_2_PREFETCH, 4, 0x1600},
        // str 2 + 2 for a byte, a halfword and a byte; bx 1
        {"a word stored at an odd address", STORE, {DATA + 9, 5}, tables, LATENCY_2_PREFETCH, 5, DATA + 9},
        // the same where the image keeps its stack, which unicorn is given as I/O memory
        {"a word stored at an odd address in the stack", STORE, {STACK_DATA + 9, 5}, tables, LATENCY_2_PREFETCH, 5,
         STACK_DATA + 9},
        {"a word loaded from an odd address in the stack", LOAD, {STACK_DATA + 1}, tables, LATENCY_2_PREFETCH, 5,
         0x16000000},
        // mla 2; ldr 2 + 1 waiting for the product, its address; bx 1
        {"a load from a multiply's result", ADDRESS_FROM_MULTIPLY, {DATA - 12, 3, 4}, tables, LATENCY_2_PREFETCH, 6,
         11},
        // umlal 7 (4 to 7 by its operands: the longest); ldr 2 + 1 waiting for the high word; bx 1
        {"a load from a long multiply's high word", ADDRESS_FROM_LONG_MULTIPLY, {0, DATA, 5}, tables,
         LATENCY_2_PREFETCH, 11, 11},
        // ldrd 1 + 2; strd 1 + 2; adds 1; bx 1
        {"a load and a store of two words", DOUBLE_WORDS, {DATA}, tables, LATENCY_2_PREFETCH, 8, 33},
        // 22 instructions at 2 cycles each, whatever they are
        {"the loop at a flat CPI of 2", LOOP, {}, emu::CpuTiming{2.0}, LATENCY_2_PREFETCH, 44, 0},
    };
    for (const Case& c : cases) {
        const auto [cycles, result] = run(c);
        EXPECT_EQ(cycles, c.cycles) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
}
