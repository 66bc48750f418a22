// The core's features as the ARMv7-M Architecture Reference Manual and the
// Cortex-M3 TRM specify them, each used by a function of a probe image
// (tests/emu/core_probe.cpp) that leaves what it saw in its globals.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "emu/cortex_m3.hpp"
#include "sim/run.hpp"

namespace {

constexpr std::uint32_t EXC_RETURN_THREAD_PROCESS = 0xFFFFFFFD;
constexpr std::uint32_t XPSR_THUMB = 1U << 24;
constexpr std::uint32_t IPSR = 0x1FF;
constexpr std::uint32_t PROBE_IRQ_EXCEPTION = 16 + 5;

// Runs `scenario` on a core with the image at `path`.
sim::RunResult run_core(const char* path, const std::function<void(emu::CortexM3&)>& scenario) {
    const elf::Image image = elf::Image::load(path);
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    return sim::run_board(options, [&](sim::Board& board) {
        emu::CortexM3 core(image, board);
        scenario(core);
    });
}

// Calls `function` of the probe image and reports each of `globals` (a
// word, or probe_result[i] as "probe_result+4i").
sim::RunResult call_probe(const std::string& function, const std::vector<std::string>& globals) {
    return run_core(LEDSHOW_CORE_PROBE_IMAGE, [&](emu::CortexM3& core) {
        core.start_up_static_storage();
        sim::report("returned", static_cast<std::int64_t>(core.call(function) & 0xFFFFFFFFU));
        for (const std::string& name : globals) {
            const auto plus = name.find('+');
            const std::uint32_t address = plus == std::string::npos
                                              ? core.address_of(name)
                                              : core.address_of(name.substr(0, plus)) +
                                                    static_cast<std::uint32_t>(std::stoul(name.substr(plus + 1)));
            std::uint32_t value = 0;
            core.read_memory(address, &value, 4);
            sim::report(name, value);
        }
        sim::report("sp_top", core.address_of("_estack"));
    });
}

std::uint32_t word(const sim::RunResult& run, const std::string& name) {
    return static_cast<std::uint32_t>(run.value(name));
}

std::string findings_of(const sim::RunResult& run) {
    std::string all;
    for (const sim::Finding& f : run.findings) {
        all += f.what + "\n";
    }
    return all;
}

}  // namespace

TEST(CoreFeatures, BasepriKeepsItsFourImplementedBits) {
    const sim::RunResult run = call_probe("probe_basepri", {});
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    EXPECT_EQ(word(run, "returned"), 0x40U);
    EXPECT_EQ(run.finding_count, 0U) << findings_of(run);
}

TEST(CoreFeatures, AnExceptionFromTheProcessStackStacksAndReturnsThere) {
    const sim::RunResult run =
        call_probe("probe_process_stack_pendsv",
                   {"probe_handler_lr", "probe_handler_sp", "probe_handler_psp", "probe_handler_control",
                    "probe_result+0", "probe_result+4", "probe_result+8", "probe_result+12"});
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    EXPECT_EQ(run.finding_count, 0U) << findings_of(run);
    const elf::Image image = elf::Image::load(LEDSHOW_CORE_PROBE_IMAGE);
    const std::uint32_t process_top = image.symbol("probe_process_stack")->address + 64 * 4;
    EXPECT_EQ(word(run, "probe_handler_lr"), EXC_RETURN_THREAD_PROCESS);
    EXPECT_EQ(word(run, "probe_handler_psp"), process_top - 32) << "the frame on the process stack";
    EXPECT_EQ(word(run, "probe_handler_control") & 2U, 0U) << "the handler on the main stack";
    EXPECT_LT(word(run, "probe_handler_sp"), word(run, "sp_top"));
    EXPECT_GT(word(run, "probe_handler_sp"), word(run, "sp_top") - 256) << "the handler's SP is the main stack's";
    EXPECT_EQ(word(run, "probe_result+0"), process_top) << "PSP after the return";
    EXPECT_EQ(word(run, "probe_result+4"), process_top) << "SP after the return is PSP";
    EXPECT_EQ(word(run, "probe_result+8") & 2U, 2U) << "back in thread mode on the process stack";
    EXPECT_EQ(word(run, "probe_result+12"), 0x1234U);
}

TEST(CoreFeatures, StirPendsTheInterruptItNames) {
    const sim::RunResult run = call_probe("probe_stir", {"probe_irq_count"});
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    EXPECT_EQ(run.finding_count, 0U) << findings_of(run);
    EXPECT_EQ(word(run, "probe_irq_count"), 1U);
}

