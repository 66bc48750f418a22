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

// The clocks the tree above gives, worked out from it at compile time for
// whoever must time what the chip does without running it (the tools' bit
// period). RM0008 7.2: the PLL multiplies its input by PLLMUL's code + 2 (16
// at most); a timer on APB1 runs at twice PCLK1 whenever APB1's prescaler
// divides.
namespace board_clocks {

constexpr std::uint32_t sysclk_hz(const RCC_OscInitTypeDef& osc, const RCC_ClkInitTypeDef& clk) {
    if (clk.SYSCLKSource == RCC_SYSCLKSOURCE_HSE) {
        return HSE_VALUE;
    }
    if (clk.SYSCLKSource != RCC_SYSCLKSOURCE_PLLCLK) {
        return HSI_VALUE;
    }
    const std::uint32_t input = osc.PLL.PLLSource != RCC_PLLSOURCE_HSE            ? HSI_VALUE / 2U
                                : osc.HSEPredivValue == RCC_HSE_PREDIV_DIV2 ? HSE_VALUE / 2U
                                                                            : HSE_VALUE;
    const std::uint32_t multiplier = ((osc.PLL.PLLMUL & platform::RCC_CFGR_PLLMUL) >> platform::RCC_CFGR_PLLMUL_Pos) + 2U;
    return input * (multiplier > 16U ? 16U : multiplier);
}

// HPRE's codes 8..15 divide by 2, 4, 8, 16, 64, 128, 256, 512.
constexpr std::uint32_t hclk_hz(std::uint32_t sysclk, const RCC_ClkInitTypeDef& clk) {
    constexpr unsigned shifts[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    const std::uint32_t code = (clk.AHBCLKDivider & platform::RCC_CFGR_HPRE) >> platform::RCC_CFGR_HPRE_Pos;
    return code < 8U ? sysclk : sysclk >> shifts[code - 8U];
}

// PPRE1's codes 4..7 divide by 2, 4, 8, 16.
constexpr std::uint32_t apb1_timer_hz(std::uint32_t hclk, const RCC_ClkInitTypeDef& clk) {
    const std::uint32_t code = (clk.APB1CLKDivider & platform::RCC_CFGR_PPRE1) >> platform::RCC_CFGR_PPRE1_Pos;
    return code < 4U ? hclk : (hclk >> (code - 3U)) * 2U;
}

}  // namespace board_clocks

inline constexpr std::uint32_t BOARD_HCLK_HZ =
    board_clocks::hclk_hz(board_clocks::sysclk_hz(BOARD_OSCILLATORS, BOARD_CLOCKS), BOARD_CLOCKS);
// TIM2's clock, which paces the LED stream's bit periods.
inline constexpr std::uint32_t BOARD_TIM2_CLOCK_HZ = board_clocks::apb1_timer_hz(BOARD_HCLK_HZ, BOARD_CLOCKS);
