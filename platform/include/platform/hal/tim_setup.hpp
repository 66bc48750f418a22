// The timer's set-up operations, inline: each runs once, with a configuration
// fixed when the firmware is built, so every call is compiled for its own
// arguments. What its configuration never reaches, checks with a constant
// outcome among them, costs no flash; for any other caller the checks hold.
#pragma once

#include "platform/hal/tim.hpp"

namespace platform::tim_setup {

inline void write_time_base(TIM_HandleTypeDef* htim) {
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
inline HAL_StatusTypeDef init_time_base(TIM_HandleTypeDef* htim, bool call_hook) {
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

inline HAL_StatusTypeDef lock(TIM_HandleTypeDef* htim) {
    if (htim->Lock == HAL_LOCKED) {
        return HAL_BUSY;
    }
    htim->Lock = HAL_LOCKED;
    htim->State = HAL_TIM_STATE_BUSY;
    return HAL_OK;
}

inline HAL_StatusTypeDef unlock(TIM_HandleTypeDef* htim) {
    htim->State = HAL_TIM_STATE_READY;
    htim->Lock = HAL_UNLOCKED;
    return HAL_OK;
}

// Mode, polarity and pulse of one channel, written with its output disabled;
// `mode_clear` and `mode_set` are further CCMR bits in channel 1's place.
// A channel is named by the shift of its bits in CCER (0, 4, 8, 12): channels
// 1 and 2 share CCMR1, 3 and 4 CCMR2, the even ones in its upper byte.
inline HAL_StatusTypeDef configure_channel(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* config,
                                           std::uint32_t channel, std::uint32_t mode_clear,
                                           std::uint32_t mode_set) {
    if (channel > TIM_CHANNEL_4 || channel % 4U != 0U) {
        return HAL_ERROR;
    }
    if (lock(htim) != HAL_OK) {
        return HAL_BUSY;
    }
    TIM_TypeDef* tim = htim->Instance;
    Register<std::uint32_t>& ccmr = channel < TIM_CHANNEL_3 ? tim->CCMR1 : tim->CCMR2;
    const unsigned ccmr_shift = (channel & 4U) << 1;
    tim->CCER.clear(TIM_CCER_CC1E << channel);
    ccmr.modify((TIM_CCMR1_OC1M | TIM_CCMR1_CC1S | mode_clear) << ccmr_shift,
                (config->OCMode | mode_set) << ccmr_shift);
    switch (channel) {
    case TIM_CHANNEL_1: tim->CCR1.write(config->Pulse); break;
    case TIM_CHANNEL_2: tim->CCR2.write(config->Pulse); break;
    case TIM_CHANNEL_3: tim->CCR3.write(config->Pulse); break;
    default: tim->CCR4.write(config->Pulse); break;
    }
    tim->CCER.modify(TIM_CCER_CC1P << channel, config->OCPolarity << channel);
    return unlock(htim);
}

inline HAL_StatusTypeDef config_clock_source(TIM_HandleTypeDef* htim, const TIM_ClockConfigTypeDef* config) {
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

inline HAL_StatusTypeDef master_config(TIM_HandleTypeDef* htim, const TIM_MasterConfigTypeDef* config) {
    if (lock(htim) != HAL_OK) {
        return HAL_BUSY;
    }
    htim->Instance->CR2.modify(TIM_CR2_MMS, config->MasterOutputTrigger);
    htim->Instance->SMCR.modify(TIM_SMCR_MSM, config->MasterSlaveMode);
    return unlock(htim);
}

}  // namespace platform::tim_setup

inline HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
    return platform::tim_setup::init_time_base(htim, true);
}
inline HAL_StatusTypeDef HAL_TIM_OC_Init(TIM_HandleTypeDef* htim) {
    return platform::tim_setup::init_time_base(htim, false);
}
inline HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef* htim) {
    return platform::tim_setup::init_time_base(htim, false);
}

inline HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* htim,
                                                   const TIM_ClockConfigTypeDef* sClockSourceConfig) {
    return platform::tim_setup::config_clock_source(htim, sClockSourceConfig);
}

inline HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                               const TIM_MasterConfigTypeDef* sMasterConfig) {
    return platform::tim_setup::master_config(htim, sMasterConfig);
}

inline HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* sConfig,
                                                  std::uint32_t Channel) {
    return platform::tim_setup::configure_channel(htim, sConfig, Channel, 0U, 0U);
}

// PWM takes a new pulse at the next update, never in mid-period.
inline HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef* htim, const TIM_OC_InitTypeDef* sConfig,
                                                   std::uint32_t Channel) {
    return platform::tim_setup::configure_channel(htim, sConfig, Channel, platform::TIM_CCMR1_OC1FE,
                                                  platform::TIM_CCMR1_OC1PE | sConfig->OCFastMode);
}

// Records which DMA handle serves a timer request, and the timer as its parent.
inline void __HAL_LINKDMA(TIM_HandleTypeDef* htim, TIM_DMA_ID id, DMA_HandleTypeDef* hdma) {  // NOLINT
    htim->hdma[id] = hdma;
    hdma->Parent = htim;
}