TEST(CoreFeatures, AnEvenVectorIsAnInvalidStateFaultEscalatedToHardFault) {
    const sim::RunResult run =
        call_probe("probe_even_vector", {"probe_irq_count", "probe_fault_count", "probe_fault_pc",
                                         "probe_fault_xpsr", "probe_fault_lr"});
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    const elf::Image image = elf::Image::load(LEDSHOW_CORE_PROBE_IMAGE);
    EXPECT_EQ(word(run, "probe_irq_count"), 0U) << "the handler never ran";
    EXPECT_EQ(word(run, "probe_fault_count"), 1U);
    EXPECT_EQ(word(run, "probe_fault_pc"), image.symbol("probe_irq_handler")->address & ~1U);
    EXPECT_EQ(word(run, "probe_fault_xpsr") & XPSR_THUMB, 0U) << "stacked with T clear";
    EXPECT_EQ(word(run, "probe_fault_xpsr") & IPSR, PROBE_IRQ_EXCEPTION) << "inside the interrupt's entry";
    EXPECT_EQ(word(run, "probe_fault_lr"), 0xFFFFFFF1U) << "taken from handler mode";
    ASSERT_EQ(run.finding_count, 1U);
    EXPECT_NE(run.findings[0].what.find("INVSTATE UsageFault, escalated to HardFault"), std::string::npos)
        << run.findings[0].what;
}

TEST(CoreFeatures, AnEvenResetVectorFaultsBeforeTheFirstInstruction) {
    const sim::RunResult run = run_core(LEDSHOW_IMAGE, [](emu::CortexM3& core) {
        std::uint32_t reset_vector = 0;
        core.read_memory(0x08000004, &reset_vector, 4);
        reset_vector &= ~1U;
        core.write_memory(0x08000004, &reset_vector, 4);
        core.reset();
        sim::report("pc", core.read_register(emu::CoreRegister::PC));
        sim::report("ipsr", core.read_register(emu::CoreRegister::XPSR) & IPSR);
        std::uint32_t stacked[8] = {};
        core.read_memory(core.read_register(emu::CoreRegister::SP), stacked, sizeof stacked);
        sim::report("stacked_pc", stacked[6]);
        sim::report("stacked_xpsr", stacked[7]);
        sim::report("reset_handler", reset_vector);
    });
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    EXPECT_EQ(word(run, "pc") & ~1U, image.symbol("HardFault_Handler")->address & ~1U);
    EXPECT_EQ(word(run, "ipsr"), 3U);
    EXPECT_EQ(word(run, "stacked_pc"), word(run, "reset_handler"));
    EXPECT_EQ(word(run, "stacked_xpsr") & XPSR_THUMB, 0U);
    ASSERT_EQ(run.finding_count, 1U);
    EXPECT_NE(run.findings[0].what.find("the reset vector"), std::string::npos) << run.findings[0].what;
}

TEST(CoreFeatures, AStoreToFlashIsABusErrorNamedAsSuch) {
    const sim::RunResult run = call_probe("probe_flash_store", {"probe_fault_count", "probe_fault_pc"});
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    EXPECT_EQ(word(run, "probe_fault_count"), 1U);
    const elf::Image image = elf::Image::load(LEDSHOW_CORE_PROBE_IMAGE);
    const std::uint32_t function = image.symbol("probe_flash_store")->address & ~1U;
    EXPECT_GT(word(run, "probe_fault_pc"), function) << "stacked at the store";
    EXPECT_LT(word(run, "probe_fault_pc"), function + image.symbol("probe_flash_store")->size);
    ASSERT_EQ(run.finding_count, 1U);
    EXPECT_NE(run.findings[0].what.find("to flash at 0x0800ff00"), std::string::npos) << run.findings[0].what;
}

TEST(CoreFeatures, BitBandAliasesReadAndWriteOneBit) {
    const sim::RunResult run = call_probe(
        "probe_bit_band", {"probe_result+0", "probe_result+4", "probe_result+8", "probe_result+12"});
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
    EXPECT_EQ(run.finding_count, 0U) << findings_of(run);
    // 0x80000001: bit 5 set, bits 0 and 31 cleared, bit 9 set by a byte access
    EXPECT_EQ(word(run, "probe_result+0"), 0x00000220U);
    EXPECT_EQ(word(run, "probe_result+4"), 1U);
    EXPECT_EQ(word(run, "probe_result+8"), 0U);
    EXPECT_EQ(word(run, "probe_result+12"), 1U << 7) << "GPIOB's ODR through the peripheral alias";
}

