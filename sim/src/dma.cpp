#include "sim/dma.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/memory_map.hpp"
#include "sim/chip_registers.hpp"
#include "sim/register_map.hpp"

namespace sim {

namespace {

namespace dma1 = chip::DMA1;
// Channel n's registers lie one stride after channel n - 1's, in the order
// CCR, CNDTR, CPAR, CMAR; their flags a group of bits further in ISR and IFCR.
constexpr std::uint32_t FIRST_CHANNEL = dma1::CCR1::OFFSET;
constexpr std::uint32_t CHANNEL_STRIDE = dma1::CCR2::OFFSET - dma1::CCR1::OFFSET;
constexpr std::uint32_t CCR = 0;
constexpr std::uint32_t CNDTR = dma1::CNDTR1::OFFSET - FIRST_CHANNEL;
constexpr std::uint32_t CPAR = dma1::CPAR1::OFFSET - FIRST_CHANNEL;
constexpr std::uint32_t CMAR = dma1::CMAR1::OFFSET - FIRST_CHANNEL;
constexpr std::uint32_t CHANNEL_REGISTERS[] = {CCR, CNDTR, CPAR, CMAR};
constexpr unsigned FLAGS_PER_CHANNEL = dma1::ISR::GIF2.lsb - dma1::ISR::GIF1.lsb;
static_assert(dma1::CCR7::OFFSET == FIRST_CHANNEL + 6 * CHANNEL_STRIDE && CNDTR == 4 && CPAR == 8 && CMAR == 12);
static_assert(dma1::IFCR::CGIF2.lsb - dma1::IFCR::CGIF1.lsb == FLAGS_PER_CHANNEL);

// Whether every channel's registers are channel 1's, one stride further on
// for each channel: the same reset, access and fields. The declaration
// states the layout once, as the manual does.
constexpr bool same_register(const chip::Register& a, const chip::Register& b) {
    if (a.reset != b.reset || a.access != b.access || a.defined != b.defined || a.writable != b.writable ||
        a.field_count != b.field_count) {
        return false;
    }
    for (std::size_t i = 0; i < a.field_count; ++i) {
        const chip::Field& f = a.fields[i];
        const chip::Field& g = b.fields[i];
        if (f.mask != g.mask || f.access != g.access || !register_map_detail::same_text(f.name, g.name)) {
            return false;
        }
    }
    return true;
}
// The reference's register at `offset`; none there does not compile.
constexpr const chip::Register& reference_at(std::uint32_t offset) {
    for (std::size_t i = 0; i < dma1::BLOCK.count; ++i) {
        if (dma1::BLOCK.registers[i].offset == offset) {
            return dma1::BLOCK.registers[i];
        }
    }
    throw "no register of DMA1 at this offset";
}
constexpr bool channels_share_one_layout() {
    for (unsigned ch = 1; ch < Dma::CHANNELS; ++ch) {
        for (const std::uint32_t reg : CHANNEL_REGISTERS) {
            const chip::Register& own = reference_at(FIRST_CHANNEL + ch * CHANNEL_STRIDE + reg);
            if (!same_register(own, reference_at(FIRST_CHANNEL + reg))) {
                return false;
            }
        }
    }
    return dma1::BLOCK.count == 2 + Dma::CHANNELS * std::size(CHANNEL_REGISTERS);
}
static_assert(channels_share_one_layout(), "DMA1's channels are not all channel 1's layout in the reference");

// One channel's flags in its group, as channel 1 has them; IFCR's clear
// bits sit where the flags do.
constexpr std::uint32_t FLAG_GIF = dma1::ISR::GIF1.mask;
constexpr std::uint32_t FLAG_TCIF = dma1::ISR::TCIF1.mask;
constexpr std::uint32_t FLAG_HTIF = dma1::ISR::HTIF1.mask;
constexpr std::uint32_t FLAG_TEIF = dma1::ISR::TEIF1.mask;
constexpr std::uint32_t CHANNEL_FLAGS = FLAG_GIF | FLAG_TCIF | FLAG_HTIF | FLAG_TEIF;
static_assert(dma1::IFCR::CGIF1.mask == FLAG_GIF && dma1::IFCR::CTEIF1.mask == FLAG_TEIF);

namespace ccr = dma1::CCR1;  // every channel's CCR has channel 1's fields
constexpr std::uint32_t RESERVED_SIZE = 3;

unsigned item_size(std::uint32_t field) { return 1U << (field & 3U); }
// "When PSIZE is 01 (16-bit), the PA[0] bit is ignored ... When PSIZE is
// 10 (32-bit), PA[1:0] are ignored": the access is aligned to its item,
// and CMAR's bits likewise with MSIZE.
std::uint32_t item_aligned(std::uint32_t address, unsigned size) { return address & ~(size - 1U); }

// The core's private peripheral bus is the core's alone: the bus matrix, the
// DMA's view of the address space, ends below it.
bool on_bus_matrix(std::uint32_t address) {
    return address < platform::memory_map::PRIVATE_PERIPHERAL_BUS.base;
}

std::string channel_register(const char* name, unsigned channel) {
    return std::string("DMA1.") + name + std::to_string(channel);
}

constexpr RegisterDecl<Dma> reg(std::uint32_t offset) { return {dma1::BLOCK, offset}; }

}  // namespace

// DMA1 is an AHB slave: a byte or halfword write reaches its own lanes. ISR
// is read-only, IFCR write-only; each channel's four registers are declared
// once for all seven channels, channel n's at 0x08 + 20 x (n - 1) (RM0008
// 13.4.3 to 13.4.6).
struct DmaRegisters {
    using Decl = RegisterDecl<Dma>;
    using Channel = Dma::Channel;
    // CNDTR "can be written only when the channel is disabled"; CPAR and
    // CMAR "must not be written when the channel is enabled".
    static constexpr const char* WHILE_ENABLED = "written while the channel is enabled; the chip ignores it";
    static constexpr const char* ISR_WRITTEN = "it is read-only; flags clear through IFCR";

