// The LED driver: the frame buffer in bit-plane form, the start of a frame,
// and the interrupt handlers that end it and time the latch.
#include "ws2812.hpp"

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "global.hpp"
#include "stm32f1xx_it.hpp"

using namespace platform;

constinit TIM_HandleTypeDef htim2{};
constinit DMA_HandleTypeDef hdma_tim2_up{};
constinit DMA_HandleTypeDef hdma_tim2_ch1{};
constinit DMA_HandleTypeDef hdma_tim2_ch2_ch4{};

constinit std::uint16_t WS2812_IO_framedata[FRAME_SLOTS]{};
constinit volatile std::uint8_t WS2812_TX = 1;
constinit volatile std::uint8_t TIM2_overflows = 0;
// Read by DMA only: one word that raises every line, one that lowers them.
constinit const std::uint16_t WS2812_IO_High = 0xFFFF;
constinit const std::uint16_t WS2812_IO_Low = 0x0000;

namespace {

// Where the DMA writes: GPIOB's output data register, by its physical address.
constexpr std::uint32_t GPIOB_ODR_Address = GPIOB.address + offsetof(GPIO_TypeDef, ODR);

constexpr unsigned GREEN_SLOT = 0;  // colour bits go out green, red, blue,
constexpr unsigned RED_SLOT = 8;    // each most significant bit first
constexpr unsigned BLUE_SLOT = 16;

// Bit `row` of one slot, read-modify-written.
void put_bit(std::uint16_t& slot, std::uint16_t row_bit, bool on) {
    slot = static_cast<std::uint16_t>(on ? (slot | row_bit) : (slot & ~row_bit));
}

}  // namespace

void WS2812_framedata_setPixel(std::uint8_t row, std::uint16_t column, std::uint8_t red, std::uint8_t green,
                               std::uint8_t blue) {
    // No strip carries such a row or position: nothing to write, and nothing
    // outside the buffer may be touched.
    if (row >= MATRIX_ROWS || column >= STRIP_LEDS) {
        return;
    }
    const auto row_bit = static_cast<std::uint16_t>(1U << row);
    std::uint16_t* led = &WS2812_IO_framedata[column * BITS_PER_LED];
    for (unsigned i = 0; i < 8; ++i) {
        const unsigned colour_bit = 7U - i;
        put_bit(led[GREEN_SLOT + i], row_bit, ((green >> colour_bit) & 1U) != 0U);
        put_bit(led[RED_SLOT + i], row_bit, ((red >> colour_bit) & 1U) != 0U);
        put_bit(led[BLUE_SLOT + i], row_bit, ((blue >> colour_bit) & 1U) != 0U);
    }
}

void WS2812_framedata_setRow(std::uint8_t row, std::uint16_t columns, std::uint8_t red, std::uint8_t green,
                             std::uint8_t blue) {
    // Positions past the strip are ignored by setPixel anyway; stopping at the
    // last one also keeps the counter from running for ever.
    const unsigned last = columns < STRIP_LEDS ? columns : STRIP_LEDS - 1U;
    for (unsigned p = 0; p <= last; ++p) {
        WS2812_framedata_setPixel(row, static_cast<std::uint16_t>(p), red, green, blue);
    }
}

void waitForTransmitter() {
    while (WS2812_TX == 0U) {
        platform_idle_hint();
    }
    // Drawing that follows must not be moved before the flag was seen.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void WS2812_sendbuf(std::uint32_t buffersize) {
    // A zero count would arm streams that never complete, and more slots than
    // the buffer holds would be read from beyond it.
    if (buffersize == 0U) {
        return;
    }
    if (buffersize > FRAME_SLOTS) {
        buffersize = FRAME_SLOTS;
    }
    // Every buffer write of the drawing is done before the DMA may read it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    WS2812_TX = 0;
    // A refused stream is reported and the frame goes on with the others.
    if (HAL_DMA_Start_IT(&hdma_tim2_up, bus_address(&WS2812_IO_High), GPIOB_ODR_Address, buffersize) != HAL_OK) {
        printf("Error 1");
    }
    if (HAL_DMA_Start_IT(&hdma_tim2_ch2_ch4, bus_address(&WS2812_IO_Low), GPIOB_ODR_Address, buffersize) !=
        HAL_OK) {
        printf("Error 2");
    }
    if (HAL_DMA_Start_IT(&hdma_tim2_ch1, bus_address(WS2812_IO_framedata), GPIOB_ODR_Address, buffersize) !=
        HAL_OK) {
        printf("Error 3");
    }
    // Flags left from set-up or the last frame must not fire a request early.
    TIM2->SR.write(0);
    TIM2->DIER.set(TIM_DIER_CC1DE);
    TIM2->DIER.set(TIM_DIER_CC2DE);
    TIM2->DIER.set(TIM_DIER_UDE);
    // The last count of a period: the first update, and with it the first
    // rising edge, comes one tick after the counter starts.
    TIM2->CNT.write(29);
    HAL_NVIC_DisableIRQ(TIM2_IRQn);
    TIM2->DIER.clear(TIM_DIER_UIE);
    TIM2->CR1.set(TIM_CR1_CEN);
}

// End of frame: the low stream has written its last word.
extern "C" void DMA1_Channel7_IRQHandler() {
    HAL_DMA_IRQHandler(&hdma_tim2_ch2_ch4);
    // A bus error cut the low stream short: the high and data streams will
    // never complete, so their handles must be released here, or every later
    // start would be refused.
    if ((hdma_tim2_ch2_ch4.ErrorCode & HAL_DMA_ERROR_TE) != 0U) {
        HAL_DMA_Abort(&hdma_tim2_up);
        HAL_DMA_Abort(&hdma_tim2_ch1);
    }
    // The update flag has been set all frame long: the latch's first
    // interrupt follows this handler at once.
    TIM2->DIER.set(TIM_DIER_UIE);
    HAL_NVIC_EnableIRQ(TIM2_IRQn);
    DMA1_Channel2->CCR.clear(DMA_CCR_EN);
    DMA1_Channel5->CCR.clear(DMA_CCR_EN);
    DMA1_Channel7->CCR.clear(DMA_CCR_EN);
    TIM2->DIER.clear(TIM_DIER_CC1DE);
    TIM2->DIER.clear(TIM_DIER_CC2DE);
    TIM2->DIER.clear(TIM_DIER_UDE);
}

// The latch: the lines rest low while TIM2 counts bit periods.
extern "C" void TIM2_IRQHandler() {
    HAL_TIM_IRQHandler(&htim2);
    if (TIM2_overflows < LATCH_INTERRUPTS - 1U) {
        TIM2_overflows = static_cast<std::uint8_t>(TIM2_overflows + 1U);
        return;
    }
    TIM2_overflows = 0;
    __HAL_TIM_DISABLE(&htim2);
    TIM2->DIER.clear(TIM_DIER_UIE);
    HAL_NVIC_DisableIRQ(TIM2_IRQn);
    WS2812_TX = 1;
}

extern "C" void DMA1_Channel2_IRQHandler() { HAL_DMA_IRQHandler(&hdma_tim2_up); }

extern "C" void DMA1_Channel5_IRQHandler() { HAL_DMA_IRQHandler(&hdma_tim2_ch1); }
