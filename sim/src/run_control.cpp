#include "sim/run_control.hpp"

#include <cstdlib>

namespace sim {

const char* to_string(StopReason reason) {
    switch (reason) {
    case StopReason::Horizon: return "horizon";
    case StopReason::Quiescent: return "quiescent";
    case StopReason::ScenarioDone: return "scenario done";
    case StopReason::Fault: return "fault";
    case StopReason::Watchdog: return "watchdog";
    case StopReason::Crashed: return "crashed";
    case StopReason::Debugger: return "ended by the debugger";
    }
    return "?";
}

void RunControl::stop(StopReason reason, const std::string& where) {
    stop_(reason, where);
    std::abort();  // the stop handler never returns
}

std::optional<StopReason> RunControl::run_until_attention() {
    if (progress_ != nullptr) {
        progress_->store(scheduler_.now(), std::memory_order_relaxed);
    }
    if (nvic_.any_active_at_or_above(-1)) {
        return StopReason::Fault;  // only a reset leaves a fault handler
    }
    // A waiting loop re-reads RAM, which only a handler or a DMA write into
    // memory can change: run the board until one of them may have happened.
    const std::uint64_t attention = scheduler_.attention();
    while (nvic_.exception_to_take() == 0 && scheduler_.attention() == attention) {
        if (!scheduler_.run_next(horizon_ - 1)) {
            if (scheduler_.next_due() == NEVER) {
                return StopReason::Quiescent;
            }
            scheduler_.run_until(horizon_);
            return StopReason::Horizon;
        }
    }
    return std::nullopt;
}

}  // namespace sim
