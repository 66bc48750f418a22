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

// The latch after every frame, in bit periods of 1.25 us: the ready flag rises
// this many periods after the last bit period began, in TIM2 interrupt
// LATCH_BIT_PERIODS + 1 (the first comes at once, each further one a bit
// period later). The lines rest low for one period less: 49 periods, 61.25 us,
// by default, which WS2812 parts take as a reset; WS2812B parts need 280 us.
#ifndef LEDSHOW_LATCH_BIT_PERIODS
#define LEDSHOW_LATCH_BIT_PERIODS 50
#endif
inline constexpr unsigned LATCH_BIT_PERIODS = LEDSHOW_LATCH_BIT_PERIODS;
static_assert(LATCH_BIT_PERIODS >= 41, "a latch shorter than 50 us would merge frames on the strips");
static_assert(LATCH_BIT_PERIODS <= 254, "the latch's interrupts are counted in 8 bits");
inline constexpr auto LATCH_INTERRUPTS = static_cast<std::uint8_t>(LATCH_BIT_PERIODS + 1U);
