// A run of the PC build of the firmware: the board's run (sim/run.hpp) with
// the CPU side that calls the firmware's code, made in the run's process and
// gone with it.
#pragma once

#include <functional>

#include "native/native_cpu.hpp"
#include "sim/run.hpp"

namespace native {

// The PC firmware's vector table where the program links the PC firmware,
// else none (null).
const VectorHandler* firmware_vectors();

// Runs `scenario` on a fresh board, with a CPU side that takes exceptions
// through the firmware's vector table and answers the firmware's register
// accesses and idle hint. A scenario that takes the CPU side may hand it
// other handlers or an idle observer before it calls the firmware.
sim::RunResult run_board(const sim::RunOptions& options, const std::function<void(sim::Board&, NativeCpu&)>& scenario);
sim::RunResult run_board(const sim::RunOptions& options, const std::function<void(sim::Board&)>& scenario);

// Runs the firmware from its reset vector.
sim::RunResult run_from_reset(const sim::RunOptions& options);

}  // namespace native
