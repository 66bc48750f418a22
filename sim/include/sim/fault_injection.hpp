// Hardware faults a run can be given, each a hook into one model. Which
// channel a show's stream uses is the show's business, not the board's.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// A bus error on a DMA1 channel (1..7): the transfer with this index, 0 being
// the first after the channel is next enabled, finds nothing at its address.
struct DmaBusError {
    unsigned channel = 0;
    std::uint32_t transfer = 0;
};

struct InjectedFaults {
    bool hse_dead = false;     // the crystal never starts
    bool pll_no_lock = false;  // the PLL never locks
    bool uart_stuck = false;   // USART2's transmitter never empties
    std::vector<DmaBusError> dma_bus_errors;
};

}  // namespace sim
