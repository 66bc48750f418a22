// Blocking UART transmission, with time-outs counted on the millisecond
// tick; the set-up operations are inline in platform/hal/uart_setup.hpp.
#include "platform/hal/cortex.hpp"
#include "platform/hal/rcc.hpp"
#include "platform/hal/uart.hpp"

using namespace platform;

namespace {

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

void HAL_PCD_IRQHandler(PCD_HandleTypeDef* hpcd) {
    // The device is never started: a handle without an instance has nothing to serve.
    static_cast<void>(hpcd);
}
