// Switches to 72 MHz with flash still at 0 wait states and raises the
// latency only afterwards: the chip would fetch garbage in between.
// Linked only into a test image, with --wrap on HAL_RCC_ClockConfig.
#include "platform/hal/rcc.hpp"

using ClockConfig = HAL_StatusTypeDef(const RCC_ClkInitTypeDef*, std::uint32_t);
ClockConfig real_clock_config asm("__real__Z19HAL_RCC_ClockConfigPK18RCC_ClkInitTypeDefm");
ClockConfig late_latency_clock_config asm("__wrap__Z19HAL_RCC_ClockConfigPK18RCC_ClkInitTypeDefm");

HAL_StatusTypeDef late_latency_clock_config(const RCC_ClkInitTypeDef* clk, std::uint32_t latency) {
    const HAL_StatusTypeDef status = real_clock_config(clk, FLASH_LATENCY_0);
    platform::FLASH->ACR.modify(platform::FLASH_ACR_LATENCY, latency);
    return status;
}
