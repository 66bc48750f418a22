// How the STM32F103's peripherals are wired to the NVIC, to DMA1 and to their
// pins: the board hands these to its models, which know no line, channel or
// pin of their own.
#pragma once

#include "sim/dma.hpp"
#include "sim/timer.hpp"

namespace sim {

// DMA1 channel n's interrupt is IRQ 10 + n.
inline constexpr Dma::Wiring DMA1_WIRING{{11, 12, 13, 14, 15, 16, 17}};

// TIM2 is IRQ 28; its update event requests DMA1 channel 2, and its compare
// channels 1..4 request channels 5, 7, 1 and 7.
inline constexpr Timer::Wiring TIM2_WIRING{28, 2, {5, 7, 1, 7}};
// TIM2 counts on APB1's timer clock.
inline constexpr Timer::Instance TIM2_INSTANCE{"TIM2", &Rcc::apb1_timer_hz};

// USART2's TX is pin 2 of port A (PA2) without a remap.
inline constexpr unsigned USART2_TX_PIN = 2;

}  // namespace sim
