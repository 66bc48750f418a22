// What the emulator watches for on the image, shown to fire: a write to the
// frame buffer while a frame is in flight, and accesses where nothing is.
#include <gtest/gtest.h>

#include <array>

#include "emu/cortex_m3.hpp"
#include "emu/show_watch.hpp"
#include "sim/run.hpp"

namespace {

constexpr std::uint32_t CODE_IN_RAM = 0x20004000;  // far above the image's own static storage and stack

// Runs `probe` on the image, with the show's watch on, in a child process;
// returns the run and the findings, one a line.
struct Probed {
    sim::RunResult run;
    std::string findings;
};

Probed probe(const std::function<void(emu::CortexM3&)>& steps) {
    const elf::Image image = elf::Image::load(LEDSHOW_IMAGE);
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    Probed result;
    result.run = sim::run_board(options, [&](sim::Board& board) {
        emu::CortexM3 emulator(image, board);
        emu::ShowWatch watch(emulator);
        emulator.start_up_static_storage();
        steps(emulator);
    });
    for (const sim::Finding& f : result.run.findings) {
        result.findings += f.what + '\n';
    }
    return result;
}

// ldr r0, [pc, #4]; ldr r0, [r0]; bx lr; nop; .word address
std::array<std::uint16_t, 6> load_from(std::uint32_t address) {
    return {0x4801, 0x6800, 0x4770, 0xBF00, static_cast<std::uint16_t>(address),
            static_cast<std::uint16_t>(address >> 16)};
}

}  // namespace

TEST(EmulatorWatches, AFrameBufferWriteDuringAFrameIsReportedWithItsFunction) {
    const Probed probed = probe([](emu::CortexM3& e) {
        e.call("bringUpBoard");
        e.call("waitForTransmitter");
        e.call("WS2812_framedata_setPixel", {0, 0, 1, 2});  // between frames: allowed
        sim::report("between_frames", static_cast<std::int64_t>(e.board().findings.count()));
        e.call("WS2812_sendbuf", {720});
        e.call("WS2812_framedata_setPixel", {0, 1, 1, 2});  // the frame is still going out
    });
    EXPECT_EQ(probed.run.value("between_frames"), 0);
    EXPECT_NE(probed.findings.find("frame buffer"), std::string::npos) << probed.findings;
    EXPECT_NE(probed.findings.find("WS2812_framedata_setPixel"), std::string::npos) << probed.findings;
}

TEST(EmulatorWatches, AnAccessWhereNothingIsEndsInAFault) {
    struct Case {
        std::uint32_t address;
        const char* expected;
    };
    for (const Case& c : {Case{0x60000000, "outside flash, RAM and the peripherals"},
                          Case{0x40005400, "where no peripheral answers"}}) {
        const Probed probed = probe([&c](emu::CortexM3& e) {
            const auto code = load_from(c.address);
            e.write_memory(CODE_IN_RAM, code.data(), sizeof code);
            e.call_at(CODE_IN_RAM);
        });
        EXPECT_EQ(probed.run.reason, sim::StopReason::Fault) << std::hex << c.address;
        EXPECT_EQ(probed.run.where, "HardFault_Handler") << std::hex << c.address;
        EXPECT_NE(probed.findings.find(c.expected), std::string::npos) << probed.findings;
    }
}
