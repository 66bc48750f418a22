// USART and SPI registers.
#pragma once

#include "platform/register.hpp"

namespace platform {

struct USART_TypeDef {
    Register<std::uint32_t> SR;
    Register<std::uint32_t> DR;
    Register<std::uint32_t> BRR;
    Register<std::uint32_t> CR1;
    Register<std::uint32_t> CR2;
    Register<std::uint32_t> CR3;
    Register<std::uint32_t> GTPR;
};

inline constexpr Peripheral<USART_TypeDef, 0x40004400U> USART2{};

inline constexpr std::uint32_t USART_SR_PE = 1U << 0;
inline constexpr std::uint32_t USART_SR_FE = 1U << 1;
inline constexpr std::uint32_t USART_SR_NE = 1U << 2;
inline constexpr std::uint32_t USART_SR_ORE = 1U << 3;
inline constexpr std::uint32_t USART_SR_IDLE = 1U << 4;
inline constexpr std::uint32_t USART_SR_RXNE = 1U << 5;
inline constexpr std::uint32_t USART_SR_TC = 1U << 6;
inline constexpr std::uint32_t USART_SR_TXE = 1U << 7;
inline constexpr std::uint32_t USART_BRR_DIV_Fraction = field_mask(0, 4);
inline constexpr std::uint32_t USART_BRR_DIV_Mantissa = field_mask(4, 12);
inline constexpr std::uint32_t USART_BRR_DIV_Mantissa_Pos = 4;
inline constexpr std::uint32_t USART_CR1_RE = 1U << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1U << 3;
inline constexpr std::uint32_t USART_CR1_TCIE = 1U << 6;
inline constexpr std::uint32_t USART_CR1_TXEIE = 1U << 7;
inline constexpr std::uint32_t USART_CR1_PS = 1U << 9;
inline constexpr std::uint32_t USART_CR1_PCE = 1U << 10;
inline constexpr std::uint32_t USART_CR1_M = 1U << 12;
inline constexpr std::uint32_t USART_CR1_UE = 1U << 13;
inline constexpr std::uint32_t USART_CR2_CLKEN = 1U << 11;
inline constexpr std::uint32_t USART_CR2_STOP = field_mask(12, 2);
inline constexpr std::uint32_t USART_CR2_LINEN = 1U << 14;
inline constexpr std::uint32_t USART_CR3_IREN = 1U << 1;
inline constexpr std::uint32_t USART_CR3_HDSEL = 1U << 3;
inline constexpr std::uint32_t USART_CR3_SCEN = 1U << 5;
inline constexpr std::uint32_t USART_CR3_RTSE = 1U << 8;
inline constexpr std::uint32_t USART_CR3_CTSE = 1U << 9;

struct SPI_TypeDef {
    Register<std::uint32_t> CR1;
    Register<std::uint32_t> CR2;
    Register<std::uint32_t> SR;
    Register<std::uint32_t> DR;
    Register<std::uint32_t> CRCPR;
    Register<std::uint32_t> RXCRCR;
    Register<std::uint32_t> TXCRCR;
    Register<std::uint32_t> I2SCFGR;
    Register<std::uint32_t> I2SPR;
};

inline constexpr Peripheral<SPI_TypeDef, 0x40013000U> SPI1{};

inline constexpr std::uint32_t SPI_CR1_CPHA = 1U << 0;
inline constexpr std::uint32_t SPI_CR1_CPOL = 1U << 1;
inline constexpr std::uint32_t SPI_CR1_MSTR = 1U << 2;
inline constexpr std::uint32_t SPI_CR1_BR = field_mask(3, 3);
inline constexpr std::uint32_t SPI_CR1_BR_Pos = 3;
inline constexpr std::uint32_t SPI_CR1_SPE = 1U << 6;
inline constexpr std::uint32_t SPI_CR1_LSBFIRST = 1U << 7;
inline constexpr std::uint32_t SPI_CR1_SSI = 1U << 8;
inline constexpr std::uint32_t SPI_CR1_SSM = 1U << 9;
inline constexpr std::uint32_t SPI_CR1_RXONLY = 1U << 10;
inline constexpr std::uint32_t SPI_CR1_DFF = 1U << 11;
inline constexpr std::uint32_t SPI_CR1_CRCEN = 1U << 13;
inline constexpr std::uint32_t SPI_CR1_BIDIMODE = 1U << 15;
inline constexpr std::uint32_t SPI_CR2_SSOE = 1U << 2;

}  // namespace platform
