/*
 * Records when signals change, as lists of times per wire, and reports each wire as two blobs, one
 * for edges and one for pulses. It is the observer of the board's TIM2 and DMA from construction
 * to destruction, so the board must outlive it.
 */
#include "emu/signal_recorder.hpp"

#include <fmt/format.h>

#include "sim/run.hpp"

namespace emu {

namespace {

void report_times(const std::string& name, const std::vector<sim::Time>& times) {
    sim::report_bytes(name, times.data(), times.size() * sizeof(sim::Time));
}

}  // namespace

SignalRecorder::SignalRecorder(sim::Board& board) : board_(board) {
    board_.tim2.set_observer(this);
    board_.dma.set_observer(this);
}

SignalRecorder::~SignalRecorder() {
    board_.tim2.set_observer(nullptr);
    board_.dma.set_observer(nullptr);
}

// A request held for no time is a pulse; one held longer, a rise and a fall.
void SignalRecorder::dma_request(sim::Time now, unsigned channel, bool raised) {
    // Channels count from 1, the arrays from 0.
    const unsigned line = channel - 1U;
    // A repeated level is dropped, so rises and falls alternate.
    if (raised == raised_[line]) {
        return;
    }
    raised_[line] = raised;
    if (raised) {
        // Only the fall shows which list the rise belongs in. Raised at 500 and dropped at 500 is
        // a pulse; dropped at 700, it gives the edges 500 and 700.
        raised_at_[line] = now;
        return;
    }
    SignalWire& wire = wires_[REQUEST + line];
    if (raised_at_[line] == now) {
        wire.pulses.push_back(now);
    } else {
        wire.edges.push_back(raised_at_[line]);
        wire.edges.push_back(now);
    }
}

void SignalRecorder::report() const {
    for (unsigned i = 0; i < WIRES; ++i) {
        // A copy, so that adding the open rise leaves the recording unchanged.
        std::vector<sim::Time> edges = wires_[i].edges;
        if (i >= REQUEST && raised_[i - REQUEST]) {
            edges.push_back(raised_at_[i - REQUEST]);  // still held as the run ends
        }
        report_times(edges_blob(i), edges);
        report_times(pulses_blob(i), wires_[i].pulses);
    }
}

std::string SignalRecorder::edges_blob(unsigned wire) { return fmt::format("signal_edges_{}", wire); }

std::string SignalRecorder::pulses_blob(unsigned wire) { return fmt::format("signal_pulses_{}", wire); }

std::string SignalRecorder::name(unsigned wire) {
    if (wire == UPDATE) {
        return "TIM2_update";
    }
    if (wire < REQUEST) {
        return fmt::format("TIM2_CC{}", wire - UPDATE);
    }
    // The first request wire, REQUEST itself, is channel 1.
    return fmt::format("DMA1_CH{}_request", wire - REQUEST + 1U);
}

}  // namespace emu
