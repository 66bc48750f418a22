#include "sim/afio.hpp"

#include "sim/chip_registers.hpp"
#include "sim/register_map.hpp"

namespace sim {

namespace {

namespace afio = chip::AFIO;

constexpr RegisterDecl<Afio> reg(std::uint32_t offset) { return {afio::BLOCK, offset}; }

}  // namespace

struct AfioRegisters {
    static constexpr RegisterMap MAP{
        afio::BLOCK,
        {
            reg(afio::EVCR::OFFSET).in<&Afio::evcr_>().unimplemented(afio::EVCR::EVOE),
            // Only the debug port's pins are modelled; a remap would move a
            // peripheral to pins the models do not wire.
            reg(afio::MAPR::OFFSET)
                .in<&Afio::mapr_>()
                .peeks(&Afio::mapr_as_written)
                .then(&Afio::mapr_written)
                .unimplemented_except(afio::MAPR::SWJ_CFG),
            reg(afio::EXTICR1::OFFSET).in<&Afio::exticr_, 0>(),
            reg(afio::EXTICR2::OFFSET).in<&Afio::exticr_, 1>(),
            reg(afio::EXTICR3::OFFSET).in<&Afio::exticr_, 2>(),
            reg(afio::EXTICR4::OFFSET).in<&Afio::exticr_, 3>(),
            reg(afio::MAPR2::OFFSET).in<&Afio::mapr2_>(),
        },
    };
};

void Afio::reset() {
    AfioRegisters::MAP.reset(*this);
    swj_cfg_ = afio::MAPR::RESET & afio::MAPR::SWJ_CFG.mask;
    apply_debug_pins();
}

std::uint32_t Afio::read(std::uint32_t offset, unsigned size) {
    return AfioRegisters::MAP.read(*this, report_, "AFIO", offset, size);
}

std::uint32_t Afio::peek(std::uint32_t offset, unsigned size) { return AfioRegisters::MAP.peek(*this, offset, size); }

void Afio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    AfioRegisters::MAP.write(*this, report_, "AFIO", offset, size, value);
}

// SWJ_CFG is write-only: the store leaves it out of what a read returns,
// and the debug pins follow what was written.
void Afio::mapr_written(std::uint32_t /*old_mapr*/, std::uint32_t written) {
    swj_cfg_ = written & afio::MAPR::SWJ_CFG.mask;
    apply_debug_pins();
}

// Full SWJ owns PA13, PA14 (SW-DP) and PA15, PB3, PB4 (JTAG); 001 frees
// NJTRST (PB4); 010 leaves only SW-DP; 100 frees them all.
void Afio::apply_debug_pins() {
    const std::uint32_t swj = afio::MAPR::SWJ_CFG.get(swj_cfg_);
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
