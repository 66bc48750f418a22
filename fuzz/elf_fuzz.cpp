// An image from anywhere: the ELF reader and the emulator's check of what it
// can run either take it or refuse it in words; they never crash, hang or
// allocate what the file merely claims. An image they take is reset and run
// a little, with a debugger's view of it: wherever its symbols and vectors
// point, the run ends in words.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "elf/elf_image.hpp"
#include "emu/cortex_m3.hpp"
#include "emu/debug_target.hpp"
#include "emu/loadable.hpp"
#include "sim/run.hpp"

namespace {

// From reset, a few milliseconds of board time: a start-up's worth.
void run_a_little(const elf::Image& image) {
    sim::RunOptions options;
    options.memory = sim::BoardMemory::AddedByEmulator;
    options.horizon_before_tick = 5 * sim::UNITS_PER_MS;
    options.horizon_on_show_clock = 5 * sim::UNITS_PER_MS;
    options.watchdog = std::chrono::seconds(3);  // well inside the fuzzer's own limit per input
    const sim::RunResult run = sim::run_board(options, [&image](sim::Board& board) {
        emu::CortexM3 core(image, board);
        core.reset();
        // What `monitor time` and a memory read around the symbols do.
        emu::DebugTarget target(core);
        static_cast<void>(target.describe_time());
        for (const elf::Symbol& s : image.symbols()) {
            std::uint8_t bytes[16];
            static_cast<void>(target.read_memory(s.address, bytes));
        }
        core.run();
    });
    // An image that spins without the idle hint meets the watchdog: its
    // fault, told in words. A run's process that died is the tool's.
    if (run.reason == sim::StopReason::Crashed) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a path, as the tools do: the input goes into a file
    // that lives in memory.
    const int fd = memfd_create("image", 0);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        throw std::runtime_error("cannot make the image file");
    }
    try {
        const elf::Image image = elf::Image::load("/proc/self/fd/" + std::to_string(fd));
        for (const elf::Symbol& s : image.symbols()) {
            static_cast<void>(image.describe(s.value));
            static_cast<void>(image.word(s.address));
        }
        static_cast<void>(image.word(0xFFFFFFFE));
        emu::check_loadable(image);
        run_a_little(image);
    } catch (const std::runtime_error&) {
        // refused in words
    }
    close(fd);
    return 0;
}
