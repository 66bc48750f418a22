// The frame transmitter's hardware side: the three DMA streams and TIM2, which
// clock the frame buffer onto GPIOB, and the handlers that end each frame.
#pragma once

#include "platform/hal.hpp"

extern TIM_HandleTypeDef htim2;
extern DMA_HandleTypeDef hdma_tim2_up;       // high stream, DMA1 channel 2
extern DMA_HandleTypeDef hdma_tim2_ch1;      // data stream, DMA1 channel 5
extern DMA_HandleTypeDef hdma_tim2_ch2_ch4;  // low stream, DMA1 channel 7

extern volatile std::uint8_t TIM2_overflows;
extern const std::uint16_t WS2812_IO_High;
extern const std::uint16_t WS2812_IO_Low;

// TIM2 interrupts taken after the end of a frame before the ready flag rises;
// the first comes at once, each further one a bit period later.
#ifndef LEDSHOW_LATCH_INTERRUPTS
#define LEDSHOW_LATCH_INTERRUPTS 51
#endif
inline constexpr std::uint8_t LATCH_INTERRUPTS = LEDSHOW_LATCH_INTERRUPTS;
static_assert(LATCH_INTERRUPTS >= 42, "a latch shorter than 50 us would merge frames on the strips");
