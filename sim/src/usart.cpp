#include "sim/usart.hpp"

namespace sim {

namespace {

constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18;
constexpr std::uint32_t SR_TC = 1U << 6;
constexpr std::uint32_t SR_TXE = 1U << 7;
constexpr std::uint32_t CR1_TE = 1U << 3;
constexpr std::uint32_t CR1_PS = 1U << 9;
constexpr std::uint32_t CR1_PCE = 1U << 10;
constexpr std::uint32_t CR1_M = 1U << 12;
constexpr std::uint32_t CR1_UE = 1U << 13;

// Stop bits in whole bit times: 1, 0.5 (taken as 1), 2, 1.5 (taken as 2).
constexpr unsigned stop_bits(std::uint32_t cr2) {
    const std::uint32_t stop = (cr2 >> 12) & 3U;
    return stop == 2U || stop == 3U ? 2U : 1U;
}

}  // namespace

std::uint32_t Usart::register_at(std::uint32_t offset) const {
    switch (offset & ~3U) {
    case SR: return sr_;
    case DR: return tdr_;
    case BRR: return brr_;
    case CR1: return cr1_;
    case CR2: return cr2_;
    case CR3: return cr3_;
    case GTPR: return gtpr_;
    default: return 0;
    }
}

std::uint32_t Usart::peek(std::uint32_t offset, unsigned size) {
    return narrow_read(register_at(offset), offset, size);
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned size) {
    if ((offset & ~3U) > GTPR) {
        report("USART2 offset " + hex(offset & ~3U) + ": read where no register is");
    }
    return peek(offset, size);
}

// USART2 is on APB1: "the peripheral registers can be accessed by half-words
// or words"; a byte reaches the register repeated in both its bytes.
void Usart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word = offset & ~3U;
    if (word > GTPR) {
        report("USART2 offset " + hex(word) + ": written where no register is");
        return;
    }
    static constexpr const char* NAMES[] = {"SR", "DR", "BRR", "CR1", "CR2", "CR3", "GTPR"};
    const ApbWrite access = apb_write(offset, size, value, 16);
    if (!access.as_addressed) {
        report(widened_write(std::string("USART2.") + NAMES[word / 4U], offset, size));
    }
    const std::uint32_t v = access.word & 0xFFFFU;
    report_unmodelled(word, v);
    switch (word) {
    case SR: sr_ &= v | ~(SR_TC | 0x0360U); break;  // TC, LBD, CTS and RXNE clear on 0
    case DR: {
        if ((cr1_ & (CR1_UE | CR1_TE)) != (CR1_UE | CR1_TE)) {
            break;
        }
        tdr_ = v & 0x1FFU;
        written_.push_back(static_cast<std::uint8_t>(tdr_));
        sr_ &= ~(SR_TXE | SR_TC);
        tdr_full_ = true;
        if (!stuck_ && frame_length_ == 0) {
            start_character(scheduler_.now());
        }
        break;
    }
    case BRR: brr_ = v; break;
    case CR1: cr1_ = v & 0x3FFFU; break;
    case CR2: cr2_ = v & 0x7F7FU; break;
    case CR3: cr3_ = v & 0x07FFU; break;
    default: gtpr_ = v; break;
    }
}

// Bits that select what this model does not implement. The receiver's own
// bits are not among them: nothing drives RX on this board.
void Usart::report_unmodelled(std::uint32_t word, std::uint32_t v) const {
    struct Field {
        std::uint32_t word;
        std::uint32_t bit;
        const char* name;
    };
    static constexpr Field FIELDS[] = {
        {CR1, 1U << 0, "CR1.SBK"},    {CR1, 1U << 6, "CR1.TCIE"},   {CR1, 1U << 7, "CR1.TXEIE"},
        {CR2, 1U << 11, "CR2.CLKEN"}, {CR2, 1U << 14, "CR2.LINEN"}, {CR3, 1U << 1, "CR3.IREN"},
        {CR3, 1U << 3, "CR3.HDSEL"},  {CR3, 1U << 5, "CR3.SCEN"},   {CR3, 1U << 6, "CR3.DMAR"},
        {CR3, 1U << 7, "CR3.DMAT"},   {CR3, 1U << 8, "CR3.RTSE"},   {CR3, 1U << 9, "CR3.CTSE"},
        {CR3, 1U << 10, "CR3.CTSIE"},
    };
    for (const Field& f : FIELDS) {
        if (f.word == word && (v & f.bit) != 0U) {
            report(std::string("USART2.") + f.name + ": set, but it is not modelled");
        }
    }
}

void Usart::start_character(Time now) {
    const bool nine_bits = (cr1_ & CR1_M) != 0U;
    const unsigned data_bits = nine_bits ? 9U : 8U;
    std::uint32_t data = tdr_ & ((1U << data_bits) - 1U);
    if ((cr1_ & CR1_PCE) != 0U) {
        // The parity bit takes the place of the most significant data bit.
        const unsigned payload = data_bits - 1U;
        data &= (1U << payload) - 1U;
        const bool odd = (cr1_ & CR1_PS) != 0U;
        const bool parity = (static_cast<unsigned>(__builtin_popcount(data)) & 1U) != (odd ? 1U : 0U);
        data |= (parity ? 1U : 0U) << payload;
    }
    const unsigned stops = stop_bits(cr2_);
    frame_bits_ = (data << 1) | (((1U << stops) - 1U) << (data_bits + 1U));  // start bit 0, stop bits 1
    frame_length_ = 1U + data_bits + stops;
    frame_position_ = 0;
    // BRR holds the baud divider in sixteenths of 16 clocks: one bit is BRR clocks.
    bit_time_ = units_per_cycle(rcc_.pclk1_hz()) * (brr_ == 0 ? 1U : brr_);
    tdr_full_ = false;
    sr_ |= SR_TXE;  // the byte moved to the shift register
    drive(false);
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
        sr_ |= SR_TC;
    }
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned size) {
    static_cast<void>(size);
    const std::uint32_t index = (offset & ~3U) / 4U;
    return index < 9 ? registers_[index] : 0U;
}

void Spi::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t index = (offset & ~3U) / 4U;
    if (index == 2 || index == 5 || index == 6 || index >= 9) {
        return;  // SR and the CRC results are read-only
    }
    registers_[index] = merge_narrow_write(registers_[index], offset, size, value) & 0xFFFFU;
}

}  // namespace sim
