// The serial peripherals' set-up operations, inline for the same reason as
// the timer's (platform/hal/tim_setup.hpp): each runs once, with a
// configuration fixed when the firmware is built.
#pragma once

#include "platform/hal/rcc.hpp"
#include "platform/hal/uart.hpp"

namespace platform::uart_setup {

// USARTDIV in sixteenths, rounded to the nearest: mantissa and fraction in
// the layout of BRR.
constexpr std::uint32_t baud_rate_register(std::uint32_t clock, std::uint32_t baud) {
    return (clock + baud / 2U) / baud;
}

}  // namespace platform::uart_setup

inline HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
    using namespace platform;
    if (huart == nullptr || huart->Instance == nullptr) {
        return HAL_ERROR;
    }
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;
    USART_TypeDef* usart = huart->Instance;
    const UART_InitTypeDef& init = huart->Init;
    usart->CR1.clear(USART_CR1_UE);
    // Asynchronous mode: no LIN, clock output, smartcard, half duplex or IrDA.
    usart->CR2.modify(USART_CR2_STOP | USART_CR2_LINEN | USART_CR2_CLKEN, init.StopBits);
    usart->CR1.modify(USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE,
                      init.WordLength | init.Parity | init.Mode);
    usart->CR3.modify(USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN,
                      init.HwFlowCtl);
    // USART2 sits on APB1; only USART1 would take APB2.
    usart->BRR.write(uart_setup::baud_rate_register(HAL_RCC_GetPCLK1Freq(), init.BaudRate));
    usart->CR1.set(USART_CR1_UE);
    huart->ErrorCode = 0U;
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

inline HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
    using namespace platform;
    if (hspi == nullptr || hspi->Instance == nullptr) {
        return HAL_ERROR;
    }
    if (hspi->State == HAL_SPI_STATE_RESET) {
        hspi->Lock = HAL_UNLOCKED;
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    SPI_TypeDef* spi = hspi->Instance;
    const SPI_InitTypeDef& init = hspi->Init;
    spi->CR1.clear(SPI_CR1_SPE);
    spi->CR1.write(init.Mode | init.Direction | init.DataSize | init.CLKPolarity | init.CLKPhase |
                   (init.NSS & SPI_CR1_SSM) | init.BaudRatePrescaler | init.FirstBit | init.CRCCalculation);
    spi->CR2.write(((init.NSS >> 16) & SPI_CR2_SSOE) | init.TIMode);
    spi->CRCPR.write(init.CRCPolynomial);
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}
