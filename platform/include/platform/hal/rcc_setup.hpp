// The clock tree's set-up operations, inline for the same reason as the
// timer's (platform/hal/tim_setup.hpp): each runs once, with a configuration
// fixed when the firmware is built. Inlined by force: left to -Os, GCC keeps
// them out of line, and every call then carries the branches of every other
// configuration (some 280 bytes of flash). The waits and the tick's restart
// are shared, out of line in hal_rcc.cpp.
#pragma once

#include "platform/hal/rcc.hpp"

namespace platform::rcc_setup {

// Polls until (register & mask) == wanted, for at most `timeout_ms` of core
// cycles at the clock the core runs on when the wait begins.
bool wait_for(const Register<std::uint32_t>& reg, std::uint32_t mask, std::uint32_t wanted, std::uint32_t timeout_ms);

// SystemCoreClock from the clock tree as it now stands, and the millisecond
// tick restarted on it.
void restart_tick();

inline std::uint32_t system_clock_source() { return (RCC->CFGR.read() & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos; }

[[gnu::always_inline]] inline HAL_StatusTypeDef start_hse(const RCC_OscInitTypeDef& osc) {
    const bool hse_feeds_system = system_clock_source() == RCC_SYSCLKSOURCE_HSE ||
                                  (system_clock_source() == RCC_SYSCLKSOURCE_PLLCLK &&
                                   (RCC->CFGR.read() & RCC_CFGR_PLLSRC) != 0U);
    if (hse_feeds_system) {
        return osc.HSEState == RCC_HSE_OFF ? HAL_ERROR : HAL_OK;
    }
    if (osc.HSEState == RCC_HSE_ON) {
        RCC->CR.set(RCC_CR_HSEON);
        return wait_for(RCC->CR, RCC_CR_HSERDY, RCC_CR_HSERDY, HSE_STARTUP_TIMEOUT_MS) ? HAL_OK : HAL_TIMEOUT;
    }
    RCC->CR.clear(RCC_CR_HSEON | RCC_CR_HSEBYP);
    return wait_for(RCC->CR, RCC_CR_HSERDY, 0U, RCC_LOCK_TIMEOUT_MS) ? HAL_OK : HAL_TIMEOUT;
}

[[gnu::always_inline]] inline HAL_StatusTypeDef start_pll(const RCC_OscInitTypeDef& osc) {
    if (osc.PLL.PLLState == RCC_PLL_NONE) {
        return HAL_OK;
    }
    if (system_clock_source() == RCC_SYSCLKSOURCE_PLLCLK) {
        return HAL_ERROR;  // the running system clock cannot be reconfigured
    }
    RCC->CR.clear(RCC_CR_PLLON);
    if (!wait_for(RCC->CR, RCC_CR_PLLRDY, 0U, RCC_LOCK_TIMEOUT_MS)) {
        return HAL_TIMEOUT;
    }
    if (osc.PLL.PLLState != RCC_PLL_ON) {
        return HAL_OK;
    }
    RCC->CFGR.modify(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL,
                     osc.PLL.PLLSource | osc.HSEPredivValue | osc.PLL.PLLMUL);
    RCC->CR.set(RCC_CR_PLLON);
    return wait_for(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, RCC_LOCK_TIMEOUT_MS) ? HAL_OK : HAL_TIMEOUT;
}

[[gnu::always_inline]] inline bool source_ready(std::uint32_t source) {
    const std::uint32_t cr = RCC->CR.read();
    switch (source) {
    case RCC_SYSCLKSOURCE_HSE: return (cr & RCC_CR_HSERDY) != 0U;
    case RCC_SYSCLKSOURCE_PLLCLK: return (cr & RCC_CR_PLLRDY) != 0U;
    default: return (cr & RCC_CR_HSIRDY) != 0U;
    }
}

inline std::uint32_t flash_latency() { return FLASH->ACR.read() & FLASH_ACR_LATENCY; }

// False when the flash does not take the latency (it reads back otherwise).
inline bool set_flash_latency(std::uint32_t latency) {
    FLASH->ACR.modify(FLASH_ACR_LATENCY, latency);
    return flash_latency() == latency;
}

}  // namespace platform::rcc_setup

[[gnu::always_inline]] inline HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* osc) {
    using namespace platform;
    if (osc == nullptr) {
        return HAL_ERROR;
    }
    if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
        if (osc->HSEState == RCC_HSE_ON) {
            RCC->CFGR.modify(RCC_CFGR_PLLXTPRE, osc->HSEPredivValue);
        }
        if (const HAL_StatusTypeDef status = rcc_setup::start_hse(*osc); status != HAL_OK) {
            return status;
        }
    }
    return rcc_setup::start_pll(*osc);
}

[[gnu::always_inline]] inline HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* clk, std::uint32_t FLatency) {
    using namespace platform;
    if (clk == nullptr) {
        return HAL_ERROR;
    }
    // More wait states before a faster clock, fewer only after a slower one.
    if (FLatency > rcc_setup::flash_latency() && !rcc_setup::set_flash_latency(FLatency)) {
        return HAL_ERROR;
    }
    // While the clock changes, the APB buses being set run at HCLK / 16,
    // within their limits at any HCLK; they get their own dividers once it
    // has settled.
    RCC->CFGR.set(((clk->ClockType & RCC_CLOCKTYPE_PCLK1) != 0U ? RCC_CFGR_PPRE1 : 0U) |
                  ((clk->ClockType & RCC_CLOCKTYPE_PCLK2) != 0U ? RCC_CFGR_PPRE2 : 0U));
    if ((clk->ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
        RCC->CFGR.modify(RCC_CFGR_HPRE, clk->AHBCLKDivider);
    }
    if ((clk->ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        if (!rcc_setup::source_ready(clk->SYSCLKSource)) {
            return HAL_ERROR;
        }
        RCC->CFGR.modify(RCC_CFGR_SW, clk->SYSCLKSource);
        if (!rcc_setup::wait_for(RCC->CFGR, RCC_CFGR_SWS, clk->SYSCLKSource << RCC_CFGR_SWS_Pos,
                                 RCC_LOCK_TIMEOUT_MS)) {
            return HAL_TIMEOUT;
        }
    }
    if (FLatency < rcc_setup::flash_latency() && !rcc_setup::set_flash_latency(FLatency)) {
        return HAL_ERROR;
    }
    if ((clk->ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
        RCC->CFGR.modify(RCC_CFGR_PPRE1, clk->APB1CLKDivider);
    }
    if ((clk->ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
        RCC->CFGR.modify(RCC_CFGR_PPRE2, clk->APB2CLKDivider << (RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos));
    }
    rcc_setup::restart_tick();
    return HAL_OK;
}

inline HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(const RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
    using namespace platform;
    if (PeriphClkInit == nullptr) {
        return HAL_ERROR;
    }
    if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USB) != 0U) {
        RCC->CFGR.modify(RCC_CFGR_USBPRE, PeriphClkInit->UsbClockSelection);
    }
    return HAL_OK;
}
