// Reset-time clock state and the platform's own initialisation.
#include "platform/hal/cortex.hpp"
#include "platform/hal/rcc.hpp"
#include "platform/hal/system.hpp"

using namespace platform;

namespace {
constexpr std::uint32_t FLASH_START = 0x08000000U;
}

extern "C" void SystemInit() {
    RCC->CR.set(RCC_CR_HSION);
    RCC->CFGR.clear(RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_ADCPRE |
                    RCC_CFGR_MCO);
    RCC->CR.clear(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
    RCC->CR.clear(RCC_CR_HSEBYP);
    RCC->CFGR.clear(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL | RCC_CFGR_USBPRE);
    RCC->CIR.write(RCC_CIR_LSIRDYC | RCC_CIR_LSERDYC | RCC_CIR_HSIRDYC | RCC_CIR_HSERDYC | RCC_CIR_PLLRDYC |
                   RCC_CIR_CSSC);
    SCB->VTOR.write(FLASH_START);
}

void __HAL_FLASH_PREFETCH_BUFFER_ENABLE() { FLASH->ACR.set(FLASH_ACR_PRFTBE); }

HAL_StatusTypeDef HAL_Init() {
    __HAL_FLASH_PREFETCH_BUFFER_ENABLE();
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    HAL_MspInit();
    return HAL_OK;
}