    // Channel N's (0 for channel 1) register at `offset` into the channel.
    // CNDTR reads the count left; a write programs the count afresh.
    template <std::size_t N>
    static constexpr Decl channel(std::uint32_t offset) {
        const Decl d = reg(FIRST_CHANNEL + static_cast<std::uint32_t>(N) * CHANNEL_STRIDE + offset);
        switch (offset) {
        case CCR: return d.in<&Dma::channels_, N, &Channel::ccr>().then(&Dma::ccr_written<N>);
        case CNDTR:
            return d.in<&Dma::channels_, N, &Channel::remaining>()
                .ignored_while(&Dma::enabled<N>, WHILE_ENABLED)
                .then(&Dma::count_written<N>);
        case CPAR:
            return d.in<&Dma::channels_, N, &Channel::cpar>()
                .ignored_while(&Dma::enabled<N>, WHILE_ENABLED)
                .then(&Dma::address_written<N>);
        default:
            return d.in<&Dma::channels_, N, &Channel::cmar>()
                .ignored_while(&Dma::enabled<N>, WHILE_ENABLED)
                .then(&Dma::address_written<N>);
        }
    }

    template <std::size_t... I>
    static constexpr RegisterMap<Dma, 2 + sizeof...(I)> map(std::index_sequence<I...> /*registers*/) {
        constexpr std::size_t PER_CHANNEL = std::size(CHANNEL_REGISTERS);
        return {dma1::BLOCK,
                std::array<Decl, 2 + sizeof...(I)>{
                    reg(dma1::ISR::OFFSET).in<&Dma::isr_>().write_not_modelled(ISR_WRITTEN),
                    reg(dma1::IFCR::OFFSET).then(&Dma::ifcr_written),
                    channel<I / PER_CHANNEL>(CHANNEL_REGISTERS[I % PER_CHANNEL])...,
                }};
    }
};

namespace {

constexpr auto DMA1_REGISTERS =
    DmaRegisters::map(std::make_index_sequence<Dma::CHANNELS * std::size(CHANNEL_REGISTERS)>());

}  // namespace

Dma::Dma(const Scheduler& scheduler, Findings& findings, Bus& bus, Nvic& nvic, const Rcc& rcc, const Wiring& wiring)
    : scheduler_(scheduler), report_(findings, scheduler), bus_(bus), nvic_(nvic), rcc_(rcc), wiring_(wiring) {
    DMA1_REGISTERS.reset(*this);
}

std::uint32_t Dma::peek(std::uint32_t offset, unsigned size) { return DMA1_REGISTERS.peek(*this, offset, size); }

std::uint32_t Dma::read(std::uint32_t offset, unsigned size) {
    return DMA1_REGISTERS.read(*this, report_, "DMA1", offset, size);
}

void Dma::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    start_plain_run();  // the counts follow the registers
    DMA1_REGISTERS.write(*this, report_, "DMA1", offset, size, value);
}

