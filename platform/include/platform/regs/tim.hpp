// General-purpose timer registers (TIM2 to TIM4 share this layout).
#pragma once

#include "platform/register.hpp"

namespace platform {

struct TIM_TypeDef {
    Register<std::uint32_t> CR1;
    Register<std::uint32_t> CR2;
    Register<std::uint32_t> SMCR;
    Register<std::uint32_t> DIER;
    Register<std::uint32_t> SR;
    Register<std::uint32_t> EGR;
    Register<std::uint32_t> CCMR1;
    Register<std::uint32_t> CCMR2;
    Register<std::uint32_t> CCER;
    Register<std::uint32_t> CNT;
    Register<std::uint32_t> PSC;
    Register<std::uint32_t> ARR;
    Register<std::uint32_t> RESERVED0;  // RCR exists on advanced timers only
    Register<std::uint32_t> CCR1;
    Register<std::uint32_t> CCR2;
    Register<std::uint32_t> CCR3;
    Register<std::uint32_t> CCR4;
    Register<std::uint32_t> RESERVED1;  // BDTR exists on advanced timers only
    Register<std::uint32_t> DCR;
    Register<std::uint32_t> DMAR;
};

inline constexpr Peripheral<TIM_TypeDef, 0x40000000U> TIM2{};

inline constexpr std::uint32_t TIM_CR1_CEN = 1U << 0;
inline constexpr std::uint32_t TIM_CR1_UDIS = 1U << 1;
inline constexpr std::uint32_t TIM_CR1_URS = 1U << 2;
inline constexpr std::uint32_t TIM_CR1_OPM = 1U << 3;
inline constexpr std::uint32_t TIM_CR1_DIR = 1U << 4;
inline constexpr std::uint32_t TIM_CR1_CMS = field_mask(5, 2);
inline constexpr std::uint32_t TIM_CR1_ARPE = 1U << 7;
inline constexpr std::uint32_t TIM_CR1_CKD = field_mask(8, 2);

inline constexpr std::uint32_t TIM_CR2_CCDS = 1U << 3;
inline constexpr std::uint32_t TIM_CR2_MMS = field_mask(4, 3);
inline constexpr std::uint32_t TIM_CR2_TI1S = 1U << 7;

inline constexpr std::uint32_t TIM_SMCR_SMS = field_mask(0, 3);
inline constexpr std::uint32_t TIM_SMCR_TS = field_mask(4, 3);
inline constexpr std::uint32_t TIM_SMCR_MSM = 1U << 7;
inline constexpr std::uint32_t TIM_SMCR_ETF = field_mask(8, 4);
inline constexpr std::uint32_t TIM_SMCR_ETPS = field_mask(12, 2);
inline constexpr std::uint32_t TIM_SMCR_ECE = 1U << 14;
inline constexpr std::uint32_t TIM_SMCR_ETP = 1U << 15;

inline constexpr std::uint32_t TIM_DIER_UIE = 1U << 0;
inline constexpr std::uint32_t TIM_DIER_CC1IE = 1U << 1;
inline constexpr std::uint32_t TIM_DIER_CC2IE = 1U << 2;
inline constexpr std::uint32_t TIM_DIER_CC3IE = 1U << 3;
inline constexpr std::uint32_t TIM_DIER_CC4IE = 1U << 4;
inline constexpr std::uint32_t TIM_DIER_TIE = 1U << 6;
inline constexpr std::uint32_t TIM_DIER_UDE = 1U << 8;
inline constexpr std::uint32_t TIM_DIER_CC1DE = 1U << 9;
inline constexpr std::uint32_t TIM_DIER_CC2DE = 1U << 10;
inline constexpr std::uint32_t TIM_DIER_CC3DE = 1U << 11;
inline constexpr std::uint32_t TIM_DIER_CC4DE = 1U << 12;
inline constexpr std::uint32_t TIM_DIER_TDE = 1U << 14;

inline constexpr std::uint32_t TIM_SR_UIF = 1U << 0;
inline constexpr std::uint32_t TIM_SR_CC1IF = 1U << 1;
inline constexpr std::uint32_t TIM_SR_CC2IF = 1U << 2;
inline constexpr std::uint32_t TIM_SR_CC3IF = 1U << 3;
inline constexpr std::uint32_t TIM_SR_CC4IF = 1U << 4;
inline constexpr std::uint32_t TIM_SR_TIF = 1U << 6;
inline constexpr std::uint32_t TIM_SR_CC1OF = 1U << 9;
inline constexpr std::uint32_t TIM_SR_CC2OF = 1U << 10;
inline constexpr std::uint32_t TIM_SR_CC3OF = 1U << 11;
inline constexpr std::uint32_t TIM_SR_CC4OF = 1U << 12;

inline constexpr std::uint32_t TIM_EGR_UG = 1U << 0;
inline constexpr std::uint32_t TIM_EGR_CC1G = 1U << 1;
inline constexpr std::uint32_t TIM_EGR_CC2G = 1U << 2;
inline constexpr std::uint32_t TIM_EGR_CC3G = 1U << 3;
inline constexpr std::uint32_t TIM_EGR_CC4G = 1U << 4;
inline constexpr std::uint32_t TIM_EGR_TG = 1U << 6;

inline constexpr std::uint32_t TIM_CCMR1_CC1S = field_mask(0, 2);
inline constexpr std::uint32_t TIM_CCMR1_OC1FE = 1U << 2;
inline constexpr std::uint32_t TIM_CCMR1_OC1PE = 1U << 3;
inline constexpr std::uint32_t TIM_CCMR1_OC1M = field_mask(4, 3);
inline constexpr std::uint32_t TIM_CCMR1_OC1M_Pos = 4;
inline constexpr std::uint32_t TIM_CCMR1_OC1CE = 1U << 7;
inline constexpr std::uint32_t TIM_CCMR1_CC2S = field_mask(8, 2);
inline constexpr std::uint32_t TIM_CCMR1_OC2FE = 1U << 10;
inline constexpr std::uint32_t TIM_CCMR1_OC2PE = 1U << 11;
inline constexpr std::uint32_t TIM_CCMR1_OC2M = field_mask(12, 3);
inline constexpr std::uint32_t TIM_CCMR1_OC2M_Pos = 12;
inline constexpr std::uint32_t TIM_CCMR1_OC2CE = 1U << 15;

inline constexpr std::uint32_t TIM_CCER_CC1E = 1U << 0;
inline constexpr std::uint32_t TIM_CCER_CC1P = 1U << 1;
inline constexpr std::uint32_t TIM_CCER_CC2E = 1U << 4;
inline constexpr std::uint32_t TIM_CCER_CC2P = 1U << 5;
inline constexpr std::uint32_t TIM_CCER_CC3E = 1U << 8;
inline constexpr std::uint32_t TIM_CCER_CC3P = 1U << 9;
inline constexpr std::uint32_t TIM_CCER_CC4E = 1U << 12;
inline constexpr std::uint32_t TIM_CCER_CC4P = 1U << 13;

}  // namespace platform
