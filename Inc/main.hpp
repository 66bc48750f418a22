// Bring-up of the board and the show that follows it.
#pragma once

#include <cstdint>

#include "platform/hal.hpp"

extern UART_HandleTypeDef huart2;
extern SPI_HandleTypeDef hspi1;

void SystemClock_Config();
void MX_GPIO_Init();
void MX_DMA_Init();
void MX_SPI1_Init();
void MX_USART2_UART_Init();
void MX_TIM2_Init();
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim);

// main's first step: every peripheral set up, in its fixed order.
void bringUpBoard();
// The show after bring-up: every cue from entry 0 to the last wipe.
void playShow();

// Where a failed bring-up step ends: an endless loop, interrupts left on.
// Kept out of line, so a debugger or emulator finds the board stopped here.
[[noreturn, gnu::noinline]] void Error_Handler();
void sendchar(std::uint8_t ch);
