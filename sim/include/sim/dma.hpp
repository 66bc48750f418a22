// DMA1: seven channels, each moving one item per request from its peripheral.
//
// Where it departs from the chip:
// - A request is served at the instant it is made: no arbitration delay and
//   no bus contention, so the three streams of a bit period land exactly on
//   their timer events (on the chip each lands a few cycles later, by the
//   same amount, so the widths the strips see are the same).
// - Memory-to-memory mode is not modelled, and only TIM2's requests are wired.
// - A transfer to or from an address where nothing answers sets the channel's
//   transfer-error flag and disables the channel, as the chip does; on the PC
//   that includes any memory outside the ranges registered with the bus.
#pragma once

#include <array>
#include <cstdint>

#include "sim/bus.hpp"
#include "sim/device.hpp"
#include "sim/nvic.hpp"

namespace sim {

class Dma : public Device {
public:
    static constexpr unsigned CHANNELS = 7;
    // The interrupt line of each channel, as the board wires them.
    struct Wiring {
        std::array<int, CHANNELS> irqs;
    };

    Dma(Bus& bus, Nvic& nvic, const Wiring& wiring) : bus_(bus), nvic_(nvic), wiring_(wiring) {}

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

    // A peripheral's request on a channel (1..7).
    void request(unsigned channel);

    // Fault injection: the transfer with this index (0 = the first after the
    // channel is next enabled) on the channel meets a bus error.
    void inject_bus_error(unsigned channel, std::uint32_t transfer_index);

    std::uint32_t ccr(unsigned channel) const { return channels_[channel - 1].ccr; }
    std::uint32_t cndtr(unsigned channel) const { return channels_[channel - 1].remaining; }
    std::uint32_t isr() const { return isr_; }

private:
    struct Channel {
        std::uint32_t ccr = 0;
        std::uint32_t cndtr = 0;  // as programmed; `remaining` is what CNDTR reads while running
        std::uint32_t remaining = 0;
        std::uint32_t cpar = 0;
        std::uint32_t cmar = 0;
        std::uint32_t memory_offset = 0;
        std::uint32_t peripheral_offset = 0;
        std::uint32_t transfers = 0;
        std::uint32_t error_at = UINT32_MAX;
        bool error_armed = false;
        // Memory to one register, resolved when the channel is enabled: the
        // whole run of source words and the target register, so a transfer
        // needs no look-up. Null where the general path must look each time.
        const std::uint8_t* source = nullptr;
        Bus::Decoded target;
        // Sizes and steps of the items, fixed while the channel runs.
        unsigned memory_size = 0;
        unsigned peripheral_size = 0;
        std::uint32_t memory_step = 0;
        std::uint32_t peripheral_step = 0;
        std::uint32_t half = 0;  // the count at which the half-transfer flag rises
    };

    void resolve(Channel& c);
    bool transfer_resolved(Channel& c, std::uint32_t& value);
    bool transfer_through_bus(Channel& c, std::uint32_t& value);
    void set_flags(unsigned channel, std::uint32_t flags);
    void update_line(unsigned channel);
    void transfer_error(unsigned channel);

    Bus& bus_;
    Nvic& nvic_;
    Wiring wiring_;
    std::array<Channel, CHANNELS> channels_{};
    std::uint32_t isr_ = 0;
};

}  // namespace sim
