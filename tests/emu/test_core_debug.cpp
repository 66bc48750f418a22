// The core's debug access, as a debugger will use it: stop at a breakpoint,
// step one instruction, read and write registers and memory, stop on a
// watched store.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "emu/cortex_m3.hpp"
#include "emu/debug_target.hpp"
#include "sim/run.hpp"

namespace {

sim::RunResult debug(const std::function<void(emu::CortexM3&)>& steps) {
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    return sim::run_board(options, [&](sim::Board& board) {
        emu::CortexM3 core(image, board);
        steps(core);
    });
}

TEST(CoreDebug, StopsAtABreakpointAndStepsPastIt) {
    const sim::RunResult run = debug([](emu::CortexM3& core) {
        const std::uint32_t main_address = core.address_of("main");
        core.reset();
        core.add_breakpoint(main_address);
        sim::report("halt", static_cast<std::int64_t>(core.resume()));
        sim::report("at_main", core.read_register(emu::CoreRegister::PC) == main_address);
        sim::report("step", static_cast<std::int64_t>(core.step()));
        sim::report("moved", core.read_register(emu::CoreRegister::PC) != main_address);
        core.write_register(emu::CoreRegister::R7, 0x12345678);
        sim::report("r7", core.read_register(emu::CoreRegister::R7));
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    EXPECT_EQ(run.value("halt"), static_cast<std::int64_t>(emu::Halt::Breakpoint));
    EXPECT_EQ(run.value("at_main"), 1);
    EXPECT_EQ(run.value("step"), static_cast<std::int64_t>(emu::Halt::Reached));
    EXPECT_EQ(run.value("moved"), 1);
    EXPECT_EQ(run.value("r7"), 0x12345678);
}

TEST(CoreDebug, StopsOnAWatchedStoreAndReadsAndWritesMemory) {
    const sim::RunResult run = debug([](emu::CortexM3& core) {
        const std::uint32_t cue_index = core.address_of("instrNum");
        core.reset();
        core.add_watchpoint(cue_index, 4, emu::Access::Write);
        sim::report("halt", static_cast<std::int64_t>(core.resume()));
        sim::report("hit", core.watch_hit().address == cue_index && core.watch_hit().write);
        const std::uint32_t written = 0xCAFEF00D;
        std::uint32_t read = 0;
        sim::report("wrote", core.write_memory(cue_index, &written, 4));
        sim::report("read", core.read_memory(cue_index, &read, 4));
        sim::report("value", read);
        sim::report("outside", core.read_memory(0x60000000, &read, 4));
        // Past the top of the address space, not wrapped round to the boot alias.
        std::uint8_t eight[8] = {};
        sim::report("past_the_top", core.read_memory(0xFFFFFFFC, eight, sizeof eight) ||
                                        core.write_memory(0xFFFFFFFC, eight, sizeof eight));
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    EXPECT_EQ(run.value("halt"), static_cast<std::int64_t>(emu::Halt::Watchpoint));
    EXPECT_EQ(run.value("hit"), 1);
    EXPECT_EQ(run.value("wrote"), 1);
    EXPECT_EQ(run.value("read"), 1);
    EXPECT_EQ(run.value("value"), 0xCAFEF00D);
    EXPECT_EQ(run.value("outside"), 0);
    EXPECT_EQ(run.value("past_the_top"), 0);
}

// A debugger's reads are looks: whatever they reach, the board finds
// nothing and nothing changes; a range gives what it holds up to where
// nothing answers.
TEST(DebugTarget, ReadsAreLooksThatGiveWhatARangeHolds) {
    const sim::RunResult run = debug([](emu::CortexM3& core) {
        core.reset();
        emu::DebugTarget target(core);
        core.add_breakpoint(core.address_of("waitForCue"));
        core.resume();  // the bring-up done: the clocks and SysTick set up
        std::vector<std::uint8_t> bytes(0x800);
        const auto read = [&](std::uint32_t address, std::size_t size) {
            return static_cast<std::int64_t>(target.read_memory(address, std::span(bytes.data(), size)));
        };
        sim::report("dwt", read(0xE0001000, 0x10));                // CTRL, CYCCNT, then offsets no model holds
        sim::report("every_peripheral_page", [&] {
            std::int64_t pages = 0;
            for (std::uint32_t page = 0x40000000; page < 0x40024000; page += 0x400) {
                pages += read(page, 0x400) == 0x400 ? 1 : 0;
            }
            return pages;
        }());
        sim::report("scs", read(0xE000E000, 0x40));                // from the reserved first word through SysTick
        std::uint32_t systick_ctrl = 0;
        std::memcpy(&systick_ctrl, bytes.data() + 0x10, 4);
        sim::report("systick_ctrl", systick_ctrl);
        sim::report("end_of_ram", read(0x20004FF0, 0x20));
        sim::report("top", read(0xFFFFFFF0, 0x10));
        sim::report("findings", static_cast<std::int64_t>(core.board().findings.count()));
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    EXPECT_EQ(run.value("dwt"), 0x10);
    EXPECT_GT(run.value("every_peripheral_page"), 10);
    EXPECT_EQ(run.value("scs"), 0x40);
    EXPECT_EQ(run.value("systick_ctrl") & 0x3, 0x3) << "ENABLE and TICKINT, as the start-up left them";
    EXPECT_EQ(run.value("end_of_ram"), 0x10) << "the part in SRAM";
    EXPECT_EQ(run.value("top"), 0);
    EXPECT_EQ(run.value("findings"), 0);
    EXPECT_EQ(run.finding_count, 0U);
}

}  // namespace

// However the debugger gets the core to a place, by running, by single steps,
// by stopping on every write of the show clock or by halts asked for every
// few blocks (as Ctrl-C does), it arrives on the same cycle: stops neither
// charge an instruction twice nor let an interrupt in where a run would not.
TEST(CoreDebug, StepsAndStopsLeaveTheCoreOnTheCycleARunReaches) {
    enum class Way : std::uint8_t { Run, Step, StopOnEveryTick, HaltNowAndThen };
    const auto cycles_to_the_first_frame = [](Way way) {
        return debug([way](emu::CortexM3& core) {
            const std::uint32_t show = core.address_of("WS2812_sendbuf");
            core.reset();
            std::int64_t stops = 0;
            if (way == Way::Step) {
                while (core.read_register(emu::CoreRegister::PC) != show) {
                    core.step();
                    ++stops;
                }
            } else {
                if (way == Way::StopOnEveryTick) {
                    core.add_watchpoint(core.address_of("lifeClock"), 8, emu::Access::Write);
                }
                std::uint32_t blocks = 0;
                core.before_block([&](std::uint32_t) {
                    if (way == Way::HaltNowAndThen && ++blocks % 997 == 0) {
                        core.request_halt();
                    }
                });
                core.add_breakpoint(show);
                while (core.resume() != emu::Halt::Breakpoint) {
                    ++stops;
                }
            }
            sim::report("cycles", static_cast<std::int64_t>(core.cycles()));
            sim::report("stops", stops);
        });
    };
    const sim::RunResult run = cycles_to_the_first_frame(Way::Run);
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    EXPECT_EQ(run.value("stops"), 0);
    for (const Way way : {Way::Step, Way::StopOnEveryTick, Way::HaltNowAndThen}) {
        const sim::RunResult stopped = cycles_to_the_first_frame(way);
        ASSERT_EQ(stopped.reason, sim::StopReason::ScenarioDone) << stopped.where;
        EXPECT_GT(stopped.value("stops"), 10) << static_cast<int>(way);
        EXPECT_EQ(stopped.value("cycles"), run.value("cycles")) << static_cast<int>(way);
    }
}
