// Clock control. No tick runs while the oscillators start, so every wait here
// is bounded by the core's cycle counter instead of the millisecond tick.
#include "platform/hal/cortex.hpp"
#include "platform/hal/rcc.hpp"

using namespace platform;

extern "C" {
constinit std::uint32_t SystemCoreClock = 72000000;
}

namespace {

constexpr std::uint8_t ahb_shift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr std::uint8_t apb_shift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

std::uint32_t hclk_now() {
    return HAL_RCC_GetSysClockFreq() >> ahb_shift[(RCC->CFGR.read() & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
}

// Polls until (register & mask) == wanted, for at most `timeout_ms` of core
// cycles at the clock the core runs on when the wait begins. The counter's
// difference is right across its wrap.
bool wait_for(const Register<std::uint32_t>& reg, std::uint32_t mask, std::uint32_t wanted,
              std::uint32_t timeout_ms) {
    CoreDebug->DEMCR.set(CoreDebug_DEMCR_TRCENA);
    DWT->CTRL.set(DWT_CTRL_CYCCNTENA);
    const std::uint32_t limit = hclk_now() / 1000U * timeout_ms;
    const std::uint32_t start = DWT->CYCCNT.read();
    while ((reg.read() & mask) != wanted) {
        if (DWT->CYCCNT.read() - start > limit) {
            return false;
        }
    }
    return true;
}

std::uint32_t system_clock_source() { return (RCC->CFGR.read() & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos; }

HAL_StatusTypeDef start_hse(const RCC_OscInitTypeDef& osc) {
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

HAL_StatusTypeDef start_pll(const RCC_OscInitTypeDef& osc) {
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

bool source_ready(std::uint32_t source) {
    const std::uint32_t cr = RCC->CR.read();
    switch (source) {
    case RCC_SYSCLKSOURCE_HSE: return (cr & RCC_CR_HSERDY) != 0U;
    case RCC_SYSCLKSOURCE_PLLCLK: return (cr & RCC_CR_PLLRDY) != 0U;
    default: return (cr & RCC_CR_HSIRDY) != 0U;
    }
}

void set_flash_latency(std::uint32_t latency) { FLASH->ACR.modify(FLASH_ACR_LATENCY, latency); }
std::uint32_t flash_latency() { return FLASH->ACR.read() & FLASH_ACR_LATENCY; }

}  // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* osc) {
    if (osc == nullptr) {
        return HAL_ERROR;
    }
    if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
        if (osc->HSEState == RCC_HSE_ON) {
            RCC->CFGR.modify(RCC_CFGR_PLLXTPRE, osc->HSEPredivValue);
        }
        if (const HAL_StatusTypeDef status = start_hse(*osc); status != HAL_OK) {
            return status;
        }
    }
    return start_pll(*osc);
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* clk, std::uint32_t FLatency) {
    if (clk == nullptr) {
        return HAL_ERROR;
    }
    // More wait states before a faster clock, fewer only after a slower one.
    if (FLatency > flash_latency()) {
        set_flash_latency(FLatency);
        if (flash_latency() != FLatency) {
            return HAL_ERROR;
        }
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
        if (!source_ready(clk->SYSCLKSource)) {
            return HAL_ERROR;
        }
        RCC->CFGR.modify(RCC_CFGR_SW, clk->SYSCLKSource);
        if (!wait_for(RCC->CFGR, RCC_CFGR_SWS, clk->SYSCLKSource << RCC_CFGR_SWS_Pos, RCC_LOCK_TIMEOUT_MS)) {
            return HAL_TIMEOUT;
        }
    }
    if (FLatency < flash_latency()) {
        set_flash_latency(FLatency);
        if (flash_latency() != FLatency) {
            return HAL_ERROR;
        }
    }
    if ((clk->ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
        RCC->CFGR.modify(RCC_CFGR_PPRE1, clk->APB1CLKDivider);
    }
    if ((clk->ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
        RCC->CFGR.modify(RCC_CFGR_PPRE2, clk->APB2CLKDivider << (RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos));
    }
    SystemCoreClock = hclk_now();
    // The millisecond tick restarts on the new clock, at the most urgent level.
    HAL_SYSTICK_Config(SystemCoreClock / 1000U);
    HAL_NVIC_SetPriority(SysTick_IRQn, 0U, 0U);
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(const RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
    if (PeriphClkInit == nullptr) {
        return HAL_ERROR;
    }
    if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USB) != 0U) {
        RCC->CFGR.modify(RCC_CFGR_USBPRE, PeriphClkInit->UsbClockSelection);
    }
    return HAL_OK;
}

std::uint32_t HAL_RCC_GetSysClockFreq() {
    const std::uint32_t cfgr = RCC->CFGR.read();
    switch ((cfgr & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos) {
    case RCC_SYSCLKSOURCE_HSE: return HSE_VALUE;
    case RCC_SYSCLKSOURCE_PLLCLK: {
        const std::uint32_t multiplier = ((cfgr & RCC_CFGR_PLLMUL) >> RCC_CFGR_PLLMUL_Pos) + 2U;
        const std::uint32_t input = (cfgr & RCC_CFGR_PLLSRC) == 0U ? HSI_VALUE / 2U
                                    : (cfgr & RCC_CFGR_PLLXTPRE) != 0U ? HSE_VALUE / 2U
                                                                        : HSE_VALUE;
        return input * (multiplier > 16U ? 16U : multiplier);
    }
    default: return HSI_VALUE;
    }
}

std::uint32_t HAL_RCC_GetHCLKFreq() { return SystemCoreClock; }

std::uint32_t HAL_RCC_GetPCLK1Freq() {
    return SystemCoreClock >> apb_shift[(RCC->CFGR.read() & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos];
}

std::uint32_t HAL_RCC_GetPCLK2Freq() {
    return SystemCoreClock >> apb_shift[(RCC->CFGR.read() & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos];
}

void platform::enable_clocks(Register<std::uint32_t>& enable_register, std::uint32_t bits) {
    enable_register.set(bits);
    static_cast<void>(enable_register.read());  // the clocks run once the write has landed
}

void __HAL_AFIO_REMAP_SWJ_NOJTAG() {
    // SWJ_CFG reads back undefined: write it on top of the other remap bits.
    const std::uint32_t others = AFIO->MAPR.read() & ~AFIO_MAPR_SWJ_CFG;
    AFIO->MAPR.write(others | AFIO_MAPR_SWJ_CFG_JTAGDISABLE);
}
