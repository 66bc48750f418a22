#include "sim/bus.hpp"

#include <cstring>
#include <string>

namespace sim {

namespace {

// Fixed-size copies, so the compiler makes each a single move.
std::uint32_t load(const void* from, unsigned size) {
    std::uint8_t b = 0;
    std::uint16_t h = 0;
    std::uint32_t w = 0;
    switch (size) {
    case 1: std::memcpy(&b, from, 1); return b;
    case 2: std::memcpy(&h, from, 2); return h;
    default: std::memcpy(&w, from, 4); return w;
    }
}

void store(void* to, unsigned size, std::uint32_t value) {
    const auto b = static_cast<std::uint8_t>(value);
    const auto h = static_cast<std::uint16_t>(value);
    switch (size) {
    case 1: std::memcpy(to, &b, 1); break;
    case 2: std::memcpy(to, &h, 2); break;
    default: std::memcpy(to, &value, 4); break;
    }
}

}  // namespace

void Bus::map(std::uint32_t base, std::uint32_t size, Device& device, ClockGate gate) {
    mappings_.push_back({base, size, &device, gate});
    const auto index = static_cast<std::int16_t>(mappings_.size());
    if (base >= CORE_BASE) {
        for (std::uint32_t a = base; a < base + size; a += CORE_PAGE) {
            core_pages_.at((a - CORE_BASE) / CORE_PAGE) = index;
        }
    } else {
        for (std::uint32_t a = base; a < base + size; a += PERIPHERAL_PAGE) {
            peripheral_pages_.at((a - PERIPHERAL_BASE) / PERIPHERAL_PAGE) = index;
        }
    }
}

void Bus::add_memory(std::uint32_t base, std::uint32_t size, bool writable, std::uint8_t* host) {
    auto* bytes = host != nullptr ? host : reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(base));
    memories_.push_back({base, size, writable, bytes});
}

const Bus::Mapping* Bus::find_mapping(std::uint32_t address) const {
    std::int16_t index = 0;
    if (address - PERIPHERAL_BASE < peripheral_pages_.size() * PERIPHERAL_PAGE) {
        index = peripheral_pages_[(address - PERIPHERAL_BASE) / PERIPHERAL_PAGE];
    } else if (address - CORE_BASE < core_pages_.size() * CORE_PAGE) {
        index = core_pages_[(address - CORE_BASE) / CORE_PAGE];
    }
    if (index == 0) {
        return nullptr;
    }
    const Mapping& m = mappings_[static_cast<std::size_t>(index - 1)];
    return address - m.base < m.size ? &m : nullptr;
}

const Bus::Memory* Bus::find_memory(std::uint32_t address, unsigned size) const {
    const auto inside = [&](const Memory* m) {
        return m != nullptr && address >= m->base && address - m->base <= m->size - size;
    };
    if (inside(last_memory_)) {
        return last_memory_;
    }
    for (const Memory& m : memories_) {
        if (inside(&m)) {
            last_memory_ = &m;
            return &m;
        }
    }
    return nullptr;
}

bool Bus::read(std::uint32_t address, unsigned size, std::uint32_t& value) {
    if (const Mapping* m = find_mapping(address)) {
        value = m->gate.running() ? m->device->read(address - m->base, size) : 0U;
        return true;
    }
    if (const Memory* memory = find_memory(address, size)) {
        value = load(memory->at(address), size);
        return true;
    }
    return false;
}

Bus::Decoded Bus::decode(std::uint32_t address) const {
    const Mapping* m = find_mapping(address);
    return m == nullptr ? Decoded{} : Decoded{m->device, address - m->base, &m->gate};
}

const void* Bus::memory_at(std::uint32_t address, std::uint32_t length) const {
    for (const Memory& m : memories_) {
        if (address >= m.base && length <= m.size && address - m.base <= m.size - length) {
            return m.at(address);
        }
    }
    return nullptr;
}

bool Bus::peek(std::uint32_t address, unsigned size, std::uint32_t& value) {
    const Mapping* m = find_mapping(address);
    if (m == nullptr) {
        return false;
    }
    value = m->device->peek(address - m->base, size);
    return true;
}

bool Bus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (const Mapping* m = find_mapping(address)) {
        if (m->gate.running()) {  // an unclocked peripheral ignores writes
            m->device->write(address - m->base, size, value);
        }
        return true;
    }
    if (const Memory* memory = find_memory(address, size); memory != nullptr && memory->writable) {
        store(memory->at(address), size, value);
        if (attention_ != nullptr) {
            attention_->call_attention();
        }
        return true;
    }
    return false;
}

Bus::Transfers Bus::aligned_transfers(std::uint32_t address, unsigned size) {
    switch ((address & (size - 1U)) == 0U ? 0U : size == 2U ? 1U : (address & 3U) == 2U ? 2U : 3U) {
    case 1: return {{{{address, 1}, {address + 1, 1}}}, 2};
    case 2: return {{{{address, 2}, {address + 2, 2}}}, 2};
    case 3: return {{{{address, 1}, {address + 1, 2}, {address + 3, 1}}}, 3};
    default: return {{{{address, size}}}, 1};
    }
}

bool Bus::split_to_peripheral(std::uint32_t address, unsigned size, bool is_write, std::uint32_t& value,
                              bool& answered) {
    if ((address & (size - 1U)) == 0U || find_mapping(address) == nullptr) {
        return false;
    }
    if (address - CORE_BASE < core_pages_.size() * CORE_PAGE) {
        if (reporter_) {
            (*reporter_)(std::string("unaligned ") + (size == 2 ? "halfword " : "word ") + (is_write ? "write" : "read") +
                         " at " + hex(address) + ": the core's private peripheral bus takes no unaligned access");
        }
        value = is_write ? value : 0U;
        answered = true;
        return true;
    }
    const Transfers transfers = aligned_transfers(address, size);
    std::uint32_t assembled = 0;
    answered = true;
    for (unsigned i = 0; i < transfers.count && answered; ++i) {
        const Transfer& t = transfers.at[i];
        const unsigned shift = 8U * (t.address - address);
        std::uint32_t part = 0;
        if (is_write) {
            const std::uint32_t mask = t.size == 4U ? ~0U : (1U << (8U * t.size)) - 1U;
            answered = this->write(t.address, t.size, (value >> shift) & mask);
        } else {
            answered = read(t.address, t.size, part);
            assembled |= part << shift;
        }
    }
    if (!is_write) {
        value = assembled;
    }
    return true;
}

bool Bus::core_read(std::uint32_t address, unsigned size, std::uint32_t& value) {
    bool answered = false;
    return split_to_peripheral(address, size, false, value, answered) ? answered : read(address, size, value);
}

bool Bus::core_write(std::uint32_t address, unsigned size, std::uint32_t value) {
    bool answered = false;
    return split_to_peripheral(address, size, true, value, answered) ? answered : write(address, size, value);
}

}  // namespace sim
