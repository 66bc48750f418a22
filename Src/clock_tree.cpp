// The clock tree's set-up, in a file of its own so that a test image can
// replace it whole (the linker's --wrap reaches calls from other files only).
#include "clock_tree.hpp"

#include "main.hpp"

void SystemClock_Config() {
    if (HAL_RCC_OscConfig(&BOARD_OSCILLATORS) != HAL_OK) {
        Error_Handler();
    }
    if (HAL_RCC_ClockConfig(&BOARD_CLOCKS, BOARD_FLASH_LATENCY) != HAL_OK) {
        Error_Handler();
    }
    if (HAL_RCCEx_PeriphCLKConfig(&BOARD_USB_CLOCK) != HAL_OK) {
        Error_Handler();
    }

    // The show clock counts from this restart of the tick.
    HAL_SYSTICK_Config(HAL_RCC_GetHCLKFreq() / 1000U);
    HAL_SYSTICK_CLKSourceConfig(SYSTICK_CLKSOURCE_HCLK);
    HAL_NVIC_SetPriority(SysTick_IRQn, 1, 0);
}
