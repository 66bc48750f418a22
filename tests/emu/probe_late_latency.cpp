// Brings the clocks up as the board does, but switches to 72 MHz with flash
// still at 0 wait states and raises the latency only afterwards: the chip
// would fetch garbage in between. Linked only into a test image, with --wrap
// on SystemClock_Config.
#include "clock_tree.hpp"
#include "main.hpp"

void late_latency_clock_config() asm("__wrap__Z18SystemClock_Configv");

void late_latency_clock_config() {
    if (HAL_RCC_OscConfig(&BOARD_OSCILLATORS) != HAL_OK ||
        HAL_RCC_ClockConfig(&BOARD_CLOCKS, FLASH_LATENCY_0) != HAL_OK) {
        Error_Handler();
    }
    platform::FLASH->ACR.modify(platform::FLASH_ACR_LATENCY, BOARD_FLASH_LATENCY);
}
