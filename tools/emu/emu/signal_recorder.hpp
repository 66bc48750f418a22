// TIM2's events and DMA1's request lines as the board's models raise them,
// kept as wires for a waveform beside the pins.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "sim/board.hpp"
#include "sim/signal_observer.hpp"

namespace emu {

// A wire low from the start, toggled at each of `edges`, and high for no
// time at each of `pulses`: an event, or a request made and served at the
// same instant. Both lists are in order of board time.
struct SignalWire {
    std::string name;
    std::vector<sim::Time> edges;
    std::vector<sim::Time> pulses;
};

// Attached to the board's timer and DMA while it lives; the timer then runs
// every stop the general way, so each event is recorded at its time.
class SignalRecorder : public sim::SignalObserver {
public:
    explicit SignalRecorder(sim::Board& board);
    ~SignalRecorder() override;
    SignalRecorder(const SignalRecorder&) = delete;
    SignalRecorder& operator=(const SignalRecorder&) = delete;

    void timer_update(sim::Time now) override { wires_[UPDATE].pulses.push_back(now); }
    void timer_compare(sim::Time now, unsigned channel) override { wires_[UPDATE + channel].pulses.push_back(now); }
    void dma_request(sim::Time now, unsigned channel, bool raised) override;

    // Reports each wire as two blobs of the run, named by edges_blob() and
    // pulses_blob(): TIM2's update, then its compare channels, then DMA1's
    // request lines by channel.
    void report() const;
    static constexpr unsigned UPDATE = 0;   // then CC1..CC4
    static constexpr unsigned REQUEST = 5;  // then DMA1 channel 1..7 at REQUEST + channel - 1
    static constexpr unsigned WIRES = REQUEST + sim::Dma::CHANNELS;
    static std::string name(unsigned wire);
    static std::string edges_blob(unsigned wire);
    static std::string pulses_blob(unsigned wire);

private:

    sim::Board& board_;
    std::array<SignalWire, WIRES> wires_{};
    std::array<sim::Time, sim::Dma::CHANNELS> raised_at_{};
    std::array<bool, sim::Dma::CHANNELS> raised_{};
};

}  // namespace emu
