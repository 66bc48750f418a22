// The CPU side of the PC build. The firmware runs natively and takes no
// simulated time of its own; each of its register accesses costs a few core
// cycles, and after each one, or when the firmware waits in the idle hint,
// the interrupts that may pre-empt it are taken by calling their handlers
// through the firmware's vector table, nested as the Cortex-M3 nests them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/register.hpp"
#include "sim/bus.hpp"
#include "sim/nvic.hpp"
#include "sim/rcc.hpp"
#include "sim/scheduler.hpp"

namespace sim {

enum class StopReason : std::uint8_t {
    Horizon,       // the run reached its end time
    Quiescent,     // nothing can ever happen again
    ScenarioDone,  // the test's scenario returned
    Fault,         // a fault handler stopped the firmware for good
    Watchdog,      // the firmware spun without the idle hint
    Crashed,       // the run's process died
};

const char* to_string(StopReason reason);

using VectorHandler = void (*)();

class HostCpu {
public:
    // Costs in core cycles; entry, return and tail-chaining are the Cortex-M3's.
    static constexpr Time ACCESS_CYCLES = 3;
    static constexpr Time ENTRY_CYCLES = 12;
    static constexpr Time RETURN_CYCLES = 10;
    static constexpr Time TAIL_CHAIN_CYCLES = 6;

    // Ends the run; `where` names the function the firmware was in.
    using StopHandler = std::function<void(StopReason, const std::string& where)>;

    HostCpu(Scheduler& scheduler, Bus& bus, Nvic& nvic, Rcc& rcc) : scheduler_(scheduler), bus_(bus), nvic_(nvic), rcc_(rcc) {}

    // Exception number n's handler is vectors[n - 1].
    void set_vectors(const VectorHandler* vectors) { vectors_ = vectors; }
    void set_stop_handler(StopHandler handler) { stop_ = std::move(handler); }
    // The time at which the run ends.
    void set_horizon(Time horizon) { horizon_ = horizon; }
    Time horizon() const { return horizon_; }
    // Called each time the firmware enters the idle hint, before the board
    // moves on: a place to watch the firmware's progress.
    using IdleObserver = void (*)(Time now, const void* caller);
    void set_idle_observer(IdleObserver observer) { idle_observer_ = observer; }
    // Where the run's progress is published for a watchdog in another process.
    void set_progress(std::atomic<Time>* progress) { progress_ = progress; }

    std::uint32_t read(std::uint32_t address, unsigned size, const void* caller);
    void write(std::uint32_t address, unsigned size, std::uint32_t value, const void* caller);
    // The core's masks, as MRS and MSR reach them. Lowering one takes at once
    // whatever it held back.
    std::uint32_t read_mask(platform::CoreMask mask) const;
    void write_mask(platform::CoreMask mask, std::uint32_t value);
    // The firmware waits on RAM (a flag, the show clock): run the board until
    // something can change it, an interrupt to take or a DMA write to memory.
    void idle(const void* caller);
    // What the idle hint does before taking interrupts, for any CPU side:
    // runs the board until an exception can be taken or something calls for
    // attention. Returns why the run must end instead, if it must.
    std::optional<StopReason> run_until_attention();
    // Takes every pending exception that beats the current priority.
    void take_pending();

    // Bus errors seen on the CPU side, each with the function it came from.
    const std::vector<std::string>& faults() const { return faults_; }

private:
    void charge(Time cycles, const void* caller);
    void run_handler(int exception);
    void bus_error(std::uint32_t address, const void* caller);
    [[noreturn]] void stop(StopReason reason, const void* where);

    Scheduler& scheduler_;
    Bus& bus_;
    Nvic& nvic_;
    Rcc& rcc_;
    const VectorHandler* vectors_ = nullptr;
    StopHandler stop_;
    Time horizon_ = NEVER;
    IdleObserver idle_observer_ = nullptr;
    std::atomic<Time>* progress_ = nullptr;
    std::vector<std::string> faults_;
    bool tail_chaining_ = false;
};

// Makes this CPU the one the firmware's register accesses and idle hint reach.
void activate(HostCpu& cpu);

// The function a code address lies in, by its symbol ("?" if unknown).
std::string symbol_at(const void* code_address);

}  // namespace sim
