// Timer operations (the general-purpose timers' subset this firmware uses).
#pragma once

#include "platform/hal/dma.hpp"

struct TIM_Base_InitTypeDef {
    std::uint32_t Prescaler;
    std::uint32_t CounterMode;
    std::uint32_t Period;
    std::uint32_t ClockDivision;
    std::uint32_t RepetitionCounter;
    std::uint32_t AutoReloadPreload;
};

struct TIM_ClockConfigTypeDef {
    std::uint32_t ClockSource = 0;
    std::uint32_t ClockPolarity = 0;
    std::uint32_t ClockPrescaler = 0;
    std::uint32_t ClockFilter = 0;
};

struct TIM_MasterConfigTypeDef {
    std::uint32_t MasterOutputTrigger = 0;
    std::uint32_t MasterSlaveMode = 0;
};

struct TIM_OC_InitTypeDef {
    std::uint32_t OCMode = 0;
    std::uint32_t Pulse = 0;
    std::uint32_t OCPolarity = 0;
    std::uint32_t OCNPolarity = 0;
    std::uint32_t OCFastMode = 0;
    std::uint32_t OCIdleState = 0;
    std::uint32_t OCNIdleState = 0;
};

enum HAL_TIM_StateTypeDef : std::uint8_t {
    HAL_TIM_STATE_RESET = 0x00,
    HAL_TIM_STATE_READY = 0x01,
    HAL_TIM_STATE_BUSY = 0x02,
};

// Which DMA request of the timer a linked DMA handle serves.
enum TIM_DMA_ID : std::uint8_t {
    TIM_DMA_ID_UPDATE = 0,
    TIM_DMA_ID_CC1 = 1,
    TIM_DMA_ID_CC2 = 2,
    TIM_DMA_ID_CC3 = 3,
    TIM_DMA_ID_CC4 = 4,
    TIM_DMA_ID_COMMUTATION = 5,
    TIM_DMA_ID_TRIGGER = 6,
};
inline constexpr unsigned TIM_DMA_ID_COUNT = 7;

struct TIM_HandleTypeDef {
    platform::TIM_TypeDef* Instance;
    TIM_Base_InitTypeDef Init;
    DMA_HandleTypeDef* hdma[TIM_DMA_ID_COUNT];
    HAL_LockTypeDef Lock;
    volatile HAL_TIM_StateTypeDef State;
};

// Init values are the register bits they stand for.
inline constexpr std::uint32_t TIM_COUNTERMODE_UP = 0;
inline constexpr std::uint32_t TIM_COUNTERMODE_DOWN = platform::TIM_CR1_DIR;
inline constexpr std::uint32_t TIM_CLOCKDIVISION_DIV1 = 0;
inline constexpr std::uint32_t TIM_AUTORELOAD_PRELOAD_DISABLE = 0;
inline constexpr std::uint32_t TIM_AUTORELOAD_PRELOAD_ENABLE = platform::TIM_CR1_ARPE;
inline constexpr std::uint32_t TIM_CLOCKSOURCE_INTERNAL = 0x1000;  // a selector, not a register value
inline constexpr std::uint32_t TIM_TRGO_RESET = 0;
inline constexpr std::uint32_t TIM_MASTERSLAVEMODE_DISABLE = 0;
inline constexpr std::uint32_t TIM_MASTERSLAVEMODE_ENABLE = platform::TIM_SMCR_MSM;
inline constexpr std::uint32_t TIM_OCMODE_TIMING = platform::field_value(platform::TIM_CCMR1_OC1M_Pos, 0b000);
inline constexpr std::uint32_t TIM_OCMODE_ACTIVE = platform::field_value(platform::TIM_CCMR1_OC1M_Pos, 0b001);
inline constexpr std::uint32_t TIM_OCMODE_PWM1 = platform::field_value(platform::TIM_CCMR1_OC1M_Pos, 0b110);
inline constexpr std::uint32_t TIM_OCMODE_PWM2 = platform::field_value(platform::TIM_CCMR1_OC1M_Pos, 0b111);
inline constexpr std::uint32_t TIM_OCPOLARITY_HIGH = 0;
inline constexpr std::uint32_t TIM_OCPOLARITY_LOW = platform::TIM_CCER_CC1P;
inline constexpr std::uint32_t TIM_OCNPOLARITY_HIGH = 0;
inline constexpr std::uint32_t TIM_OCFAST_DISABLE = 0;
inline constexpr std::uint32_t TIM_OCFAST_ENABLE = platform::TIM_CCMR1_OC1FE;
inline constexpr std::uint32_t TIM_OCIDLESTATE_RESET = 0;
inline constexpr std::uint32_t TIM_OCNIDLESTATE_RESET = 0;
// A channel is named by the shift of its bits in CCER.
inline constexpr std::uint32_t TIM_CHANNEL_1 = 0x0;
inline constexpr std::uint32_t TIM_CHANNEL_2 = 0x4;
inline constexpr std::uint32_t TIM_CHANNEL_3 = 0x8;
inline constexpr std::uint32_t TIM_CHANNEL_4 = 0xC;

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim);

// Stops the counter, but only while no channel output is enabled: an enabled
// output must not freeze in mid-pulse.
void __HAL_TIM_DISABLE(TIM_HandleTypeDef* htim);  // NOLINT: the platform's own name

// Supplied by the program.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim);

// The set-up operations: HAL_TIM_Base_Init, HAL_TIM_OC_Init, HAL_TIM_PWM_Init,
// HAL_TIM_ConfigClockSource, HAL_TIMEx_MasterConfigSynchronization,
// HAL_TIM_OC_ConfigChannel, HAL_TIM_PWM_ConfigChannel and __HAL_LINKDMA.
#include "platform/hal/tim_setup.hpp"  // IWYU pragma: export
