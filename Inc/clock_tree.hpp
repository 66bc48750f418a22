// The board's clock tree: 72 MHz from the 8 MHz crystal through the PLL;
// APB1 at 36 MHz, the rest at 72 MHz; USB at 48 MHz.
#pragma once

#include "platform/hal/rcc.hpp"

inline constexpr RCC_OscInitTypeDef BOARD_OSCILLATORS = {
    .OscillatorType = RCC_OSCILLATORTYPE_HSE,
    .HSEState = RCC_HSE_ON,
    .HSEPredivValue = RCC_HSE_PREDIV_DIV1,
    .PLL = {.PLLState = RCC_PLL_ON, .PLLSource = RCC_PLLSOURCE_HSE, .PLLMUL = RCC_PLL_MUL9},
};

inline constexpr RCC_ClkInitTypeDef BOARD_CLOCKS = {
    .ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2,
    .SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK,
    .AHBCLKDivider = RCC_SYSCLK_DIV1,
    .APB1CLKDivider = RCC_HCLK_DIV2,
    .APB2CLKDivider = RCC_HCLK_DIV1,
};

// Two wait states: the flash's rule above 48 MHz.
inline constexpr std::uint32_t BOARD_FLASH_LATENCY = FLASH_LATENCY_2;

inline constexpr RCC_PeriphCLKInitTypeDef BOARD_USB_CLOCK = {
    .PeriphClockSelection = RCC_PERIPHCLK_USB,
    .UsbClockSelection = RCC_USBCLKSOURCE_PLL_DIV1_5,
};
