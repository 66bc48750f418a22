// The CPU side of the PC build. The firmware runs natively and takes no
// simulated time of its own; each of its register accesses costs a few core
// cycles, and after each one, or when the firmware waits in the idle hint,
// the interrupts that may pre-empt it are taken by calling their handlers
// through the firmware's vector table, nested as the Cortex-M3 nests them.
// The firmware reaches it through the seam's three entries, defined with it:
// platform::host::bus_read, bus_write and platform_idle_hint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/bus.hpp"
#include "sim/nvic.hpp"
#include "sim/rcc.hpp"
#include "sim/run_control.hpp"
#include "sim/scheduler.hpp"

namespace sim {

using VectorHandler = void (*)();

class NativeCpu {
public:
    // What a register access costs, in core cycles.
    static constexpr Time ACCESS_CYCLES = 3;

    NativeCpu(Scheduler& scheduler, Bus& bus, Nvic& nvic, Rcc& rcc, RunControl& control)
        : scheduler_(scheduler), bus_(bus), nvic_(nvic), rcc_(rcc), control_(control) {}

    // Exception number n's handler is vectors[n - 1].
    void set_vectors(const VectorHandler* vectors) { vectors_ = vectors; }
    // Called each time the firmware enters the idle hint, before the board
    // moves on: a place to watch the firmware's progress.
    using IdleObserver = void (*)(Time now, const void* caller);
    void set_idle_observer(IdleObserver observer) { idle_observer_ = observer; }

    std::uint32_t read(std::uint32_t address, unsigned size, const void* caller);
    void write(std::uint32_t address, unsigned size, std::uint32_t value, const void* caller);
    // The firmware waits on RAM (a flag, the show clock): run the board until
    // something can change it, an interrupt to take or a DMA write to memory.
    void idle(const void* caller);
    // Takes every pending exception that beats the current priority.
    void take_pending();

    // Bus errors seen on the CPU side, each with the function it came from.
    const std::vector<std::string>& bus_errors() const { return bus_errors_; }

private:
    void charge(Time cycles, const void* caller);
    void run_handler(int exception);
    void bus_error(std::uint32_t address, const void* caller);
    [[noreturn]] void stop(StopReason reason, const void* where);

    Scheduler& scheduler_;
    Bus& bus_;
    Nvic& nvic_;
    Rcc& rcc_;
    RunControl& control_;
    const VectorHandler* vectors_ = nullptr;
    IdleObserver idle_observer_ = nullptr;
    std::vector<std::string> bus_errors_;
    bool tail_chaining_ = false;
};

// Makes this CPU the one the firmware's register accesses and idle hint reach.
void activate(NativeCpu& cpu);

// The function a code address lies in, by its symbol ("?" if unknown).
std::string symbol_at(const void* code_address);

}  // namespace sim
