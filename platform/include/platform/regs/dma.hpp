// DMA1 controller and channel registers.
#pragma once

#include "platform/register.hpp"

namespace platform {

struct DMA_TypeDef {
    Register<std::uint32_t> ISR;
    Register<std::uint32_t> IFCR;
};

// One channel; channel n sits at DMA1 + 0x08 + 20 * (n - 1).
struct DMA_Channel_TypeDef {
    Register<std::uint32_t> CCR;
    Register<std::uint32_t> CNDTR;
    Register<std::uint32_t> CPAR;
    Register<std::uint32_t> CMAR;
};

inline constexpr std::uint32_t DMA1_BASE = 0x40020000U;
inline constexpr std::uint32_t DMA_CHANNEL_STRIDE = 20U;
inline constexpr unsigned DMA1_CHANNEL_COUNT = 7U;
inline constexpr std::uint32_t dma1_channel_base(unsigned channel) noexcept {
    return DMA1_BASE + 0x08U + DMA_CHANNEL_STRIDE * (channel - 1U);
}

inline constexpr Peripheral<DMA_TypeDef, DMA1_BASE> DMA1{};
inline constexpr Peripheral<DMA_Channel_TypeDef, dma1_channel_base(1)> DMA1_Channel1{};
inline constexpr Peripheral<DMA_Channel_TypeDef, dma1_channel_base(2)> DMA1_Channel2{};
inline constexpr Peripheral<DMA_Channel_TypeDef, dma1_channel_base(3)> DMA1_Channel3{};
inline constexpr Peripheral<DMA_Channel_TypeDef, dma1_channel_base(4)> DMA1_Channel4{};
inline constexpr Peripheral<DMA_Channel_TypeDef, dma1_channel_base(5)> DMA1_Channel5{};
inline constexpr Peripheral<DMA_Channel_TypeDef, dma1_channel_base(6)> DMA1_Channel6{};
inline constexpr Peripheral<DMA_Channel_TypeDef, dma1_channel_base(7)> DMA1_Channel7{};

// ISR and IFCR hold four flags per channel, channel n at bits 4 * (n - 1).
inline constexpr unsigned DMA_FLAGS_PER_CHANNEL = 4U;
inline constexpr std::uint32_t DMA_ISR_GIF1 = 1U << 0;
inline constexpr std::uint32_t DMA_ISR_TCIF1 = 1U << 1;
inline constexpr std::uint32_t DMA_ISR_HTIF1 = 1U << 2;
inline constexpr std::uint32_t DMA_ISR_TEIF1 = 1U << 3;
inline constexpr std::uint32_t DMA_IFCR_CGIF1 = 1U << 0;
inline constexpr std::uint32_t DMA_IFCR_CTCIF1 = 1U << 1;
inline constexpr std::uint32_t DMA_IFCR_CHTIF1 = 1U << 2;
inline constexpr std::uint32_t DMA_IFCR_CTEIF1 = 1U << 3;

inline constexpr std::uint32_t DMA_CCR_EN = 1U << 0;
inline constexpr std::uint32_t DMA_CCR_TCIE = 1U << 1;
inline constexpr std::uint32_t DMA_CCR_HTIE = 1U << 2;
inline constexpr std::uint32_t DMA_CCR_TEIE = 1U << 3;
inline constexpr std::uint32_t DMA_CCR_DIR = 1U << 4;
inline constexpr std::uint32_t DMA_CCR_CIRC = 1U << 5;
inline constexpr std::uint32_t DMA_CCR_PINC = 1U << 6;
inline constexpr std::uint32_t DMA_CCR_MINC = 1U << 7;
inline constexpr std::uint32_t DMA_CCR_PSIZE = field_mask(8, 2);
inline constexpr std::uint32_t DMA_CCR_PSIZE_Pos = 8;
inline constexpr std::uint32_t DMA_CCR_MSIZE = field_mask(10, 2);
inline constexpr std::uint32_t DMA_CCR_MSIZE_Pos = 10;
inline constexpr std::uint32_t DMA_CCR_PL = field_mask(12, 2);
inline constexpr std::uint32_t DMA_CCR_PL_Pos = 12;
inline constexpr std::uint32_t DMA_CCR_MEM2MEM = 1U << 14;

}  // namespace platform