// Each written 1 clears a flag; CGIF clears all four of its channel, and GIF
// falls with the last of the others.
void Dma::ifcr_written(std::uint32_t /*unused*/, std::uint32_t cleared) {
    for (unsigned ch = 1; ch <= CHANNELS; ++ch) {
        const unsigned shift = FLAGS_PER_CHANNEL * (ch - 1U);
        const std::uint32_t bits = (cleared >> shift) & CHANNEL_FLAGS;
        isr_ &= ~(((bits & FLAG_GIF) != 0U ? CHANNEL_FLAGS : bits) << shift);
        if (((isr_ >> shift) & (FLAG_TCIF | FLAG_HTIF | FLAG_TEIF)) == 0U) {
            isr_ &= ~(FLAG_GIF << shift);
        }
        update_line(ch);
    }
}

template <std::size_t N>
bool Dma::enabled() const {
    return (channels_[N].ccr & ccr::EN.mask) != 0U;
}

template <std::size_t N>
void Dma::ccr_written(std::uint32_t old_ccr, std::uint32_t /*written*/) {
    ccr_changed(N + 1, old_ccr);
}

// A channel programmed afresh starts from its programmed addresses.
template <std::size_t N>
void Dma::count_written(std::uint32_t /*old_count*/, std::uint32_t /*written*/) {
    Channel& c = channels_[N];
    c.cndtr = c.remaining;
    c.memory_offset = c.peripheral_offset = 0;
}

template <std::size_t N>
void Dma::address_written(std::uint32_t /*old_address*/, std::uint32_t /*written*/) {
    channels_[N].memory_offset = channels_[N].peripheral_offset = 0;
}

void Dma::ccr_changed(unsigned ch, std::uint32_t old_ccr) {
    Channel& c = channels_[ch - 1];
    const bool was_enabled = (old_ccr & ccr::EN.mask) != 0U;
    constexpr std::uint32_t CIRCULAR_MEM2MEM = ccr::MEM2MEM.mask | ccr::CIRC.mask;
    if ((c.ccr & CIRCULAR_MEM2MEM) == CIRCULAR_MEM2MEM) {
        report_(channel_register("CCR", ch) + ": MEM2MEM with CIRC; memory-to-memory mode may not be circular");
    }
    if (ccr::PSIZE.get(c.ccr) == RESERVED_SIZE) {
        report_(channel_register("CCR", ch) + ".PSIZE: 11 is reserved");
    }
    if (ccr::MSIZE.get(c.ccr) == RESERVED_SIZE) {
        report_(channel_register("CCR", ch) + ".MSIZE: 11 is reserved");
    }
    if (!was_enabled && (c.ccr & ccr::EN.mask) != 0U) {
        c.transfers = 0;
        c.error_armed = c.error_at != UINT32_MAX;
        resolve(c);
        update_line(ch);
        serve(ch);  // a request held while the channel was off
        schedule_memory_to_memory(scheduler_.now());
        return;
    }
    update_line(ch);
    schedule_memory_to_memory(scheduler_.now());
}

