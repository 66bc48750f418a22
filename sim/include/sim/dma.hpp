// DMA1: seven channels, each moving one item per request from its peripheral.
//
// Where it departs from the chip (each harmless for what runs here):
// - A request is served at the instant it is made, with no arbitration or
//   bus delay. On the chip each transfer lands a few AHB cycles after its
//   timer event. The three LED streams take the same path: a halfword read
//   from SRAM (WS2812_IO_High and WS2812_IO_Low in .data, the frame buffer
//   in .bss) and a halfword write to GPIOB ODR through the APB2 bridge, so
//   each lands late by about the same amount, and the widths the strips see
//   stay as the timer places them. A CPU access to SRAM or APB2 at the same
//   moment can hold one transfer back by a cycle or two (14 to 28 ns), well
//   inside the strips' 150 ns tolerance.
// - Requests made at one instant are served in the manual's priority order
//   (PL, then the lower channel number); the model does not let a transfer
//   in progress delay a later request.
// - A channel enabled again after a disable goes on from its current
//   addresses and remaining count; writing CNDTR, CPAR or CMAR while it is
//   disabled starts it afresh from the programmed addresses.
// - A write of CCR while the channel is enabled takes every bit: RM0008
//   refuses none then (later manuals of this DMA make the configuration
//   read-only while the channel runs). The item sizes and increments, and
//   for a channel enabled to move memory to one register its source and
//   target, stay those it was enabled with until it is enabled again.
// - Requests sharing a channel are one line: a request is held until the
//   channel serves it or the peripheral withdraws it (its DMA enable bit
//   cleared).
// - The half-transfer flag rises when the remaining count reaches half the
//   programmed count, rounded down.
// - The DMA1 clock gate stops register access, not requests already held
//   nor a memory-to-memory transfer under way.
// - Memory-to-memory mode (MEM2MEM) moves one item every
//   MEM2MEM_ITEM_CYCLES HCLK cycles from the moment the channel is enabled,
//   the highest-priority such channel first: an estimate (arbitration, the
//   address, a read and a write on the AHB), not a figure of the manual,
//   and blind to the CPU's traffic on the same bus. With CIRC, which the
//   manual forbids in this mode, it is a finding and stops at the end of
//   its count. Reserved item sizes are findings.
// - A transfer to or from an address where nothing answers sets the channel's
//   transfer-error flag and disables the channel, as the chip does; on the PC
//   that includes any memory outside the ranges registered with the bus. The
//   DMA is a master of the bus matrix, not of the core's private peripheral
//   bus (0xE0000000 up: the NVIC, SysTick, the SCB, the DWT): an address
//   there is a transfer error too.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "sim/bus.hpp"
#include "sim/device.hpp"
#include "sim/nvic.hpp"
#include "sim/rcc.hpp"
#include "sim/scheduler.hpp"
#include "sim/signal_observer.hpp"

namespace sim {

struct DmaRegisters;

class Dma : public Device, public EventSource {
public:
    static constexpr unsigned CHANNELS = 7;
    static constexpr unsigned MEM2MEM_ITEM_CYCLES = 5;
    // The interrupt line of each channel, as the board wires them.
    struct Wiring {
        std::array<int, CHANNELS> irqs;
    };

    Dma(const Scheduler& scheduler, Findings& findings, Bus& bus, Nvic& nvic, const Rcc& rcc, const Wiring& wiring);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset, unsigned size) override;
    // The next item of a memory-to-memory channel.
    void on_due(Time now) override;

    // A peripheral's request on a channel (1..7), held until served.
    void request(unsigned channel) { request_together(1U << (channel - 1U)); }
    // Requests made at one instant, a bit for each channel (bit 0: channel 1),
    // served in priority order.
    void request_together(std::uint32_t channels);
    // Serves requests made at one instant, as request_together would, if
    // each of them is a plain transfer: a channel that moves memory to a
    // stream port (Device::stream_port) with its clock running, has no
    // request held, and whose transfer sets no flag and meets no injected
    // error. False, and nothing served, where any of them is not: the
    // caller makes the requests then. Only inside a run begun with
    // start_plain_run(), during which nothing but the DMA's own requests
    // and register accesses may touch the board (no CPU runs).
    bool serve_plain(std::uint32_t channels) {
        if ((channels & (channels - 1U)) != 0U) {
            return serve_plain_together(channels);
        }
        Channel& c = channels_[__builtin_ctz(channels)];  // one channel: the common case, kept inline
        if (!take_plain(c)) {
            return false;
        }
        queue_store(c.port, load_item(c.source + c.memory_offset, c.memory_size));
        advance(c);
        return true;
    }
    // A period of a timer's steady stops: each stop's offset from the
    // period's start (rising from 0) and the channels it requests.
    struct PeriodRequests {
        static constexpr unsigned MAX_STOPS = 5;
        unsigned stops = 0;
        std::array<Time, MAX_STOPS> offset{};
        std::array<std::uint32_t, MAX_STOPS> channels{};
    };
    // Serves whole periods of those requests from `start`, as serve_plain
    // would serve each stop's in turn: at most `periods`, as many as every
    // request stays a plain transfer. Only where no stop requests more than
    // one channel and all of them go to one port; the port takes the stores
    // whole (StreamPort::store_periods). Returns how many periods it served:
    // 0, and nothing served, where it cannot. Inside a run begun with
    // start_plain_run() only.
    std::uint64_t serve_plain_periods(const PeriodRequests& requests, Time start, Time period,
                                      std::uint64_t periods);
    void start_plain_run();
    // The run ends: the stores its transfers made reach their ports. The
    // caller ends the run before anything else may look at a port.
    void end_plain_run() { flush_stores(); }
    // The peripheral drops a request it has not had served.
    void withdraw(unsigned channel) {
        if (observer_ != nullptr && channels_[channel - 1].requested) {
            observer_->dma_request(scheduler_.now(), channel, false);
        }
        channels_[channel - 1].requested = false;
    }
    // Told each edge of a peripheral's request line; null: none. A run of
    // plain transfers (serve_plain) is not told: its caller keeps it for
    // runs with no observer.
    void set_observer(SignalObserver* observer) { observer_ = observer; }

