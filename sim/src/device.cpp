#include "sim/device.hpp"

#include "sim/chip_registers.hpp"

namespace sim {

void Reporter::no_register(const char* block, std::uint32_t offset, bool write) const {
    (*this)(std::string(block) + " offset " + hex(offset) + (write ? ": written" : ": read") +
            " where the board models no register");
}

void Reporter::unmodelled(const char* block, const chip::Register& reg, std::uint32_t value,
                          std::uint32_t unmodelled_bits) const {
    const std::uint32_t set = value & unmodelled_bits;
    if (set == 0U) {
        return;
    }
    const std::string name = std::string(block) + "." + reg.name;
    if (reg.field_count == 0) {
        (*this)(name + ": written, but it is not modelled");
        return;
    }
    for (std::size_t i = 0; i < reg.field_count; ++i) {
        if ((set & reg.fields[i].mask) != 0U) {
            (*this)(name + "." + reg.fields[i].name + ": set, but it is not modelled");
        }
    }
}

void StreamPort::store_one_by_one(const PeriodicStores& stores) {
    std::array<TimedStore, 512> batch;
    std::size_t count = 0;
    for (std::uint64_t k = 0; k < stores.periods; ++k) {
        for (unsigned j = 0; j < stores.slots; ++j) {
            if (count == batch.size()) {
                store_run(batch);
                count = 0;
            }
            batch[count++] = {stores.start + k * stores.period + stores.slot[j].offset, stores.item(k, j)};
        }
    }
    store_run(std::span(batch.data(), count));
}

}  // namespace sim
