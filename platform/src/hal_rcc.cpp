// Clock control at run time, and what its inline set-up operations
// (platform/hal/rcc_setup.hpp) share. No tick runs while the oscillators
// start, so every wait here is bounded by the core's cycle counter instead of
// the millisecond tick.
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

}  // namespace

// The counter's difference is right across its wrap.
bool platform::rcc_setup::wait_for(const Register<std::uint32_t>& reg, std::uint32_t mask, std::uint32_t wanted,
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

void platform::rcc_setup::restart_tick() {
    SystemCoreClock = hclk_now();
    // The millisecond tick restarts on the new clock, at the most urgent level.
    HAL_SYSTICK_Config(SystemCoreClock / 1000U);
    HAL_NVIC_SetPriority(SysTick_IRQn, 0U, 0U);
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

void platform::enable_clocks(Register<std::uint32_t>& enable_register, std::uint32_t bits) {
    enable_register.set(bits);
    static_cast<void>(enable_register.read());  // the clocks run once the write has landed
}

void __HAL_AFIO_REMAP_SWJ_NOJTAG() {
    // SWJ_CFG reads back undefined: write it on top of the other remap bits.
    const std::uint32_t others = AFIO->MAPR.read() & ~AFIO_MAPR_SWJ_CFG;
    AFIO->MAPR.write(others | AFIO_MAPR_SWJ_CFG_JTAGDISABLE);
}
