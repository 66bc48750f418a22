#include "sim/usart.hpp"

#include "sim/chip_registers.hpp"
#include "sim/register_map.hpp"

namespace sim {

namespace {

namespace usart = chip::USART2;
constexpr std::uint32_t ENABLED = usart::CR1::UE.mask | usart::CR1::TE.mask;

// Stop bits in whole bit times: 1, 0.5 (taken as 1), 2, 1.5 (taken as 2).
constexpr unsigned stop_bits(std::uint32_t cr2) {
    const std::uint32_t stop = usart::CR2::STOP.get(cr2);
    return stop == 2U || stop == 3U ? 2U : 1U;
}

constexpr RegisterDecl<Usart> reg(std::uint32_t offset) { return {usart::BLOCK, offset}; }

}  // namespace

// USART2 is on APB1: "the peripheral registers can be accessed by half-words
// or words"; a byte reaches the register repeated in both its bytes. Its
// registers are 16 bits wide. The receiver's own bits are not among the
// unimplemented: nothing drives RX on this board.
struct UsartRegisters {
    static constexpr RegisterMap MAP{
        usart::BLOCK,
        {
            // TC, LBD, CTS and RXNE clear on 0.
            reg(usart::SR::OFFSET).in<&Usart::sr_>().on_read(&Usart::sr_read),
            reg(usart::DR::OFFSET).reads(&Usart::transmit_data).then(&Usart::dr_written),
            reg(usart::BRR::OFFSET).in<&Usart::brr_>(),
            reg(usart::CR1::OFFSET)
                .in<&Usart::cr1_>()
                .then(&Usart::cr1_written)
                .unimplemented(usart::CR1::SBK, usart::CR1::TCIE, usart::CR1::TXEIE),
            reg(usart::CR2::OFFSET).in<&Usart::cr2_>().unimplemented(usart::CR2::CLKEN, usart::CR2::LINEN),
            reg(usart::CR3::OFFSET)
                .in<&Usart::cr3_>()
                .unimplemented(usart::CR3::IREN, usart::CR3::HDSEL, usart::CR3::SCEN, usart::CR3::DMAR,
                               usart::CR3::DMAT, usart::CR3::RTSE, usart::CR3::CTSE, usart::CR3::CTSIE),
            reg(usart::GTPR::OFFSET).in<&Usart::gtpr_>(),
        },
        16,
    };
};

void Usart::reset() { UsartRegisters::MAP.reset(*this); }

std::uint32_t Usart::peek(std::uint32_t offset, unsigned size) { return UsartRegisters::MAP.peek(*this, offset, size); }

std::uint32_t Usart::read(std::uint32_t offset, unsigned size) {
    return UsartRegisters::MAP.read(*this, report_, "USART2", offset, size);
}

void Usart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    UsartRegisters::MAP.write(*this, report_, "USART2", offset, size, value);
}

// The first half of the sequence that clears TC; a TC set after this read
// is kept.
void Usart::sr_read() { tc_read_ = (sr_ & usart::SR::TC.mask) != 0U; }

void Usart::dr_written(std::uint32_t /*unused*/, std::uint32_t v) {
    // "TC ... is cleared by a software sequence (a read from the USART_SR
    // register followed by a write to the USART_DR register)".
    if (tc_read_) {
        sr_ &= ~usart::SR::TC.mask;
        tc_read_ = false;
    }
    if ((cr1_ & ENABLED) != ENABLED) {
        return;
    }
    tdr_ = v & usart::DR::DR.mask;
    written_.push_back(static_cast<std::uint8_t>(tdr_));
    sr_ &= ~usart::SR::TXE.mask;
    tdr_full_ = true;
    if (!stuck_ && frame_length_ == 0) {
        start_character(scheduler_.now());
    }
}

void Usart::cr1_written(std::uint32_t old_cr1, std::uint32_t /*written*/) {
    // "Setting the TE bit drives the USART to send an idle frame as first
    // transmission": a frame of 1s, stop bits included.
    if ((old_cr1 & ENABLED) != ENABLED && (cr1_ & ENABLED) == ENABLED && !stuck_ && frame_length_ == 0) {
        start_frame(scheduler_.now(), ~0U);
    }
}

void Usart::start_character(Time now) {
    const bool nine_bits = (cr1_ & usart::CR1::M.mask) != 0U;
    const unsigned data_bits = nine_bits ? 9U : 8U;
    std::uint32_t data = tdr_ & ((1U << data_bits) - 1U);
    if ((cr1_ & usart::CR1::PCE.mask) != 0U) {
        // The parity bit takes the place of the most significant data bit.
        const unsigned payload = data_bits - 1U;
        data &= (1U << payload) - 1U;
        const bool odd = (cr1_ & usart::CR1::PS.mask) != 0U;
        const bool parity = (static_cast<unsigned>(__builtin_popcount(data)) & 1U) != (odd ? 1U : 0U);
        data |= (parity ? 1U : 0U) << payload;
    }
    tdr_full_ = false;
    sr_ |= usart::SR::TXE.mask;  // the byte moved to the shift register
    start_frame(now, data << 1);  // start bit 0
}

// A frame from its first bit: the start bit and data in `bits`, LSB first;
// the stop bits are added here.
void Usart::start_frame(Time now, std::uint32_t bits) {
    const unsigned data_bits = (cr1_ & usart::CR1::M.mask) != 0U ? 9U : 8U;
    const unsigned stops = stop_bits(cr2_);
    frame_length_ = 1U + data_bits + stops;
    frame_bits_ = bits | (((1U << stops) - 1U) << (data_bits + 1U));  // stop bits 1
    frame_position_ = 0;
    // BRR holds the baud divider in sixteenths of 16 clocks: one bit is BRR clocks.
    bit_time_ = units_per_cycle(rcc_.pclk1_hz()) * (brr_ == 0 ? 1U : brr_);
    drive((frame_bits_ & 1U) != 0U);
    due = now + bit_time_;
}

void Usart::on_due(Time now) {
    ++frame_position_;
    if (frame_position_ < frame_length_) {
        drive(((frame_bits_ >> frame_position_) & 1U) != 0U);
        due = now + bit_time_;
        return;
    }
    frame_length_ = 0;
    if (tdr_full_) {
        start_character(now);
    } else {
        sr_ |= usart::SR::TC.mask;
    }
}

}  // namespace sim
