#include "native/run.hpp"

#include <optional>

#include "platform/vector_table.hpp"

// The PC firmware's vector table, where the program holds the PC firmware
// (its CMake target keeps the table linked in); null in a program without it.
#pragma weak vector_table

namespace native {

const VectorHandler* firmware_vectors() { return &vector_table != nullptr ? vector_table.handlers : nullptr; }

sim::RunResult run_board(const sim::RunOptions& options,
                         const std::function<void(sim::Board&, NativeCpu&)>& scenario) {
    return sim::run_board(options, [&scenario](sim::Board& board) {
        // Kept until the run's process ends, past the scenario's return: the
        // run's finish hooks may still call the firmware.
        static std::optional<NativeCpu> cpu;
        cpu.emplace(board);
        cpu->set_vectors(firmware_vectors());
        activate(*cpu);
        scenario(board, *cpu);
    });
}

sim::RunResult run_board(const sim::RunOptions& options, const std::function<void(sim::Board&)>& scenario) {
    return native::run_board(options, [&scenario](sim::Board& board, NativeCpu&) { scenario(board); });
}

sim::RunResult run_from_reset(const sim::RunOptions& options) {
    return native::run_board(options, [](sim::Board&) {
        firmware_vectors()[0]();  // exception 1: reset
    });
}

}  // namespace native
