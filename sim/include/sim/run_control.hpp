// How far a run may go and how it ends, whichever CPU side drives the board:
// the horizon, the stop, moving the board on to a CPU's time, and the wait
// for something that calls for the CPU's attention.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/nvic.hpp"
#include "sim/scheduler.hpp"

namespace sim {

enum class StopReason : std::uint8_t {
    Horizon,       // the run reached its end time
    Quiescent,     // nothing can ever happen again
    ScenarioDone,  // the test's scenario returned
    Fault,         // a fault handler stopped the firmware for good
    Watchdog,      // the firmware spun without the idle hint
    Crashed,       // the run's process died
    Debugger,      // a debugger ended the run (killed it, or went away)
};

const char* to_string(StopReason reason);

class RunControl {
public:
    // Ends the run; `where` names the function the firmware was in. Never returns.
    using StopHandler = std::function<void(StopReason, const std::string& where)>;

    RunControl(Scheduler& scheduler, Nvic& nvic) : scheduler_(scheduler), nvic_(nvic) {}

    // The board time at which the run ends.
    void set_horizon(Time horizon) { horizon_ = horizon; }
    Time horizon() const { return horizon_; }

    void set_stop_handler(StopHandler handler) { stop_ = std::move(handler); }
    [[noreturn]] void stop(StopReason reason, const std::string& where);

    // Where the run's progress is published for a watchdog in another process.
    void set_progress(std::atomic<Time>* progress) { progress_ = progress; }

    // Runs every event due by `target`, the CPU's own time. False if that
    // reaches the horizon: the board is then at the horizon and the caller
    // stops the run, saying where the firmware was.
    bool advance_to(Time target) {
        if (target >= horizon_) {
            scheduler_.run_until(horizon_);
            return false;
        }
        scheduler_.run_until(target);
        return true;
    }

    // What a waiting CPU does instead of spinning: runs the board until an
    // exception can be taken or something calls for attention (a DMA write
    // into memory). Returns why the run must end instead, if it must.
    std::optional<StopReason> run_until_attention();

private:
    Scheduler& scheduler_;
    Nvic& nvic_;
    Time horizon_ = NEVER;
    StopHandler stop_;
    std::atomic<Time>* progress_ = nullptr;
};

}  // namespace sim
