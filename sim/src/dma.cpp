#include "sim/dma.hpp"

namespace sim {

namespace {

constexpr std::uint32_t CCR_EN = 1U << 0;
constexpr std::uint32_t CCR_TCIE = 1U << 1;
constexpr std::uint32_t CCR_HTIE = 1U << 2;
constexpr std::uint32_t CCR_TEIE = 1U << 3;
constexpr std::uint32_t CCR_DIR = 1U << 4;
constexpr std::uint32_t CCR_CIRC = 1U << 5;
constexpr std::uint32_t CCR_PINC = 1U << 6;
constexpr std::uint32_t CCR_MINC = 1U << 7;
constexpr std::uint32_t CCR_WRITABLE = 0x7FFFU;
constexpr std::uint32_t FLAG_GIF = 1U << 0;
constexpr std::uint32_t FLAG_TCIF = 1U << 1;
constexpr std::uint32_t FLAG_HTIF = 1U << 2;
constexpr std::uint32_t FLAG_TEIF = 1U << 3;
constexpr std::uint32_t CHANNEL_STRIDE = 20;

unsigned item_size(std::uint32_t field) { return 1U << (field & 3U); }

}  // namespace

std::uint32_t Dma::read(std::uint32_t offset, unsigned size) {
    static_cast<void>(size);
    const std::uint32_t word = offset & ~3U;
    if (word == 0x00) {
        return isr_;
    }
    if (word < 0x08 || word >= 0x08 + CHANNELS * CHANNEL_STRIDE) {
        return 0;  // IFCR is write-only
    }
    const Channel& c = channels_[(word - 0x08) / CHANNEL_STRIDE];
    switch ((word - 0x08) % CHANNEL_STRIDE) {
    case 0x0: return c.ccr;
    case 0x4: return c.remaining;
    case 0x8: return c.cpar;
    case 0xC: return c.cmar;
    default: return 0;
    }
}

void Dma::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word = offset & ~3U;
    if (word == 0x04) {  // IFCR: each written 1 clears a flag; CGIF clears all four
        const std::uint32_t clear = merge_narrow_write(0, offset, size, value);
        for (unsigned ch = 1; ch <= CHANNELS; ++ch) {
            const unsigned shift = 4U * (ch - 1U);
            const std::uint32_t bits = (clear >> shift) & 0xFU;
            const std::uint32_t cleared = (bits & FLAG_GIF) != 0U ? 0xFU : bits;
            isr_ &= ~(cleared << shift);
            if (((isr_ >> shift) & (FLAG_TCIF | FLAG_HTIF | FLAG_TEIF)) == 0U) {
                isr_ &= ~(FLAG_GIF << shift);
            }
            update_line(ch);
        }
        return;
    }
    if (word < 0x08 || word >= 0x08 + CHANNELS * CHANNEL_STRIDE) {
        return;  // ISR is read-only
    }
    const unsigned ch = (word - 0x08) / CHANNEL_STRIDE + 1U;
    Channel& c = channels_[ch - 1];
    const bool enabled = (c.ccr & CCR_EN) != 0U;
    switch ((word - 0x08) % CHANNEL_STRIDE) {
    case 0x0: {
        c.ccr = merge_narrow_write(c.ccr, offset, size, value) & CCR_WRITABLE;
        if (!enabled && (c.ccr & CCR_EN) != 0U) {
            // Enabling starts from the programmed addresses and count.
            c.memory_offset = c.peripheral_offset = 0;
            c.transfers = 0;
            c.remaining = c.cndtr;
            c.error_armed = c.error_at != UINT32_MAX;
        }
        update_line(ch);
        break;
    }
    // Address and count registers cannot be written while the channel runs.
    case 0x4:
        if (!enabled) {
            c.cndtr = c.remaining = value & 0xFFFFU;
        }
        break;
    case 0x8:
        if (!enabled) {
            c.cpar = value;
        }
        break;
    case 0xC:
        if (!enabled) {
            c.cmar = value;
        }
        break;
    default: break;
    }
}

void Dma::inject_bus_error(unsigned channel, std::uint32_t transfer_index) {
    channels_[channel - 1].error_at = transfer_index;
}

void Dma::request(unsigned channel) {
    Channel& c = channels_[channel - 1];
    if ((c.ccr & CCR_EN) == 0U || c.remaining == 0U) {
        return;
    }
    const bool to_peripheral = (c.ccr & CCR_DIR) != 0U;
    const unsigned peripheral_size = item_size(c.ccr >> 8);
    const unsigned memory_size = item_size(c.ccr >> 10);
    const std::uint32_t memory_address = c.cmar + c.memory_offset;
    const std::uint32_t peripheral_address = c.cpar + c.peripheral_offset;
    const std::uint32_t source = to_peripheral ? memory_address : peripheral_address;
    const std::uint32_t target = to_peripheral ? peripheral_address : memory_address;
    const unsigned source_size = to_peripheral ? memory_size : peripheral_size;
    const unsigned target_size = to_peripheral ? peripheral_size : memory_size;

    std::uint32_t value = 0;
    const bool injected = c.error_armed && c.transfers == c.error_at;
    if (injected || !bus_.read(source, source_size, value) || !bus_.write(target, target_size, value)) {
        if (injected) {
            c.error_armed = false;
            c.error_at = UINT32_MAX;  // one error, on the next run of the channel only
        }
        transfer_error(channel);
        return;
    }
    ++c.transfers;
    if ((c.ccr & CCR_MINC) != 0U) {
        c.memory_offset += memory_size;
    }
    if ((c.ccr & CCR_PINC) != 0U) {
        c.peripheral_offset += peripheral_size;
    }
    --c.remaining;
    if (c.remaining == c.cndtr / 2U) {
        set_flags(channel, FLAG_HTIF);
    }
    if (c.remaining == 0U) {
        if ((c.ccr & CCR_CIRC) != 0U) {
            c.remaining = c.cndtr;
            c.memory_offset = c.peripheral_offset = 0;
        }
        set_flags(channel, FLAG_TCIF);
    }
}

void Dma::transfer_error(unsigned channel) {
    channels_[channel - 1].ccr &= ~CCR_EN;  // the chip stops a channel on a bus error
    set_flags(channel, FLAG_TEIF);
}

void Dma::set_flags(unsigned channel, std::uint32_t flags) {
    isr_ |= (flags | FLAG_GIF) << (4U * (channel - 1U));
    update_line(channel);
}

void Dma::update_line(unsigned channel) {
    const std::uint32_t flags = (isr_ >> (4U * (channel - 1U))) & 0xFU;
    const std::uint32_t ccr = channels_[channel - 1].ccr;
    const bool asserted = ((flags & FLAG_TCIF) != 0U && (ccr & CCR_TCIE) != 0U) ||
                          ((flags & FLAG_HTIF) != 0U && (ccr & CCR_HTIE) != 0U) ||
                          ((flags & FLAG_TEIF) != 0U && (ccr & CCR_TEIE) != 0U);
    nvic_.set_line(FIRST_IRQ + static_cast<int>(channel) - 1, asserted);
}

}  // namespace sim