    // Fault injection: the transfer with this index (0 = the first after the
    // channel is next enabled) on the channel meets a bus error.
    void inject_bus_error(unsigned channel, std::uint32_t transfer_index);

    std::uint32_t ccr(unsigned channel) const { return channels_[channel - 1].ccr; }
    std::uint32_t cndtr(unsigned channel) const { return channels_[channel - 1].remaining; }

private:
    friend struct DmaRegisters;
    struct Channel {
        std::uint32_t ccr = 0;
        std::uint32_t cndtr = 0;  // as programmed; `remaining` is what CNDTR reads
        std::uint32_t remaining = 0;
        std::uint32_t cpar = 0;
        std::uint32_t cmar = 0;
        // CPAR and CMAR as the channel addresses its items, from when it is
        // enabled: without the low bits its item sizes ignore.
        std::uint32_t peripheral_address = 0;
        std::uint32_t memory_address = 0;
        std::uint32_t memory_offset = 0;
        std::uint32_t peripheral_offset = 0;
        std::uint32_t transfers = 0;
        std::uint32_t error_at = UINT32_MAX;
        bool error_armed = false;
        bool requested = false;  // a peripheral's request, not yet served
        // Memory to one register, resolved when the channel is enabled: the
        // whole run of source words and the target register, so a transfer
        // needs no look-up. Null where the general path must look each time.
        const std::uint8_t* source = nullptr;
        Bus::Decoded target;
        StreamPort* port = nullptr;  // the target as a stream port, where it is one
        // Plain transfers the channel can make from here, as plain_count()
        // found them; 0 where they are to be counted afresh. Whatever changes
        // the channel otherwise sets it to 0.
        std::uint32_t plain_left = 0;
        // Sizes and steps of the items, fixed while the channel runs.
        unsigned memory_size = 0;
        unsigned peripheral_size = 0;
        std::uint32_t memory_step = 0;
        std::uint32_t peripheral_step = 0;
        std::uint32_t half = 0;  // the count at which the half-transfer flag rises
    };

    // The registers' handlers; channel N's (0 for channel 1) each.
    void ifcr_written(std::uint32_t unused, std::uint32_t cleared);
    template <std::size_t N>
    void ccr_written(std::uint32_t old_ccr, std::uint32_t written);
    template <std::size_t N>
    void count_written(std::uint32_t old_count, std::uint32_t written);
    template <std::size_t N>
    void address_written(std::uint32_t old_address, std::uint32_t written);
    template <std::size_t N>
    bool enabled() const;
    void ccr_changed(unsigned channel, std::uint32_t old_ccr);
    // Serves the channel's held request if it can: true if it moved an item.
    bool serve(unsigned channel);
    void resolve(Channel& c);
    bool transfer_resolved(Channel& c, std::uint32_t& value);
    std::uint32_t plain_count(const Channel& c) const;
    // Whether the channel's next transfer is plain, counting it off if it is.
    bool take_plain(Channel& c) {
        if (c.plain_left == 0 && (c.plain_left = plain_count(c)) == 0) {
            return false;
        }
        --c.plain_left;
        return true;
    }
    bool serve_plain_together(std::uint32_t channels);
    // A plain transfer's store, held until the run ends, the batch fills or
    // a store goes to another port: a stream's ports then take them in
    // batches, in the order they were made.
    void queue_store(StreamPort* port, std::uint32_t value) {
        if (port != batch_port_ || batch_count_ == batch_.size()) [[unlikely]] {
            flush_stores();
            batch_port_ = port;
        }
        batch_[batch_count_++] = {scheduler_.now(), value};
    }
    void flush_stores() {
        if (batch_count_ != 0U) {
            batch_port_->store_run(std::span(batch_.data(), batch_count_));
            batch_count_ = 0;
        }
    }
    static std::uint32_t load_item(const std::uint8_t* from, unsigned size) {
        return StreamPort::load_item(from, size);
    }
    // The offsets move before the count: the other order has the compiler
    // load the pair of offsets across the count's fresh store, which stalls
    // every transfer of a show.
    static void advance(Channel& c) {
        c.memory_offset += c.memory_step;
        c.peripheral_offset += c.peripheral_step;
        ++c.transfers;
        --c.remaining;
    }
    bool transfer_through_bus(Channel& c, std::uint32_t& value);
    void set_flags(unsigned channel, std::uint32_t flags);
    void update_line(unsigned channel);
    void transfer_error(unsigned channel);
    // The enabled memory-to-memory channel with items left that goes first, or 0.
    unsigned next_memory_to_memory() const;
    void schedule_memory_to_memory(Time now);

    const Scheduler& scheduler_;
    Reporter report_;
    Bus& bus_;
    Nvic& nvic_;
    const Rcc& rcc_;
    Wiring wiring_;
    std::array<Channel, CHANNELS> channels_{};
    std::uint32_t isr_ = 0;
    SignalObserver* observer_ = nullptr;
    StreamPort* batch_port_ = nullptr;
    std::array<StreamPort::TimedStore, 512> batch_;  // a frame's row of bits fits several times
    std::size_t batch_count_ = 0;
};

}  // namespace sim
