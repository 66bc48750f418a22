// Declarations the compiler must refuse, one per REFUSAL; with none it must
// compile, so a refusal is known to come from the declaration checked.
#include "sim/register_map.hpp"

namespace {

namespace afio = sim::chip::AFIO;
namespace nvic = sim::chip::NVIC;

struct Model {
    std::uint32_t value = 0;
    std::uint32_t word(std::uint32_t offset) const { return offset; }
    void lanes(const sim::LaneWrite& write) { value = write.value; }
    void written(std::uint32_t /*old_value*/, std::uint32_t word) { value = word; }
};

constexpr sim::RegisterDecl<Model> reg(std::uint32_t offset) { return {afio::BLOCK, offset}; }

// AFIO is behind the APB2 bridge.
constexpr sim::RegisterMap MAP{
    afio::BLOCK,
    {
        reg(afio::EVCR::OFFSET).in<&Model::value>(),
#if REFUSAL == 1  // a field of another register
        reg(afio::MAPR::OFFSET).unimplemented(afio::EVCR::EVOE),
#else
        reg(afio::MAPR::OFFSET).unimplemented(afio::MAPR::SPI1_REMAP),
#endif
#if REFUSAL == 6  // a handler told the byte lanes, behind a bridge that writes whole registers
        reg(afio::EXTICR1::OFFSET).then(&Model::lanes),
#else
        reg(afio::EXTICR1::OFFSET),
#endif
        reg(afio::EXTICR2::OFFSET),
        reg(afio::EXTICR3::OFFSET),
#if REFUSAL == 2  // one register twice
        reg(afio::EXTICR3::OFFSET),
#elif REFUSAL == 3  // an offset with no register
        reg(afio::EXTICR4::OFFSET + 2),
#elif REFUSAL == 4  // a register of another block
        sim::RegisterDecl<Model>(sim::chip::SPI1::BLOCK, sim::chip::SPI1::CR2::OFFSET),
#elif REFUSAL != 5  // 5: a register of the block left out
        reg(afio::EXTICR4::OFFSET),
#endif
        reg(afio::MAPR2::OFFSET).not_modelled("not modelled here"),
    },
};

constexpr sim::RegisterDecl<Model> core_reg(std::uint32_t offset) { return {nvic::BLOCK, offset}; }

// The NVIC is on the core's private peripheral bus; its priorities are one
// register of eleven words.
constexpr sim::RegisterMap CORE_MAP{
    nvic::BLOCK,
    {
#if REFUSAL == 8  // two handlers for one register
        core_reg(nvic::ISER0::OFFSET).then(&Model::lanes).then(&Model::written),
#else
        core_reg(nvic::ISER0::OFFSET).then(&Model::lanes),
#endif
        core_reg(nvic::ISER1::OFFSET),
        core_reg(nvic::ICER0::OFFSET),
        core_reg(nvic::ICER1::OFFSET),
        core_reg(nvic::ISPR0::OFFSET),
        core_reg(nvic::ISPR1::OFFSET),
        core_reg(nvic::ICPR0::OFFSET),
        core_reg(nvic::ICPR1::OFFSET),
        core_reg(nvic::IABR0::OFFSET),
        core_reg(nvic::IABR1::OFFSET),
#if REFUSAL == 7  // a register of several words with one home for all
        core_reg(nvic::IP::OFFSET).in<&Model::value>().then(&Model::lanes),
#else
        core_reg(nvic::IP::OFFSET).reads(&Model::word).then(&Model::lanes),
#endif
        core_reg(nvic::STIR::OFFSET),
    },
};

}  // namespace

int main() { return MAP.at(afio::EVCR::OFFSET) != nullptr && CORE_MAP.at(nvic::IP::OFFSET + 40) != nullptr ? 0 : 1; }
