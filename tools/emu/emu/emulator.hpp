// The chip image itself, instruction by instruction, on the virtual board's
// models: unicorn runs the Thumb-2 code; the peripheral windows go to the
// same bus and models as the PC build; exceptions are entered and returned
// as the Cortex-M3 does, on the image's own time.
//
// Where it departs from the chip:
// - Time is instructions times a fixed cycles-per-instruction figure, plus
//   the core's exception entry (12 cycles), return (10) and tail-chaining (6).
// - Interrupts are taken at block boundaries (unicorn translates and runs
//   whole blocks); peripherals see each register access at its exact time.
//   PRIMASK, FAULTMASK and BASEPRI are read from the core there, so what a
//   lowered mask held back comes in at the next block boundary, not always
//   at the very next instruction.
// - In the idle hint the board skips to the next event that can change what
//   the firmware waits on, instead of emulating the spin.
// - RAM starts with a fixed pseudo-random pattern, the same in every run,
//   where the chip's cells settle to values of their own.
// - A bus error escalates straight to HardFault (the configurable faults are
//   never enabled); only the main stack (MSP) and privileged thread mode exist.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "elf/elf_image.hpp"
#include "sim/board.hpp"

namespace emu {

// Cortex-M3 at 72 MHz from flash with two wait states and the prefetch
// buffer on: sequential code is fetched 64 bits (four 16-bit instructions)
// per three cycles, so it runs at one instruction a cycle; loads take 2
// cycles and a taken branch 3 to 4 while the prefetch refills. The drawing
// loops of this firmware, about one branch and three loads in every 20
// instructions, come to about 1.25.
inline constexpr double DEFAULT_CPI = 1.25;

class Emulator {
public:
    Emulator(const elf::Image& image, sim::Board& board, double cpi);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // From reset until the board ends the run.
    [[noreturn]] void run();

    // For probing the image piece by piece: each call runs on a fresh stack
    // until the code returns, taking interrupts as they come, and returns r1:r0.
    std::uint64_t call(const std::string& function, const std::vector<std::uint32_t>& arguments = {});
    std::uint64_t call_at(std::uint32_t address, const std::vector<std::uint32_t>& arguments = {});
    // With `exception` forced in just before instruction number `before`.
    std::uint64_t call_with_exception(const std::string& function, std::size_t before, int exception);
    static constexpr std::size_t NO_EXCEPTION = static_cast<std::size_t>(-1);
    void write_memory(const std::string& object, const void* bytes, std::size_t size);
    void write_memory(std::uint32_t address, const void* bytes, std::size_t size);
    std::uint32_t address_of(const std::string& symbol);
    // What the start-up does before main: static storage gets its initial
    // values. Calls into the image need it; a run from reset does it itself.
    void start_up_static_storage();
    // What must not happen and did, so far.
    const std::vector<std::string>& findings() const;
    // An upper bound on the instructions a function's code holds.
    std::size_t instructions_of(const std::string& function);

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace emu
