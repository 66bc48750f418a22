#include "sim/device.hpp"

#include "sim/chip_registers.hpp"

namespace sim {

void Reporter::no_register(const char* block, std::uint32_t offset, bool write) const {
    (*this)(std::string(block) + " offset " + hex(offset) + (write ? ": written" : ": read") +
            " where the board models no register");
}

ApbLanding Reporter::apb_write_to(const chip::Block& block, const char* name, std::uint32_t offset,
                                  unsigned size, std::uint32_t value, unsigned register_bits) const {
    const std::uint32_t word = offset & ~3U;
    const chip::Register* reg = block.at(word);
    if (reg == nullptr) {
        no_register(name, word, true);
        return {nullptr, 0};
    }
    const ApbWrite access = apb_write(offset, size, value, register_bits != 0 ? register_bits : reg->width);
    if (!access.as_addressed) {
        (*this)(widened_write(std::string(name) + "." + reg->name, offset, size));
    }
    return {reg, access.word};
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