// "The DMA channels can also work without being triggered by a request from
// a peripheral": with MEM2MEM, the transfers start as soon as the channel is
// enabled and run to the end of the count.
unsigned Dma::next_memory_to_memory() const {
    unsigned chosen = 0;
    for (unsigned ch = CHANNELS; ch >= 1; --ch) {
        const Channel& c = channels_[ch - 1];
        const bool ready = (c.ccr & (ccr::MEM2MEM.mask | ccr::EN.mask)) == (ccr::MEM2MEM.mask | ccr::EN.mask) &&
                           c.remaining != 0U;
        if (ready && (chosen == 0 || ccr::PL.get(c.ccr) >= ccr::PL.get(channels_[chosen - 1].ccr))) {
            chosen = ch;
        }
    }
    return chosen;
}

void Dma::schedule_memory_to_memory(Time now) {
    if (next_memory_to_memory() == 0) {
        due = NEVER;
    } else if (due == NEVER) {
        due = now + MEM2MEM_ITEM_CYCLES * rcc_.core_cycle();
    }
}

void Dma::on_due(Time now) {
    const unsigned ch = next_memory_to_memory();
    if (ch != 0) {
        channels_[ch - 1].requested = true;
        serve(ch);
    }
    schedule_memory_to_memory(now);
}

void Dma::resolve(Channel& c) {
    c.memory_size = item_size(ccr::MSIZE.get(c.ccr));
    c.peripheral_size = item_size(ccr::PSIZE.get(c.ccr));
    c.memory_step = (c.ccr & ccr::MINC.mask) != 0U ? c.memory_size : 0U;
    c.peripheral_step = (c.ccr & ccr::PINC.mask) != 0U ? c.peripheral_size : 0U;
    c.half = c.cndtr / 2U;
    c.memory_address = item_aligned(c.cmar, c.memory_size);
    c.peripheral_address = item_aligned(c.cpar, c.peripheral_size);
    c.source = nullptr;
    c.target = {};
    c.port = nullptr;
    const bool memory_to_one_register = (c.ccr & ccr::DIR.mask) != 0U && (c.ccr & ccr::PINC.mask) == 0U;
    if (!memory_to_one_register || c.remaining == 0) {
        return;
    }
    // Everything the channel can still read, from the programmed address on.
    const std::uint32_t span = c.memory_step != 0U ? c.memory_offset + c.remaining * c.memory_size : c.memory_size;
    c.target = on_bus_matrix(c.peripheral_address) ? bus_.decode(c.peripheral_address) : Bus::Decoded{};
    if (c.target.device != nullptr) {
        c.source = static_cast<const std::uint8_t*>(bus_.memory_at(c.memory_address, span));
        c.port = c.source != nullptr ? c.target.device->stream_port(c.target.offset, c.peripheral_size) : nullptr;
    }
}

// The same transfer as through the bus, with the look-ups done at enable.
bool Dma::transfer_resolved(Channel& c, std::uint32_t& value) {
    value = load_item(c.source + c.memory_offset, c.memory_size);
    if (c.target.gate->running()) {
        c.target.device->write(c.target.offset, c.peripheral_size, value);
    }
    return true;
}

void Dma::inject_bus_error(unsigned channel, std::uint32_t transfer_index) {
    channels_[channel - 1].error_at = transfer_index;
    channels_[channel - 1].plain_left = 0;
}

