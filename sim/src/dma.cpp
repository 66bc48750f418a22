#include "sim/dma.hpp"

#include <cstring>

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
            resolve(c);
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

void Dma::resolve(Channel& c) {
    c.memory_size = item_size(c.ccr >> 10);
    c.peripheral_size = item_size(c.ccr >> 8);
    c.memory_step = (c.ccr & CCR_MINC) != 0U ? c.memory_size : 0U;
    c.peripheral_step = (c.ccr & CCR_PINC) != 0U ? c.peripheral_size : 0U;
    c.half = c.cndtr / 2U;
    c.source = nullptr;
    c.target = {};
    const bool memory_to_one_register = (c.ccr & CCR_DIR) != 0U && (c.ccr & CCR_PINC) == 0U;
    if (!memory_to_one_register || c.cndtr == 0) {
        return;
    }
    const std::uint32_t span = (c.ccr & CCR_MINC) != 0U ? c.cndtr * item_size(c.ccr >> 10) : item_size(c.ccr >> 10);
    c.target = bus_.decode(c.cpar);
    if (c.target.device != nullptr) {
        c.source = static_cast<const std::uint8_t*>(bus_.memory_at(c.cmar, span));
    }
}

// The same transfer as through the bus, with the look-ups done at enable.
bool Dma::transfer_resolved(Channel& c, std::uint32_t& value) {
    const std::uint8_t* from = c.source + c.memory_offset;
    if (c.memory_size == 2) {
        std::uint16_t half = 0;
        std::memcpy(&half, from, 2);
        value = half;
    } else if (c.memory_size == 1) {
        value = *from;
    } else {
        std::memcpy(&value, from, 4);
    }
    if (c.target.gate->running()) {
        c.target.device->write(c.target.offset, c.peripheral_size, value);
    }
    return true;
}

void Dma::inject_bus_error(unsigned channel, std::uint32_t transfer_index) {
    channels_[channel - 1].error_at = transfer_index;
}

void Dma::request(unsigned channel) {
    Channel& c = channels_[channel - 1];
    if ((c.ccr & CCR_EN) == 0U || c.remaining == 0U) {
        return;
    }
    const bool injected = c.error_armed && c.transfers == c.error_at;
    std::uint32_t value = 0;
    const bool moved = !injected && (c.source != nullptr ? transfer_resolved(c, value) : transfer_through_bus(c, value));
    if (!moved) {
        if (injected) {
            c.error_armed = false;
            c.error_at = UINT32_MAX;  // one error, on the next run of the channel only
        }
        transfer_error(channel);
        return;
    }
    ++c.transfers;
    c.memory_offset += c.memory_step;
    c.peripheral_offset += c.peripheral_step;
    --c.remaining;
    if (c.remaining == c.half) {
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

bool Dma::transfer_through_bus(Channel& c, std::uint32_t& value) {
    const bool to_peripheral = (c.ccr & CCR_DIR) != 0U;
    const unsigned peripheral_size = item_size(c.ccr >> 8);
    const unsigned memory_size = item_size(c.ccr >> 10);
    const std::uint32_t memory_address = c.cmar + c.memory_offset;
    const std::uint32_t peripheral_address = c.cpar + c.peripheral_offset;
    if (to_peripheral) {
        return bus_.read(memory_address, memory_size, value) && bus_.write(peripheral_address, peripheral_size, value);
    }
    return bus_.read(peripheral_address, peripheral_size, value) && bus_.write(memory_address, memory_size, value);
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
    nvic_.set_line(wiring_.irqs[channel - 1], asserted);
}

}  // namespace sim
