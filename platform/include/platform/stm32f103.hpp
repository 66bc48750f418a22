// Register blocks, bit names and interrupt numbers of the STM32F103xB.
#pragma once

#include "platform/regs/core.hpp"
#include "platform/regs/dma.hpp"
#include "platform/regs/gpio.hpp"
#include "platform/regs/rcc.hpp"
#include "platform/regs/tim.hpp"
#include "platform/regs/usart.hpp"

// Exception and interrupt numbers as the core's NVIC and SCB count them:
// negative for system exceptions, 0..42 for the interrupt lines.
enum IRQn_Type : int {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    USB_HP_CAN1_TX_IRQn = 19,
    USB_LP_CAN1_RX0_IRQn = 20,
    TIM2_IRQn = 28,
    SPI1_IRQn = 35,
    USART2_IRQn = 38,
};

namespace platform {

inline constexpr int IRQ_COUNT = 43;
inline constexpr int EXCEPTION_NUMBER_OF_IRQ0 = 16;
inline constexpr int VECTOR_TABLE_WORDS = 1 + 15 + IRQ_COUNT;

}  // namespace platform
