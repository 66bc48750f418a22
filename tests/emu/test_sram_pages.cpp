// SRAM is one memory to the core whichever way its pages are given to
// unicorn: code runs from any of them, loads and stores of any alignment
// land, and the watches of the core's writes see each store.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu/cortex_m3.hpp"
#include "sim/run.hpp"

namespace {

constexpr std::uint32_t FREE_RAM = 0x20004000;  // far above the image's static storage and stack
constexpr std::uint32_t VALUE = 0x89ABCDEF;
// str r1, [r0]; ldr r0, [r0]; adds r0, #1; bx lr
const std::uint16_t STORE_AND_LOAD[] = {0x6001, 0x6800, 0x3001, 0x4770};

struct Case {
    const char* what;
    bool code_in_free_ram, data_in_free_ram;  // else at the bottom of the image's stack
    std::uint32_t data_offset;
};

}  // namespace

TEST(SramPages, CodeRunsAndStoresLandOnThePagesTheImageUsesAndOnTheRest) {
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    const elf::Section* stack = image.section(".stack");
    ASSERT_NE(stack, nullptr);
    const Case cases[] = {
        {"code in the stack, data in free RAM", false, true, 0x100},
        {"code in free RAM, data in the stack", true, false, 0x100},
        {"code and data on one page of the stack", false, false, 0x100},
        {"an unaligned word in the stack", true, false, 0x101},
        {"an unaligned word in free RAM", false, true, 0x103},
    };
    for (const Case& c : cases) {
        const std::uint32_t code = c.code_in_free_ram ? FREE_RAM : stack->address;
        const std::uint32_t data = (c.data_in_free_ram ? FREE_RAM : stack->address) + c.data_offset;
        sim::RunOptions options;
        options.memory = sim::BoardMemory::AddedByEmulator;
        const sim::RunResult run = sim::run_board(options, [&](sim::Board& board) {
            emu::CortexM3 core(image, board);
            // What the watches saw, replayed onto a copy of the word: one
            // watch over the stack, one over a page of free RAM.
            std::uint8_t seen[4] = {};
            unsigned bytes_seen = 0;
            bool outside = false;
            const emu::CortexM3::MemoryWatch watch = [&](std::uint32_t address, unsigned size, std::uint32_t value) {
                if (address < data || address + size > data + 4) {
                    outside = true;
                    return;
                }
                std::memcpy(seen + (address - data), &value, size);
                bytes_seen += size;
            };
            core.watch_writes(stack->address, stack->address + stack->size - 1, watch);
            core.watch_writes(FREE_RAM, FREE_RAM + 0x3FF, watch);
            core.write_memory(code, STORE_AND_LOAD, sizeof STORE_AND_LOAD);
            sim::report("returned", static_cast<std::int64_t>(core.call_at(code, {data, VALUE}) & 0xFFFFFFFFU));
            std::uint32_t stored = 0;
            core.read_memory(data, &stored, 4);
            sim::report("stored", stored);
            std::uint32_t watched = 0;
            std::memcpy(&watched, seen, 4);
            sim::report("watched", watched);
            sim::report("outside", outside ? 1 : 0);
            sim::report("bytes_seen", bytes_seen);
        });
        EXPECT_EQ(run.reason, sim::StopReason::ScenarioDone) << c.what;
        EXPECT_EQ(run.finding_count, 0U) << c.what;
        EXPECT_EQ(run.value("returned"), VALUE + 1) << c.what;
        EXPECT_EQ(run.value("stored"), VALUE) << c.what;
        EXPECT_EQ(run.value("watched"), VALUE) << c.what;
        EXPECT_EQ(run.value("outside"), 0) << c.what << ": a write the code did not make";
        EXPECT_EQ(run.value("bytes_seen"), 4) << c.what << ": each byte stored is seen once";
    }
}
