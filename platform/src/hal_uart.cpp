// UART and SPI operations: initialisation, and blocking transmission with
// time-outs counted on the millisecond tick.
#include "platform/hal/cortex.hpp"
#include "platform/hal/rcc.hpp"
#include "platform/hal/uart.hpp"

using namespace platform;

namespace {

// USARTDIV in sixteenths, rounded to the nearest: mantissa and fraction in
// the layout of BRR.
std::uint32_t baud_rate_register(std::uint32_t clock, std::uint32_t baud) {
    return (clock + baud / 2U) / baud;
}

// Waits until the flag is set; false once more than `timeout` ms have passed
// since `start`. A poll of the hardware, not a wait for an interrupt: no idle hint.
bool wait_for_flag(const UART_HandleTypeDef* huart, std::uint32_t flag, std::uint32_t start,
                   std::uint32_t timeout) {
    while ((huart->Instance->SR.read() & flag) == 0U) {
        if (HAL_GetTick() - start > timeout) {
            return false;
        }
    }
    return true;
}

HAL_StatusTypeDef give_up(UART_HandleTypeDef* huart) {
    huart->gState = HAL_UART_STATE_READY;
    huart->Lock = HAL_UNLOCKED;
    return HAL_TIMEOUT;
}

}  // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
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
    usart->CR2.modify(USART_CR2_STOP, init.StopBits);
    usart->CR1.modify(USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE,
                      init.WordLength | init.Parity | init.Mode);
    usart->CR3.modify(USART_CR3_RTSE | USART_CR3_CTSE, init.HwFlowCtl);
    // USART2 sits on APB1; only USART1 would take APB2.
    usart->BRR.write(baud_rate_register(HAL_RCC_GetPCLK1Freq(), init.BaudRate));
    usart->CR2.clear(USART_CR2_LINEN | USART_CR2_CLKEN);
    usart->CR3.clear(USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
    usart->CR1.set(USART_CR1_UE);
    huart->ErrorCode = 0U;
    huart->gState = HAL_UART_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData, std::uint16_t Size,
                                    std::uint32_t Timeout) {
    if (huart->gState != HAL_UART_STATE_READY) {
        return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0U) {
        return HAL_ERROR;
    }
    if (huart->Lock == HAL_LOCKED) {
        return HAL_BUSY;
    }
    huart->Lock = HAL_LOCKED;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    const std::uint32_t start = HAL_GetTick();
    for (std::uint16_t sent = 0; sent < Size; ++sent) {
        if (!wait_for_flag(huart, USART_SR_TXE, start, Timeout)) {
            return give_up(huart);
        }
        huart->Instance->DR.write(pData[sent]);
    }
    if (!wait_for_flag(huart, USART_SR_TC, start, Timeout)) {
        return give_up(huart);
    }
    huart->gState = HAL_UART_STATE_READY;
    huart->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* hspi) {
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

void HAL_PCD_IRQHandler(PCD_HandleTypeDef* hpcd) {
    // The device is never started: a handle without an instance has nothing to serve.
    static_cast<void>(hpcd);
}
