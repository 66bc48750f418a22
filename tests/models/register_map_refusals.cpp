// Declarations the compiler must refuse, one per REFUSAL; with none it must
// compile, so a refusal is known to come from the declaration checked.
#include "sim/register_map.hpp"

namespace {

namespace afio = sim::chip::AFIO;

struct Model {
    std::uint32_t value = 0;
};

constexpr sim::RegisterDecl<Model> reg(std::uint32_t offset) { return {afio::BLOCK, offset}; }

constexpr sim::RegisterMap MAP{
    afio::BLOCK,
    {
        reg(afio::EVCR::OFFSET).in<&Model::value>(),
#if REFUSAL == 1  // a field of another register
        reg(afio::MAPR::OFFSET).unimplemented(afio::EVCR::EVOE),
#else
        reg(afio::MAPR::OFFSET).unimplemented(afio::MAPR::SPI1_REMAP),
#endif
        reg(afio::EXTICR1::OFFSET),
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

}  // namespace

int main() { return MAP.at(afio::EVCR::OFFSET) != nullptr ? 0 : 1; }
