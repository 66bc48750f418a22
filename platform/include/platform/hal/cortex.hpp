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

// Encodes a pre-emption and sub-priority pair for the given grouping.
std::uint32_t NVIC_EncodePriority(std::uint32_t PriorityGroup, std::uint32_t PreemptPriority,
                                  std::uint32_t SubPriority);
