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

#include "platform/register.hpp"
#include "sim/board.hpp"

namespace native {

using VectorHandler = void (*)();

class NativeCpu {
public:
    // What a register access costs, in core cycles.
    static constexpr sim::Time ACCESS_CYCLES = 3;

    // Bus errors go to the board's list of them.
    explicit NativeCpu(sim::Board& board)
        : scheduler_(board.scheduler), bus_(board.bus), nvic_(board.nvic), rcc_(board.rcc), control_(board.control),
          bus_errors_(board.bus_errors) {}
    NativeCpu(const NativeCpu&) = delete;
    NativeCpu& operator=(const NativeCpu&) = delete;
    // No longer the one the firmware reaches, if it was.
    ~NativeCpu();

    // Exception number n's handler is vectors[n - 1].
    void set_vectors(const VectorHandler* vectors) { vectors_ = vectors; }
    // Called each time the firmware enters the idle hint, before the board
    // moves on: a place to watch the firmware's progress.
    using IdleObserver = void (*)(sim::Time now, const void* caller);
    void set_idle_observer(IdleObserver observer) { idle_observer_ = observer; }

    std::uint32_t read(std::uint32_t address, unsigned size, const void* caller);
    void write(std::uint32_t address, unsigned size, std::uint32_t value, const void* caller);
    // The core's masks, as MRS and MSR reach them. Lowering one takes at once
    // whatever it held back.
    std::uint32_t read_mask(platform::CoreMask mask) const;
    void write_mask(platform::CoreMask mask, std::uint32_t value);
    // The firmware waits on RAM (a flag, the show clock): run the board until
    // something can change it, an interrupt to take or a DMA write to memory.
    void idle(const void* caller);
    // Takes every pending exception that beats the current priority.
    void take_pending();

private:
    void charge(sim::Time cycles, const void* caller);
    void run_handler(int exception);
    void bus_error(std::uint32_t address, const void* caller);
    [[noreturn]] void stop(sim::StopReason reason, const void* where);

    sim::Scheduler& scheduler_;
    sim::Bus& bus_;
    sim::Nvic& nvic_;
    sim::Rcc& rcc_;
    sim::RunControl& control_;
    std::vector<std::string>& bus_errors_;
    const VectorHandler* vectors_ = nullptr;
    IdleObserver idle_observer_ = nullptr;
    bool tail_chaining_ = false;
};

// Makes this CPU the one the firmware's register accesses and idle hint reach.
void activate(NativeCpu& cpu);

// The function a code address lies in, by its symbol ("?" if unknown).
std::string symbol_at(const void* code_address);

}  // namespace native
