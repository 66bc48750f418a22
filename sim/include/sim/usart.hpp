// USART2's transmitter, driving the TX pin (PA2) bit by bit at the
// programmed baud rate.
//
// Where it departs from the chip:
// - Only the transmitter: 8 or 9 data bits, parity and stop bits are taken
//   from the registers. The transmitter's interrupts, break, DMA, flow
//   control and the synchronous, LIN, smartcard, IrDA and half-duplex modes
//   are not modelled: setting them is a finding. The receiver may be enabled
//   (the firmware does) but receives nothing, as nothing drives RX here.
// - The baud rate is read from BRR and the APB1 clock when a character
//   (or the idle frame that setting TE sends first) starts.
// - TC clears on a DR write only when the SR read before it saw TC set (a
//   TC that rises between the two is kept), or on a 0 written to it.
// - The TX pin idles high whenever the transmitter is not sending.
// - `stuck` (fault injection) takes every written byte and never sends it
//   (nor the idle frame): TXE stays 0 from the first write on, and TC once
//   cleared.
// - The USART's guard time and prescaler (GTPR), the LIN break length and
//   the synchronous clock's phase and polarity are kept and do nothing
//   without the modes they serve.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/device.hpp"
#include "sim/gpio.hpp"
#include "sim/rcc.hpp"
#include "sim/scheduler.hpp"

namespace sim {

struct UsartRegisters;

class Usart : public Device, public EventSource {
public:
    Usart(Scheduler& scheduler, Findings& findings, Rcc& rcc, GpioPort& port, unsigned tx_pin)
        : scheduler_(scheduler), report_(findings, scheduler), rcc_(rcc), port_(port), tx_pin_(tx_pin) {
        reset();
        port_.set_alternate_level(tx_pin_, true);
    }

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset, unsigned size) override;
    void on_due(Time now) override;

    void make_stuck() { stuck_ = true; }
    // Bytes written to DR, as a cross-check of what the decoder reads off the line.
    const std::vector<std::uint8_t>& written() const { return written_; }

private:
    friend struct UsartRegisters;
    void reset();
    void sr_read();
    std::uint32_t transmit_data() const { return tdr_; }
    void dr_written(std::uint32_t unused, std::uint32_t written);
    void cr1_written(std::uint32_t old_cr1, std::uint32_t written);
    void start_character(Time now);
    void start_frame(Time now, std::uint32_t bits);
    void drive(bool high) { port_.set_alternate_level(tx_pin_, high); }

    Scheduler& scheduler_;
    Reporter report_;
    Rcc& rcc_;
    GpioPort& port_;
    unsigned tx_pin_;
    // From their reset values in the reference (see reset()).
    std::uint32_t sr_ = 0;
    std::uint32_t brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    std::uint32_t tdr_ = 0;
    bool tdr_full_ = false;
    bool tc_read_ = false;  // SR read with TC set, not yet followed by a DR write
    bool stuck_ = false;
    // The character on the line: its bits from start to stop, LSB first.
    std::uint32_t frame_bits_ = 0;
    unsigned frame_length_ = 0;
    unsigned frame_position_ = 0;
    Time bit_time_ = 0;
    std::vector<std::uint8_t> written_;
};

}  // namespace sim
