// Timer operations at run time; the set-up ones are inline in
// platform/hal/tim_setup.hpp.
#include "platform/hal/tim.hpp"

using namespace platform;

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim) {
    // Each interrupt enable sits at the bit of its status flag, and every
    // callback of this platform is empty: handling the raised and enabled
    // flags is clearing them, all in one write (a flag clears where 0 is
    // written). Kept short: during a latch it runs once every bit period.
    static_assert(TIM_DIER_UIE == TIM_SR_UIF && TIM_DIER_CC1IE == TIM_SR_CC1IF && TIM_DIER_CC2IE == TIM_SR_CC2IF &&
                  TIM_DIER_CC3IE == TIM_SR_CC3IF && TIM_DIER_CC4IE == TIM_SR_CC4IF && TIM_DIER_TIE == TIM_SR_TIF);
    constexpr std::uint32_t interrupt_flags =
        TIM_SR_UIF | TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC3IF | TIM_SR_CC4IF | TIM_SR_TIF;
    TIM_TypeDef* tim = htim->Instance;
    const std::uint32_t handled = tim->SR.read() & tim->DIER.read() & interrupt_flags;
    if (handled != 0U) {
        tim->SR.write(~handled);
    }
}

void __HAL_TIM_DISABLE(TIM_HandleTypeDef* htim) {
    constexpr std::uint32_t outputs = TIM_CCER_CC1E | TIM_CCER_CC2E | TIM_CCER_CC3E | TIM_CCER_CC4E;
    if ((htim->Instance->CCER.read() & outputs) == 0U) {
        htim->Instance->CR1.clear(TIM_CR1_CEN);
    }
}

