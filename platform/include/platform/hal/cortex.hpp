// NVIC, SysTick and the millisecond tick.
#pragma once

#include "platform/hal/def.hpp"

// AIRCR PRIGROUP values, named by the number of pre-emption bits they leave.
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_0 = 7;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_1 = 6;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_2 = 5;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_3 = 4;
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_4 = 3;

inline constexpr std::uint32_t SYSTICK_CLKSOURCE_HCLK_DIV8 = 0;
inline constexpr std::uint32_t SYSTICK_CLKSOURCE_HCLK = platform::SysTick_CTRL_CLKSOURCE;

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority, std::uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
std::uint32_t HAL_SYSTICK_Config(std::uint32_t TicksNumb);
void HAL_SYSTICK_CLKSourceConfig(std::uint32_t CLKSource);
void HAL_SYSTICK_IRQHandler();
void HAL_IncTick();
std::uint32_t HAL_GetTick();

// The core's interrupt masks, under the names firmware knows them by.
// PRIMASK holds back every interrupt but NMI and HardFault, FAULTMASK all
// but NMI; BASEPRI those whose group priority is not above its own.
inline void __disable_irq() { platform::write_mask(platform::CoreMask::Primask, 1U); }   // NOLINT
inline void __enable_irq() { platform::write_mask(platform::CoreMask::Primask, 0U); }    // NOLINT
inline std::uint32_t __get_PRIMASK() { return platform::read_mask(platform::CoreMask::Primask); }  // NOLINT
inline void __disable_fault_irq() { platform::write_mask(platform::CoreMask::Faultmask, 1U); }  // NOLINT
inline void __enable_fault_irq() { platform::write_mask(platform::CoreMask::Faultmask, 0U); }   // NOLINT
inline std::uint32_t __get_FAULTMASK() { return platform::read_mask(platform::CoreMask::Faultmask); }  // NOLINT
inline void __set_FAULTMASK(std::uint32_t value) { platform::write_mask(platform::CoreMask::Faultmask, value & 1U); }  // NOLINT
inline std::uint32_t __get_BASEPRI() { return platform::read_mask(platform::CoreMask::Basepri); }  // NOLINT
inline void __set_BASEPRI(std::uint32_t value) { platform::write_mask(platform::CoreMask::Basepri, value & 0xFFU); }  // NOLINT
// Raises BASEPRI only: a lower or zero value leaves it as it is.
inline void __set_BASEPRI_MAX(std::uint32_t value) { platform::write_mask(platform::CoreMask::BasepriMax, value & 0xFFU); }  // NOLINT

// Encodes a pre-emption and sub-priority pair for the given grouping.
std::uint32_t NVIC_EncodePriority(std::uint32_t PriorityGroup, std::uint32_t PreemptPriority,
                                  std::uint32_t SubPriority);
