// Reset and clock control, and the flash access control register.
#pragma once

#include "platform/register.hpp"

namespace platform {

struct RCC_TypeDef {
    Register<std::uint32_t> CR;
    Register<std::uint32_t> CFGR;
    Register<std::uint32_t> CIR;
    Register<std::uint32_t> APB2RSTR;
    Register<std::uint32_t> APB1RSTR;
    Register<std::uint32_t> AHBENR;
    Register<std::uint32_t> APB2ENR;
    Register<std::uint32_t> APB1ENR;
    Register<std::uint32_t> BDCR;
    Register<std::uint32_t> CSR;
};

inline constexpr Peripheral<RCC_TypeDef, 0x40021000U> RCC{};

inline constexpr std::uint32_t RCC_CR_HSION = 1U << 0;
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1U << 1;
inline constexpr std::uint32_t RCC_CR_HSITRIM = field_mask(3, 5);
inline constexpr std::uint32_t RCC_CR_HSEON = 1U << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1U << 17;
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1U << 18;
inline constexpr std::uint32_t RCC_CR_CSSON = 1U << 19;
inline constexpr std::uint32_t RCC_CR_PLLON = 1U << 24;
inline constexpr std::uint32_t RCC_CR_PLLRDY = 1U << 25;

inline constexpr std::uint32_t RCC_CFGR_SW = field_mask(0, 2);
inline constexpr std::uint32_t RCC_CFGR_SW_HSI = field_value(0, 0b00);
inline constexpr std::uint32_t RCC_CFGR_SW_HSE = field_value(0, 0b01);
inline constexpr std::uint32_t RCC_CFGR_SW_PLL = field_value(0, 0b10);
inline constexpr std::uint32_t RCC_CFGR_SWS = field_mask(2, 2);
inline constexpr std::uint32_t RCC_CFGR_SWS_Pos = 2;
inline constexpr std::uint32_t RCC_CFGR_HPRE = field_mask(4, 4);
inline constexpr std::uint32_t RCC_CFGR_HPRE_Pos = 4;
inline constexpr std::uint32_t RCC_CFGR_PPRE1 = field_mask(8, 3);
inline constexpr std::uint32_t RCC_CFGR_PPRE1_Pos = 8;
inline constexpr std::uint32_t RCC_CFGR_PPRE1_DIV2 = field_value(8, 0b100);
inline constexpr std::uint32_t RCC_CFGR_PPRE2 = field_mask(11, 3);
inline constexpr std::uint32_t RCC_CFGR_PPRE2_Pos = 11;
inline constexpr std::uint32_t RCC_CFGR_ADCPRE = field_mask(14, 2);
inline constexpr std::uint32_t RCC_CFGR_PLLSRC = 1U << 16;
inline constexpr std::uint32_t RCC_CFGR_PLLXTPRE = 1U << 17;
inline constexpr std::uint32_t RCC_CFGR_PLLMUL = field_mask(18, 4);
inline constexpr std::uint32_t RCC_CFGR_PLLMUL_Pos = 18;
inline constexpr std::uint32_t RCC_CFGR_PLLMUL_9 = field_value(18, 0b0111);
inline constexpr std::uint32_t RCC_CFGR_USBPRE = 1U << 22;
inline constexpr std::uint32_t RCC_CFGR_MCO = field_mask(24, 3);

inline constexpr std::uint32_t RCC_CIR_LSIRDYF = 1U << 0;
inline constexpr std::uint32_t RCC_CIR_LSERDYF = 1U << 1;
inline constexpr std::uint32_t RCC_CIR_HSIRDYF = 1U << 2;
inline constexpr std::uint32_t RCC_CIR_HSERDYF = 1U << 3;
inline constexpr std::uint32_t RCC_CIR_PLLRDYF = 1U << 4;
inline constexpr std::uint32_t RCC_CIR_CSSF = 1U << 7;
inline constexpr std::uint32_t RCC_CIR_LSIRDYC = 1U << 16;
inline constexpr std::uint32_t RCC_CIR_LSERDYC = 1U << 17;
inline constexpr std::uint32_t RCC_CIR_HSIRDYC = 1U << 18;
inline constexpr std::uint32_t RCC_CIR_HSERDYC = 1U << 19;
inline constexpr std::uint32_t RCC_CIR_PLLRDYC = 1U << 20;
inline constexpr std::uint32_t RCC_CIR_CSSC = 1U << 23;

inline constexpr std::uint32_t RCC_AHBENR_DMA1EN = 1U << 0;
inline constexpr std::uint32_t RCC_AHBENR_SRAMEN = 1U << 2;
inline constexpr std::uint32_t RCC_AHBENR_FLITFEN = 1U << 4;

inline constexpr std::uint32_t RCC_APB2ENR_AFIOEN = 1U << 0;
inline constexpr std::uint32_t RCC_APB2ENR_IOPAEN = 1U << 2;
inline constexpr std::uint32_t RCC_APB2ENR_IOPBEN = 1U << 3;
inline constexpr std::uint32_t RCC_APB2ENR_IOPCEN = 1U << 4;
inline constexpr std::uint32_t RCC_APB2ENR_IOPDEN = 1U << 5;
inline constexpr std::uint32_t RCC_APB2ENR_SPI1EN = 1U << 12;

inline constexpr std::uint32_t RCC_APB1ENR_TIM2EN = 1U << 0;
inline constexpr std::uint32_t RCC_APB1ENR_USART2EN = 1U << 17;
inline constexpr std::uint32_t RCC_APB1ENR_USBEN = 1U << 23;

struct FLASH_TypeDef {
    Register<std::uint32_t> ACR;
};

inline constexpr Peripheral<FLASH_TypeDef, 0x40022000U> FLASH{};

inline constexpr std::uint32_t FLASH_ACR_LATENCY = field_mask(0, 3);
inline constexpr std::uint32_t FLASH_ACR_LATENCY_2 = field_value(0, 2);
inline constexpr std::uint32_t FLASH_ACR_HLFCYA = 1U << 3;
inline constexpr std::uint32_t FLASH_ACR_PRFTBE = 1U << 4;
inline constexpr std::uint32_t FLASH_ACR_PRFTBS = 1U << 5;

}  // namespace platform
