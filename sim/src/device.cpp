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

}  // namespace sim