// "Software: each channel priority can be configured (PL); hardware: if two
// requests have the same software priority level, the channel with the
// lowest number gets priority."
void Dma::request_together(std::uint32_t channels) {
    for (unsigned ch = 1; ch <= CHANNELS; ++ch) {
        if ((channels >> (ch - 1U) & 1U) != 0U) {
            if (observer_ != nullptr && !channels_[ch - 1].requested) {
                observer_->dma_request(scheduler_.now(), ch, true);
            }
            channels_[ch - 1].requested = true;
            channels_[ch - 1].plain_left = 0;
        }
    }
    if ((channels & (channels - 1U)) == 0U) {  // one channel: the common case
        serve(static_cast<unsigned>(__builtin_ctz(channels)) + 1U);
        return;
    }
    for (unsigned level = 4; level-- > 0;) {
        for (unsigned ch = 1; ch <= CHANNELS; ++ch) {
            if ((channels >> (ch - 1U) & 1U) != 0U && ccr::PL.get(channels_[ch - 1].ccr) == level) {
                serve(ch);
            }
        }
    }
}

// A transfer that leaves the remaining count at neither half nor zero sets
// no flag. Counted from the channel's state, which only a register write,
// a request or a served transfer outside this path can change, and from
// its clock gate, which stands until the caller's run ends (start_plain_run).
std::uint32_t Dma::plain_count(const Channel& c) const {
    if (c.port == nullptr || c.requested || (c.ccr & (ccr::EN.mask | ccr::MEM2MEM.mask)) != ccr::EN.mask ||
        c.remaining <= 1U || !c.target.gate->running()) {
        return 0;
    }
    std::uint32_t count = c.remaining - 1U;  // the last one sets TCIF
    if (c.half < c.remaining) {
        count = std::min(count, c.remaining - c.half - 1U);  // the one that reaches half sets HTIF
    }
    if (c.error_armed && c.error_at >= c.transfers) {
        count = std::min(count, c.error_at - c.transfers);
    }
    return count;
}

void Dma::start_plain_run() {
    for (Channel& c : channels_) {
        c.plain_left = 0;
    }
}

std::uint64_t Dma::serve_plain_periods(const PeriodRequests& requests, Time start, Time period,
                                       std::uint64_t periods) {
    StreamPort::PeriodicStores stores;
    std::array<unsigned, StreamPort::PeriodicStores::MAX_SLOTS> slot_channel{};
    std::array<std::uint32_t, CHANNELS> per_period{};  // each channel's requests in a period
    StreamPort* port = nullptr;
    for (unsigned s = 0; s < requests.stops; ++s) {
        const std::uint32_t channels = requests.channels[s];
        if (channels == 0U) {
            continue;
        }
        // Two stores at one instant: the general way, which keeps the last.
        if ((channels & (channels - 1U)) != 0U || stores.slots == stores.slot.size()) {
            return 0;
        }
        const auto ch = static_cast<unsigned>(__builtin_ctz(channels));
        const Channel& c = channels_[ch];
        if (c.port == nullptr || (port != nullptr && c.port != port)) {
            return 0;
        }
        port = c.port;
        stores.slot[stores.slots] = {requests.offset[s], c.source + c.memory_offset + per_period[ch] * c.memory_step,
                                     0, c.memory_size};
        slot_channel[stores.slots++] = ch;
        ++per_period[ch];
    }
    for (unsigned ch = 0; ch < CHANNELS; ++ch) {
        if (per_period[ch] != 0U) {
            periods = std::min<std::uint64_t>(periods, plain_count(channels_[ch]) / per_period[ch]);
        }
    }
    if (port == nullptr || periods == 0) {
        return 0;
    }
    for (unsigned j = 0; j < stores.slots; ++j) {
        stores.slot[j].step = per_period[slot_channel[j]] * channels_[slot_channel[j]].memory_step;
    }
    stores.start = start;
    stores.period = period;
    stores.periods = periods;
    flush_stores();  // the stores made before go first
    port->store_periods(stores);
    for (unsigned ch = 0; ch < CHANNELS; ++ch) {
        Channel& c = channels_[ch];
        const auto transfers = static_cast<std::uint32_t>(periods * per_period[ch]);
        c.memory_offset += transfers * c.memory_step;
        c.peripheral_offset += transfers * c.peripheral_step;
        c.transfers += transfers;
        c.remaining -= transfers;
        c.plain_left = 0;
    }
    return periods;
}

