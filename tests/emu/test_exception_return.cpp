// An exception returns to the instruction the core was about to run when it
// took it: never to one it has run already, which would run, and be
// charged, twice.
#include <gtest/gtest.h>

#include "emu/cortex_m3.hpp"
#include "sim/run.hpp"

namespace {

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

}  // namespace
