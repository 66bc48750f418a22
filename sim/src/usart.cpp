#include "sim/usart.hpp"

#include "sim/chip_registers.hpp"

namespace sim {

namespace {

namespace usart = chip::USART2;
constexpr std::uint32_t ENABLED = usart::CR1::UE.mask | usart::CR1::TE.mask;

// Stop bits in whole bit times: 1, 0.5 (taken as 1), 2, 1.5 (taken as 2).
constexpr unsigned stop_bits(std::uint32_t cr2) {
    const std::uint32_t stop = usart::CR2::STOP.get(cr2);
    return stop == 2U || stop == 3U ? 2U : 1U;
}

// Bits that select what this model does not implement. The receiver's own
// bits are not among them: nothing drives RX on this board.
constexpr std::uint32_t unmodelled_bits(std::uint32_t word) {
    switch (word) {
    case usart::CR1::OFFSET: return usart::CR1::SBK.mask | usart::CR1::TCIE.mask | usart::CR1::TXEIE.mask;
    case usart::CR2::OFFSET: return usart::CR2::CLKEN.mask | usart::CR2::LINEN.mask;
    case usart::CR3::OFFSET:
        return usart::CR3::IREN.mask | usart::CR3::HDSEL.mask | usart::CR3::SCEN.mask | usart::CR3::DMAR.mask |
               usart::CR3::DMAT.mask | usart::CR3::RTSE.mask | usart::CR3::CTSE.mask | usart::CR3::CTSIE.mask;
    default: return 0;
    }
}

}  // namespace

std::uint32_t Usart::register_at(std::uint32_t offset) const {
    switch (offset & ~3U) {
    case usart::SR::OFFSET: return sr_;
    case usart::DR::OFFSET: return tdr_;
    case usart::BRR::OFFSET: return brr_;
    case usart::CR1::OFFSET: return cr1_;
    case usart::CR2::OFFSET: return cr2_;
    case usart::CR3::OFFSET: return cr3_;
    case usart::GTPR::OFFSET: return gtpr_;
    default: return 0;
    }
}

std::uint32_t Usart::peek(std::uint32_t offset, unsigned size) {
    return narrow_read(register_at(offset), offset, size);
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned size) {
    if (usart::BLOCK.at(offset & ~3U) == nullptr) {
        report_.no_register("USART2", offset & ~3U, false);
    }
    if ((offset & ~3U) == usart::SR::OFFSET) {
        // The first half of the sequence that clears TC; a TC set after this
        // read is kept.
        tc_read_ = (sr_ & usart::SR::TC.mask) != 0U;
    }
    return peek(offset, size);
}

// USART2 is on APB1: "the peripheral registers can be accessed by half-words
// or words"; a byte reaches the register repeated in both its bytes. Its
// registers are 16 bits wide.
void Usart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word = offset & ~3U;
    const ApbLanding landing = report_.apb_write_to(usart::BLOCK, "USART2", offset, size, value, 16);
    const chip::Register* reg = landing.reg;
    if (reg == nullptr) {
        return;
    }
    const std::uint32_t v = landing.word;
    report_.unmodelled("USART2", *reg, v, unmodelled_bits(word));
    switch (word) {
    case usart::SR::OFFSET: sr_ &= v | ~usart::SR::WRITABLE; break;  // TC, LBD, CTS and RXNE clear on 0
    case usart::DR::OFFSET: {
        // "TC ... is cleared by a software sequence (a read from the
        // USART_SR register followed by a write to the USART_DR register)".
        if (tc_read_) {
            sr_ &= ~usart::SR::TC.mask;
            tc_read_ = false;
        }
        if ((cr1_ & ENABLED) != ENABLED) {
            break;
        }
        tdr_ = v & usart::DR::DR.mask;
        written_.push_back(static_cast<std::uint8_t>(tdr_));
        sr_ &= ~usart::SR::TXE.mask;
        tdr_full_ = true;
        if (!stuck_ && frame_length_ == 0) {
            start_character(scheduler_.now());
        }
        break;
    }
    case usart::BRR::OFFSET: brr_ = v & usart::BRR::WRITABLE; break;
    case usart::CR1::OFFSET: {
        const bool was_enabled = (cr1_ & ENABLED) == ENABLED;
        cr1_ = v & usart::CR1::WRITABLE;
        // "Setting the TE bit drives the USART to send an idle frame as first
        // transmission": a frame of 1s, stop bits included.
        if (!was_enabled && (cr1_ & ENABLED) == ENABLED && !stuck_ && frame_length_ == 0) {
            start_frame(scheduler_.now(), ~0U);
        }
        break;
    }
    case usart::CR2::OFFSET: cr2_ = v & usart::CR2::WRITABLE; break;
    case usart::CR3::OFFSET: cr3_ = v & usart::CR3::WRITABLE; break;
    default: gtpr_ = v; break;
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