// SysTick on the core's clock pends its exception reload + 1 cycles after
// it is enabled (a clock to load the reload value, then one a step down to
// 0; ARMv7-M B3.3). During straight code the core takes it at the end of
// the instruction it falls in, a NOP of 1 cycle, and the handler's first
// instruction comes 12 cycles later (Cortex-M3 TRM, "Interrupt latency":
// zero wait states at reset's clock).
TEST(InterruptLatency, SysTickDuringStraightCodeIsTakenWhereItFalls) {
    constexpr std::uint32_t SYST_CSR = 0xE000E010;
    constexpr int SYSTICK = 15;
    constexpr std::int64_t ENTRY = 12;
    for (const std::uint32_t reload : {30U, 47U, 64U, 91U, 118U, 140U}) {
        const sim::RunResult run = run_core(LEDSHOW_CORE_PROBE_IMAGE, [&](emu::CortexM3& core) {
            core.start_up_static_storage();
            std::uint64_t enabled = 0, entered = 0;
            core.before_peripheral_write([&](std::uint32_t address, unsigned, std::uint32_t value) {
                if (address == SYST_CSR && (value & 1U) != 0U && enabled == 0) {
                    enabled = core.cycles();
                }
            });
            core.on_exception_entry([&](int exception) {
                if (exception == SYSTICK && entered == 0) {
                    entered = core.cycles();
                }
            });
            core.call("probe_systick_latency", {reload});
            sim::report("latency", static_cast<std::int64_t>(entered - enabled));
        });
        ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
        EXPECT_EQ(run.finding_count, 0U) << findings_of(run);
        EXPECT_EQ(run.value("latency"), reload + 1 + ENTRY) << "reload " << reload;
    }
}

// A pend by a register write (ICSR's set bits, ISPR, STIR) is taken once
// the write completes (ARMv7-M ARM B1.5), at the latest by the context
// synchronization after it (DSB, ISB): the frame returns to an instruction
// between the store and the ISB's end. The NVIC times the pend from the
// write, as it does a peripheral's, and the handler's first instruction
// comes the entry's 12 cycles after it (at reset's clock).
TEST(InterruptLatency, ASoftwarePendIsTimedFromItsWriteAndTakenByTheNextSynchronization) {
    constexpr std::uint32_t SCB_ICSR = 0xE000ED04, NVIC_ISPR0 = 0xE000E200, NVIC_STIR = 0xE000EF00;
    constexpr std::int64_t ENTRY = 12;
    constexpr int PROBE_IRQ = static_cast<int>(PROBE_IRQ_EXCEPTION);
    struct Case {
        const char* how;
        std::uint32_t address;
        std::uint32_t value;
        int exception;
    };
    const Case cases[] = {
        {"NMI through ICSR.NMIPENDSET", SCB_ICSR, 1U << 31, 2},
        {"PendSV through ICSR.PENDSVSET", SCB_ICSR, 1U << 28, 14},
        {"SysTick through ICSR.PENDSTSET", SCB_ICSR, 1U << 26, 15},
        {"an interrupt through ISPR0", NVIC_ISPR0, 1U << 5, PROBE_IRQ},
        {"an interrupt through STIR", NVIC_STIR, 5, PROBE_IRQ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const sim::RunResult run = run_core(LEDSHOW_CORE_PROBE_IMAGE, [&](emu::CortexM3& core) {
            core.start_up_static_storage();
            sim::Time written = 0, entered = 0, pended = 0;
            std::uint32_t returns_to = 0;
            core.before_peripheral_write([&](std::uint32_t address, unsigned, std::uint32_t) {
                if (address == c.address && written == 0) {
                    written = core.time_now();
                }
            });
            core.on_exception_entry([&](int exception) {
                if (exception == c.exception && entered == 0) {
                    entered = core.time_now();
                    pended = core.board().nvic.pended_at(exception);
                    core.read_memory(core.read_register(emu::CoreRegister::SP) + 24, &returns_to, 4);
                }
            });
            core.call("probe_software_pend", {c.address, c.value});
            sim::report("entered", entered != 0);
            sim::report("pended_after_write", static_cast<std::int64_t>(pended - written));
            sim::report("latency", static_cast<std::int64_t>((entered - pended) / core.board().rcc.core_cycle()));
            sim::report("returns_to", returns_to);
            sim::report("after_store", core.address_of("probe_after_pend"));
            sim::report("after_isb", core.address_of("probe_pend_synchronized"));
        });
        ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
        EXPECT_EQ(run.finding_count, 0U) << findings_of(run);
        ASSERT_EQ(run.value("entered"), 1);
        EXPECT_EQ(run.value("pended_after_write"), 0) << "pended at the write";
        EXPECT_EQ(run.value("latency"), ENTRY);
        EXPECT_GE(word(run, "returns_to"), word(run, "after_store"));
        EXPECT_LE(word(run, "returns_to"), word(run, "after_isb"));
    }
}

// A block cut where the tick falls is run to there in a way of the
// emulator's own; code before the cut that reads the PC sees its own address.
TEST(InterruptLatency, CodeCutByATickReadsItsOwnPc) {
    constexpr int SYSTICK = 15;
    for (const std::uint32_t reload : {20U, 33U, 47U, 58U, 71U, 90U}) {
        const sim::RunResult run = run_core(LEDSHOW_CORE_PROBE_IMAGE, [&](emu::CortexM3& core) {
            core.start_up_static_storage();
            int ticks = 0;
            core.on_exception_entry([&](int exception) { ticks += exception == SYSTICK ? 1 : 0; });
            sim::report("top", static_cast<std::int64_t>(core.call("probe_systick_during_pc_reads", {reload})));
            sim::report("ticks", ticks);
        });
        ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone) << run.where;
        EXPECT_EQ(run.value("top"), 0x08) << "reload " << reload;
        EXPECT_GT(run.value("ticks"), 0) << "reload " << reload;
    }
}

