// Clock control: oscillators, PLL, bus dividers, peripheral clock gates.
#pragma once

#include "platform/hal/def.hpp"

// Fields not named by an initialiser are 0.
struct RCC_PLLInitTypeDef {
    std::uint32_t PLLState = 0;
    std::uint32_t PLLSource = 0;
    std::uint32_t PLLMUL = 0;
};

struct RCC_OscInitTypeDef {
    std::uint32_t OscillatorType = 0;
    std::uint32_t HSEState = 0;
    std::uint32_t HSEPredivValue = 0;
    std::uint32_t LSEState = 0;
    std::uint32_t HSIState = 0;
    std::uint32_t HSICalibrationValue = 0;
    std::uint32_t LSIState = 0;
    RCC_PLLInitTypeDef PLL = {};
};

struct RCC_ClkInitTypeDef {
    std::uint32_t ClockType = 0;
    std::uint32_t SYSCLKSource = 0;
    std::uint32_t AHBCLKDivider = 0;
    std::uint32_t APB1CLKDivider = 0;
    std::uint32_t APB2CLKDivider = 0;
};

struct RCC_PeriphCLKInitTypeDef {
    std::uint32_t PeriphClockSelection = 0;
    std::uint32_t RTCClockSelection = 0;
    std::uint32_t AdcClockSelection = 0;
    std::uint32_t UsbClockSelection = 0;
};

inline constexpr std::uint32_t HSE_VALUE = 8000000;  // the board's crystal
inline constexpr std::uint32_t HSI_VALUE = 8000000;

inline constexpr std::uint32_t RCC_OSCILLATORTYPE_NONE = 0x0;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSE = 0x1;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSI = 0x2;
inline constexpr std::uint32_t RCC_HSE_OFF = 0;
inline constexpr std::uint32_t RCC_HSE_ON = platform::RCC_CR_HSEON;
inline constexpr std::uint32_t RCC_HSE_PREDIV_DIV1 = 0;
inline constexpr std::uint32_t RCC_HSE_PREDIV_DIV2 = platform::RCC_CFGR_PLLXTPRE;
inline constexpr std::uint32_t RCC_PLL_NONE = 0;
inline constexpr std::uint32_t RCC_PLL_OFF = 1;
inline constexpr std::uint32_t RCC_PLL_ON = 2;
inline constexpr std::uint32_t RCC_PLLSOURCE_HSI_DIV2 = 0;
inline constexpr std::uint32_t RCC_PLLSOURCE_HSE = platform::RCC_CFGR_PLLSRC;
inline constexpr std::uint32_t RCC_PLL_MUL9 = platform::RCC_CFGR_PLLMUL_9;

inline constexpr std::uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1;
inline constexpr std::uint32_t RCC_CLOCKTYPE_HCLK = 0x2;
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4;
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK2 = 0x8;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSI = platform::RCC_CFGR_SW_HSI;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSE = platform::RCC_CFGR_SW_HSE;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_PLLCLK = platform::RCC_CFGR_SW_PLL;
inline constexpr std::uint32_t RCC_SYSCLK_DIV1 = 0;
// APB dividers as PPRE1 values; APB2's field sits three bits higher.
inline constexpr std::uint32_t RCC_HCLK_DIV1 = 0;
inline constexpr std::uint32_t RCC_HCLK_DIV2 = platform::RCC_CFGR_PPRE1_DIV2;
inline constexpr std::uint32_t FLASH_LATENCY_0 = 0;
inline constexpr std::uint32_t FLASH_LATENCY_1 = 1;
inline constexpr std::uint32_t FLASH_LATENCY_2 = 2;

inline constexpr std::uint32_t RCC_PERIPHCLK_USB = 0x10;
inline constexpr std::uint32_t RCC_USBCLKSOURCE_PLL = platform::RCC_CFGR_USBPRE;
inline constexpr std::uint32_t RCC_USBCLKSOURCE_PLL_DIV1_5 = 0;

// Start-up waits run before any tick exists, so they count core cycles on
// the DWT's cycle counter instead. The crystal gets 100 ms, fifty times a
// healthy 8 MHz crystal's start-up (2 ms); the PLL, the clock switch and an
// oscillator's stop get 2 ms, ten times the PLL's longest lock (200 us).
inline constexpr std::uint32_t HSE_STARTUP_TIMEOUT_MS = 100;
inline constexpr std::uint32_t RCC_LOCK_TIMEOUT_MS = 2;

std::uint32_t HAL_RCC_GetSysClockFreq();
std::uint32_t HAL_RCC_GetHCLKFreq();
std::uint32_t HAL_RCC_GetPCLK1Freq();

namespace platform {
// Sets the bits in an RCC enable register and reads it back, so that the
// clocks run before the next access to their peripherals.
void enable_clocks(Register<std::uint32_t>& enable_register, std::uint32_t bits);
}  // namespace platform

// One call each, of one shared function: nine copies of the same few
// instructions would cost more flash than the calls.
// NOLINTBEGIN: the platform's own names
inline void __HAL_RCC_DMA1_CLK_ENABLE() { platform::enable_clocks(platform::RCC->AHBENR, platform::RCC_AHBENR_DMA1EN); }
inline void __HAL_RCC_TIM2_CLK_ENABLE() { platform::enable_clocks(platform::RCC->APB1ENR, platform::RCC_APB1ENR_TIM2EN); }
inline void __HAL_RCC_USART2_CLK_ENABLE() {
    platform::enable_clocks(platform::RCC->APB1ENR, platform::RCC_APB1ENR_USART2EN);
}
inline void __HAL_RCC_AFIO_CLK_ENABLE() { platform::enable_clocks(platform::RCC->APB2ENR, platform::RCC_APB2ENR_AFIOEN); }
inline void __HAL_RCC_GPIOA_CLK_ENABLE() { platform::enable_clocks(platform::RCC->APB2ENR, platform::RCC_APB2ENR_IOPAEN); }
inline void __HAL_RCC_GPIOB_CLK_ENABLE() { platform::enable_clocks(platform::RCC->APB2ENR, platform::RCC_APB2ENR_IOPBEN); }
inline void __HAL_RCC_GPIOC_CLK_ENABLE() { platform::enable_clocks(platform::RCC->APB2ENR, platform::RCC_APB2ENR_IOPCEN); }
inline void __HAL_RCC_GPIOD_CLK_ENABLE() { platform::enable_clocks(platform::RCC->APB2ENR, platform::RCC_APB2ENR_IOPDEN); }
inline void __HAL_RCC_SPI1_CLK_ENABLE() { platform::enable_clocks(platform::RCC->APB2ENR, platform::RCC_APB2ENR_SPI1EN); }
// NOLINTEND
// JTAG-DP off, SW-DP on: frees PB3, PB4 and PA15.
void __HAL_AFIO_REMAP_SWJ_NOJTAG(); // NOLINT

// The core clock in Hz, as the platform last set it.
extern "C" std::uint32_t SystemCoreClock;
extern "C" void SystemInit();

// The set-up operations: HAL_RCC_OscConfig, HAL_RCC_ClockConfig and
// HAL_RCCEx_PeriphCLKConfig.
#include "platform/hal/rcc_setup.hpp"  // IWYU pragma: export