bool Dma::serve_plain_together(std::uint32_t channels) {
    for (unsigned ch = 1; ch <= CHANNELS; ++ch) {
        const Channel& c = channels_[ch - 1];
        if ((channels >> (ch - 1U) & 1U) != 0U && plain_count(c) == 0) {
            return false;
        }
    }
    for (unsigned level = 4; level-- > 0;) {  // in request_together's order
        for (unsigned ch = 1; ch <= CHANNELS; ++ch) {
            Channel& c = channels_[ch - 1];
            if ((channels >> (ch - 1U) & 1U) != 0U && ccr::PL.get(c.ccr) == level) {
                take_plain(c);
                queue_store(c.port, load_item(c.source + c.memory_offset, c.memory_size));
                advance(c);
            }
        }
    }
    return true;
}

bool Dma::serve(unsigned channel) {
    Channel& c = channels_[channel - 1];
    c.plain_left = 0;
    // "If this register is zero, no transaction can be served whether the
    // channel is enabled or not": the request stays held.
    if (!c.requested || (c.ccr & ccr::EN.mask) == 0U || c.remaining == 0U) {
        return false;
    }
    c.requested = false;
    if (observer_ != nullptr) {
        observer_->dma_request(scheduler_.now(), channel, false);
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
        return false;
    }
    advance(c);
    if (c.remaining == c.half) {
        set_flags(channel, FLAG_HTIF);
    }
    if (c.remaining == 0U) {
        if ((c.ccr & (ccr::CIRC.mask | ccr::MEM2MEM.mask)) == ccr::CIRC.mask) {  // memory to memory stops
            c.remaining = c.cndtr;
            c.memory_offset = c.peripheral_offset = 0;
        }
        set_flags(channel, FLAG_TCIF);
    }
    return true;
}

bool Dma::transfer_through_bus(Channel& c, std::uint32_t& value) {
    const std::uint32_t memory_address = c.memory_address + c.memory_offset;
    const std::uint32_t peripheral_address = c.peripheral_address + c.peripheral_offset;
    if (!on_bus_matrix(memory_address) || !on_bus_matrix(peripheral_address)) {
        return false;
    }
    if ((c.ccr & ccr::DIR.mask) != 0U) {
        return bus_.read(memory_address, c.memory_size, value) &&
               bus_.write(peripheral_address, c.peripheral_size, value);
    }
    return bus_.read(peripheral_address, c.peripheral_size, value) &&
           bus_.write(memory_address, c.memory_size, value);
}

void Dma::transfer_error(unsigned channel) {
    channels_[channel - 1].ccr &= ~ccr::EN.mask;  // the chip stops a channel on a bus error
    set_flags(channel, FLAG_TEIF);
}

void Dma::set_flags(unsigned channel, std::uint32_t flags) {
    isr_ |= (flags | FLAG_GIF) << (FLAGS_PER_CHANNEL * (channel - 1U));
    update_line(channel);
}

void Dma::update_line(unsigned channel) {
    const std::uint32_t flags = (isr_ >> (FLAGS_PER_CHANNEL * (channel - 1U))) & CHANNEL_FLAGS;
    const std::uint32_t control = channels_[channel - 1].ccr;
    const bool asserted = ((flags & FLAG_TCIF) != 0U && (control & ccr::TCIE.mask) != 0U) ||
                          ((flags & FLAG_HTIF) != 0U && (control & ccr::HTIE.mask) != 0U) ||
                          ((flags & FLAG_TEIF) != 0U && (control & ccr::TEIE.mask) != 0U);
    nvic_.set_line(wiring_.irqs[channel - 1], asserted);
}

}  // namespace sim