// An image with none of ours (tests/emu/plain_image.cpp): no .stack section,
// no idle hint, no show. Its 1 ms tick prints a digit every 100 ms, and it
// sleeps in WFI in between, which the board skips as it skips the idle hint.
TEST(AnyImage, APlainImageTicksPrintsAndSleepsInWfi) {
    const elf::Image image = elf::Image::load(LEDSHOW_PLAIN_IMAGE);
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    options.horizon_on_show_clock = 2'000 * sim::UNITS_PER_MS;
    const sim::RunResult run = sim::run_board(options, [&](sim::Board& board) {
        emu::CortexM3 core(image, board);
        board.at_finish([&core] {
            const emu::CoreMeasurements m = core.measurements();
            sim::report("instructions", static_cast<std::int64_t>(m.instructions));
            sim::report("stack_size", m.stack_size);
            sim::report("stack_used", m.stack_used);
        });
        core.run();
    });
    EXPECT_EQ(run.reason, sim::StopReason::Horizon) << run.where;
    EXPECT_EQ(run.finding_count, 0U) << findings_of(run);
    const std::string printed(run.usart_written.begin(), run.usart_written.end());
    EXPECT_EQ(printed.substr(0, 19), "0123456789012345678");
    EXPECT_LE(printed.size(), 20U);
    // 2000 ticks of a few dozen instructions each; a WFI run as a spin
    // would take millions.
    EXPECT_LT(run.value("instructions"), 200'000);
    // Between the end of static storage (8 bytes) and the initial SP.
    EXPECT_EQ(run.value("stack_size"), 20 * 1024 - 8);
    EXPECT_GT(run.value("stack_used"), 0);
}

// The core shows no progress itself: it tells one observer of the board's
// time once for each second the run covers, and of the run's end before
// any stop hook reports on the run, so that a terminal line is ended first.
TEST(AnyImage, TheProgressObserverHearsEachSecondOfBoardTimeAndTheEndBeforeTheStopHooks) {
    struct Recorder : emu::ProgressObserver {
        std::vector<sim::Time> times;
        int ends = 0;
        void board_time(sim::Time now) override { times.push_back(now); }
        void run_ends() override { ++ends; }
    };
    const elf::Image image = elf::Image::load(LEDSHOW_PLAIN_IMAGE);
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    options.horizon_on_show_clock = 3'500 * sim::UNITS_PER_MS;
    const sim::RunResult run = sim::run_board(options, [&](sim::Board& board) {
        Recorder recorder;
        emu::CortexM3 core(image, board);
        core.observe_progress(recorder);
        core.on_stop([&recorder](sim::StopReason) { sim::report("ends_before_stop_hook", recorder.ends); });
        board.at_finish([&recorder] {
            sim::report("ends", recorder.ends);
            sim::report("calls", static_cast<std::int64_t>(recorder.times.size()));
            sim::Time shortest_gap = sim::NEVER;
            for (std::size_t i = 1; i < recorder.times.size(); ++i) {
                shortest_gap = std::min(shortest_gap, recorder.times[i] - recorder.times[i - 1]);
            }
            sim::report("first", static_cast<std::int64_t>(recorder.times.empty() ? 0 : recorder.times.front()));
            sim::report("shortest_gap", static_cast<std::int64_t>(shortest_gap));
        });
        core.run();
    });
    ASSERT_EQ(run.reason, sim::StopReason::Horizon) << run.where;
    EXPECT_EQ(run.value("ends_before_stop_hook"), 1);
    EXPECT_EQ(run.value("ends"), 1);
    EXPECT_EQ(run.value("calls"), 3);
    EXPECT_GE(run.value("first"), static_cast<std::int64_t>(sim::UNITS_PER_SECOND));
    EXPECT_GE(run.value("shortest_gap"), static_cast<std::int64_t>(sim::UNITS_PER_SECOND));
}
