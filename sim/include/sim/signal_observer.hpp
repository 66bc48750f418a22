// What a waveform of the chip's insides needs from the timer and the DMA:
// each event of the timer and each edge of a DMA request line, at the board
// time it happens. With no observer attached the models pay one pointer
// test at an event and the steady stream keeps its shortcut; with one, the
// timer runs every stop the general way, so each event is told at its time.
#pragma once

#include "sim/time.hpp"

namespace sim {

class SignalObserver {
public:
    virtual ~SignalObserver() = default;

    // TIM2's update event (UEV): counter overflow or UG, unless UDIS holds
    // it back. Told whether or not it raises UIF or a DMA request.
    virtual void timer_update(Time now) = 0;
    // A compare match on channel 1..4 (or its CCxG), as CCxIF rises.
    virtual void timer_compare(Time now, unsigned channel) = 0;
    // A DMA1 channel's (1..7) request line: raised by a peripheral, or
    // lowered as the channel serves the request or the peripheral withdraws
    // it. A request made and served at one instant is told as both, in that
    // order, at the same time. A memory-to-memory transfer, which needs no
    // request, is told as a lowering too: a line that is low stays low.
    virtual void dma_request(Time now, unsigned channel, bool raised) = 0;
};

}  // namespace sim
