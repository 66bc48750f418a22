// Timer operations, for the general-purpose timers (no break, dead-time or
// complementary outputs).
#include "platform/hal/tim.hpp"

using namespace platform;

namespace {

void write_time_base(TIM_HandleTypeDef* htim) {
    TIM_TypeDef* tim = htim->Instance;
    const TIM_Base_InitTypeDef& init = htim->Init;
    tim->CR1.modify(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD | TIM_CR1_ARPE,
                    init.CounterMode | init.ClockDivision | init.AutoReloadPreload);
    tim->ARR.write(init.Period);
    tim->PSC.write(init.Prescaler);
    // The prescaler takes a new value only at an update event: make one now.
    tim->EGR.write(TIM_EGR_UG);
}

// Shared by the three time-base initialisations; only the first one of a
// handle calls the program's hook.
HAL_StatusTypeDef init_time_base(TIM_HandleTypeDef* htim, bool call_hook) {
    if (htim == nullptr || htim->Instance == nullptr) {
        return HAL_ERROR;
    }
    if (htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
        if (call_hook) {
            HAL_TIM_Base_MspInit(htim);
        }
    }
    htim->State = HAL_TIM_STATE_BUSY;
    write_time_base(htim);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

// The bits of one output-compare channel, from the channel's CCER shift.
struct ChannelBits {
    Register<std::uint32_t>* ccmr;
    Register<std::uint32_t>* ccr;
    unsigned ccmr_shift;  // 0 for channels 1 and 3, 8 for 2 and 4
    unsigned ccer_shift;
};

ChannelBits channel_bits(TIM_TypeDef* tim, std::uint32_t channel) {
    switch (channel) {
    case TIM_CHANNEL_1: return {&tim->CCMR1, &tim->CCR1, 0, TIM_CHANNEL_1};
    case TIM_CHANNEL_2: return {&tim->CCMR1, &tim->CCR2, 8, TIM_CHANNEL_2};
    case TIM_CHANNEL_3: return {&tim->CCMR2, &tim->CCR3, 0, TIM_CHANNEL_3};
    default: return {&tim->CCMR2, &tim->CCR4, 8, TIM_CHANNEL_4};
    }
}

bool valid_channel(std::uint32_t channel) {
    return channel == TIM_CHANNEL_1 || channel == TIM_CHANNEL_2 || channel == TIM_CHANNEL_3 ||
           channel == TIM_CHANNEL_4;
}

// Mode, polarity and pulse of one channel, written with its output disabled.
ChannelBits configure_output_compare(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* config,
                                     std::uint32_t channel) {
    TIM_TypeDef* tim = htim->Instance;
    const ChannelBits bits = channel_bits(tim, channel);
    tim->CCER.clear(TIM_CCER_CC1E << bits.ccer_shift);
    bits.ccmr->modify((TIM_CCMR1_OC1M | TIM_CCMR1_CC1S) << bits.ccmr_shift, config->OCMode << bits.ccmr_shift);
    bits.ccr->write(config->Pulse);
    tim->CCER.modify(TIM_CCER_CC1P << bits.ccer_shift, config->OCPolarity << bits.ccer_shift);
    return bits;
}

HAL_StatusTypeDef lock(TIM_HandleTypeDef* htim) {
    if (htim->Lock == HAL_LOCKED) {
        return HAL_BUSY;
    }
    htim->Lock = HAL_LOCKED;
    htim->State = HAL_TIM_STATE_BUSY;
    return HAL_OK;
}

HAL_StatusTypeDef unlock(TIM_HandleTypeDef* htim) {
    htim->State = HAL_TIM_STATE_READY;
    htim->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

}  // namespace

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) { return init_time_base(htim, true); }
HAL_StatusTypeDef HAL_TIM_OC_Init(TIM_HandleTypeDef* htim) { return init_time_base(htim, false); }
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) { return init_time_base(htim, false); }

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim, const TIM_ClockConfigTypeDef* config) {
    if (config == nullptr || config->ClockSource != TIM_CLOCKSOURCE_INTERNAL) {
        return HAL_ERROR;  // only the internal clock is supported
    }
    if (lock(htim) != HAL_OK) {
        return HAL_BUSY;
    }
    htim->Instance->SMCR.clear(TIM_SMCR_SMS | TIM_SMCR_TS | TIM_SMCR_ETF | TIM_SMCR_ETPS | TIM_SMCR_ECE |
                               TIM_SMCR_ETP);
    return unlock(htim);
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        const TIM_MasterConfigTypeDef* config) {
    if (lock(htim) != HAL_OK) {
        return HAL_BUSY;
    }
    htim->Instance->CR2.modify(TIM_CR2_MMS, config->MasterOutputTrigger);
    htim->Instance->SMCR.modify(TIM_SMCR_MSM, config->MasterSlaveMode);
    return unlock(htim);
}

HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* config,
                                           std::uint32_t Channel) {
    if (!valid_channel(Channel)) {
        return HAL_ERROR;
    }
    if (lock(htim) != HAL_OK) {
        return HAL_BUSY;
    }
    configure_output_compare(htim, config, Channel);
    return unlock(htim);
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* config,
                                            std::uint32_t Channel) {
    if (!valid_channel(Channel)) {
        return HAL_ERROR;
    }
    if (lock(htim) != HAL_OK) {
        return HAL_BUSY;
    }
    const ChannelBits bits = configure_output_compare(htim, config, Channel);
    // PWM takes a new pulse at the next update, never in mid-period.
    bits.ccmr->modify(TIM_CCMR1_OC1FE << bits.ccmr_shift,
                      (TIM_CCMR1_OC1PE | config->OCFastMode) << bits.ccmr_shift);
    return unlock(htim);
}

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

void __HAL_LINKDMA(TIM_HandleTypeDef* htim, TIM_DMA_ID id, DMA_HandleTypeDef* hdma) {
    htim->hdma[id] = hdma;
    hdma->Parent = htim;
}
