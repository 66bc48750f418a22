// GPIO port and AFIO registers.
#pragma once

#include "platform/register.hpp"

namespace platform {

struct GPIO_TypeDef {
    Register<std::uint32_t> CRL;
    Register<std::uint32_t> CRH;
    Register<std::uint32_t> IDR;
    Register<std::uint32_t> ODR;
    Register<std::uint32_t> BSRR;
    Register<std::uint32_t> BRR;
    Register<std::uint32_t> LCKR;
};

inline constexpr Peripheral<GPIO_TypeDef, 0x40010800U> GPIOA{};
inline constexpr Peripheral<GPIO_TypeDef, 0x40010C00U> GPIOB{};
inline constexpr Peripheral<GPIO_TypeDef, 0x40011000U> GPIOC{};
inline constexpr Peripheral<GPIO_TypeDef, 0x40011400U> GPIOD{};

// Each pin has a 4-bit field in CRL (pins 0..7) or CRH (pins 8..15):
// MODE in bits 1:0, CNF in bits 3:2.
inline constexpr unsigned GPIO_CONFIG_BITS_PER_PIN = 4U;
inline constexpr std::uint32_t GPIO_CONFIG_FIELD = 0xFU;
inline constexpr std::uint32_t GPIO_MODE_INPUT_CODE = 0x0U;
inline constexpr std::uint32_t GPIO_CNF_INPUT_FLOATING = 0x4U;
inline constexpr std::uint32_t GPIO_CNF_INPUT_PULL = 0x8U;
inline constexpr std::uint32_t GPIO_CNF_OUTPUT_PP = 0x0U;
inline constexpr std::uint32_t GPIO_CNF_OUTPUT_OD = 0x4U;
inline constexpr std::uint32_t GPIO_CNF_AF_PP = 0x8U;
inline constexpr std::uint32_t GPIO_CNF_AF_OD = 0xCU;

struct AFIO_TypeDef {
    Register<std::uint32_t> EVCR;
    Register<std::uint32_t> MAPR;
    Register<std::uint32_t> EXTICR[4];
    Register<std::uint32_t> RESERVED0;
    Register<std::uint32_t> MAPR2;
};

inline constexpr Peripheral<AFIO_TypeDef, 0x40010000U> AFIO{};

inline constexpr std::uint32_t AFIO_MAPR_SPI1_REMAP = 1U << 0;
inline constexpr std::uint32_t AFIO_MAPR_USART2_REMAP = 1U << 3;
inline constexpr std::uint32_t AFIO_MAPR_TIM2_REMAP = field_mask(8, 2);
inline constexpr std::uint32_t AFIO_MAPR_SWJ_CFG = field_mask(24, 3);
inline constexpr std::uint32_t AFIO_MAPR_SWJ_CFG_Pos = 24;
inline constexpr std::uint32_t AFIO_MAPR_SWJ_CFG_JTAGDISABLE = field_value(24, 0b010);

}  // namespace platform
