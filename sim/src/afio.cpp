#include "sim/afio.hpp"

#include "sim/chip_registers.hpp"

namespace sim {

namespace {

namespace afio = chip::AFIO;
constexpr std::uint32_t SWJ_CFG = afio::MAPR::SWJ_CFG.mask;
// MAPR's remaps: every field but the debug port's configuration.
constexpr std::uint32_t REMAPS = afio::MAPR::DEFINED & ~SWJ_CFG;

constexpr unsigned exti_index(std::uint32_t word) { return (word - afio::EXTICR1::OFFSET) / 4U; }

}  // namespace

std::uint32_t Afio::register_at(std::uint32_t word) const {
    switch (word) {
    case afio::EVCR::OFFSET: return evcr_;
    case afio::MAPR::OFFSET: return mapr_ & ~SWJ_CFG;
    case afio::MAPR2::OFFSET: return mapr2_;
    default: return word >= afio::EXTICR1::OFFSET && word <= afio::EXTICR4::OFFSET ? exticr_[exti_index(word)] : 0U;
    }
}

std::uint32_t Afio::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t word = offset & ~3U;
    if (afio::BLOCK.at(word) == nullptr) {
        report_.no_register("AFIO", word, false);
    }
    return narrow_read(register_at(word), offset, size);
}

std::uint32_t Afio::peek(std::uint32_t offset, unsigned size) {
    const std::uint32_t word = offset & ~3U;
    return narrow_read(word == afio::MAPR::OFFSET ? mapr_ : register_at(word), offset, size);
}

void Afio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word = offset & ~3U;
    const ApbLanding landing = report_.apb_write_to(afio::BLOCK, "AFIO", offset, size, value, 0);
    const chip::Register* reg = landing.reg;
    if (reg == nullptr) {
        return;
    }
    const std::uint32_t v = landing.word;
    switch (word) {
    case afio::EVCR::OFFSET:
        report_.unmodelled("AFIO", *reg, v, afio::EVCR::EVOE.mask);
        evcr_ = v & afio::EVCR::WRITABLE;
        break;
    case afio::MAPR::OFFSET:
        // Only the debug port's pins are modelled; a remap would move a
        // peripheral to pins the models do not wire.
        report_.unmodelled("AFIO", *reg, v, REMAPS);
        mapr_ = v & afio::MAPR::WRITABLE;
        apply_debug_pins();
        break;
    case afio::MAPR2::OFFSET: mapr2_ = v; break;
    default: exticr_[exti_index(word)] = v & reg->writable; break;
    }
}

// Full SWJ owns PA13, PA14 (SW-DP) and PA15, PB3, PB4 (JTAG); 001 frees
// NJTRST (PB4); 010 leaves only SW-DP; 100 frees them all.
void Afio::apply_debug_pins() {
    const std::uint32_t swj = afio::MAPR::SWJ_CFG.get(mapr_);
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    switch (swj) {
    case 0b000:
        a = (1U << 13) | (1U << 14) | (1U << 15);
        b = (1U << 3) | (1U << 4);
        break;
    case 0b001:
        a = (1U << 13) | (1U << 14) | (1U << 15);
        b = 1U << 3;
        break;
    case 0b010: a = (1U << 13) | (1U << 14); break;
    default: break;
    }
    port_a_.set_debug_owned(a);
    port_b_.set_debug_owned(b);
}

}  // namespace sim
