// What a display of a run's progress hears from the core: the board's time
// once for each second of it that the run covers, and the run's end, before
// anything else reports on it. The core prints nothing itself; the tool
// that runs it decides whether and where progress is shown.
#pragma once

#include "sim/time.hpp"

namespace emu {

class ProgressObserver {
public:
    virtual ~ProgressObserver() = default;

    // The board's clock has passed another second since the last call.
    virtual void board_time(sim::Time now) = 0;
    // The run is about to end: before the stop hooks and the core's observer.
    virtual void run_ends() = 0;
};

}  // namespace emu
