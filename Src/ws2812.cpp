// The LED driver: the frame buffer in bit-plane form, the start of a frame,
// and the interrupt handlers that end it and time the latch.
#include "ws2812.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "global.hpp"
#include "stm32f1xx_it.hpp"

using namespace platform;

constinit TIM_HandleTypeDef htim2{};
constinit DMA_HandleTypeDef hdma_tim2_up{};
constinit DMA_HandleTypeDef hdma_tim2_ch1{};
constinit DMA_HandleTypeDef hdma_tim2_ch2_ch4{};

alignas(4) constinit std::uint16_t WS2812_IO_framedata[FRAME_SLOTS]{};
constinit volatile std::uint8_t WS2812_TX = 1;
constinit volatile std::uint8_t TIM2_overflows = 0;
// Read by DMA only: one word that raises every line, one that lowers them.
// Both in RAM, initialised from flash at start-up like all .data: the high
// and low streams then read SRAM as the data stream does, so all three take
// the same path to GPIOB and land equally late after their timer events,
// instead of waiting on flash wait states and instruction fetches.
[[gnu::section(".data.WS2812_IO_High")]] constinit const std::uint16_t WS2812_IO_High = 0xFFFF;
[[gnu::section(".data.WS2812_IO_Low")]] constinit const std::uint16_t WS2812_IO_Low = 0x0000;

namespace {

// Where the DMA writes: GPIOB's output data register, by its physical address.
constexpr std::uint32_t GPIOB_ODR_Address = GPIOB.address + offsetof(GPIO_TypeDef, ODR);

// An LED's 24 slots taken two at a time, as 32-bit words: slot 2j in the low
// half of word j, slot 2j + 1 in the high half. Halves the accesses of every
// pixel, which is what drawing spends its time on.
constexpr unsigned LED_WORDS = BITS_PER_LED / 2;

// What bit `row` of word j must hold: the LED takes green, red, blue, each
// most significant bit first, one bit per slot. `stream` holds the 24 bits
// at its top and gives two of them per word.
class RowBits {
public:
    RowBits(std::uint8_t row, std::uint8_t red, std::uint8_t green, std::uint8_t blue)
        : stream_((static_cast<std::uint32_t>(green) << 24) | (static_cast<std::uint32_t>(red) << 16) |
                  (static_cast<std::uint32_t>(blue) << 8)),
          low_(row), high_(row + 16U) {}

    std::uint32_t next() {
        const std::uint32_t word = ((stream_ >> 31) << low_) | (((stream_ >> 30) & 1U) << high_);
        stream_ <<= 2;
        return word;
    }

private:
    std::uint32_t stream_;
    unsigned low_;
    unsigned high_;
};

// Word j of the LED at `column` gets `word` in bit `row` of both its halves;
// the other rows' bits stay.
class LedSlots {
public:
    LedSlots(unsigned column, std::uint8_t row)
        : slots_(&WS2812_IO_framedata[column * BITS_PER_LED]), others_(~((1U << row) | (1U << (row + 16U)))) {}

    void put(unsigned j, std::uint32_t word) {
        std::uint32_t pair = 0;
        std::memcpy(&pair, slots_ + 2U * j, sizeof pair);
        pair = (pair & others_) | word;
        std::memcpy(slots_ + 2U * j, &pair, sizeof pair);
    }

private:
    std::uint16_t* slots_;
    std::uint32_t others_;
};

}  // namespace

void WS2812_framedata_setPixel(std::uint8_t row, std::uint16_t column, std::uint8_t red, std::uint8_t green,
                               std::uint8_t blue) {
    // No strip carries such a row or position: nothing to write, and nothing
    // outside the buffer may be touched.
    if (row >= MATRIX_ROWS || column >= STRIP_LEDS) {
        return;
    }
    RowBits bits(row, red, green, blue);
    LedSlots led(column, row);
    for (unsigned j = 0; j < LED_WORDS; ++j) {
        led.put(j, bits.next());
    }
}

void WS2812_framedata_setRow(std::uint8_t row, std::uint16_t columns, std::uint8_t red, std::uint8_t green,
                             std::uint8_t blue) {
    if (row >= MATRIX_ROWS) {
        return;
    }
    // Positions past the strip are ignored by setPixel anyway; stopping at the
    // last one also keeps the counter from running for ever. The same colour
    // at every position: its slot bits are worked out once.
    std::array<std::uint32_t, LED_WORDS> words;  // every one is set below
    RowBits bits(row, red, green, blue);
    for (std::uint32_t& word : words) {
        word = bits.next();
    }
    const unsigned last = columns < STRIP_LEDS ? columns : STRIP_LEDS - 1U;
    for (unsigned p = 0; p <= last; ++p) {
        LedSlots led(p, row);
        for (unsigned j = 0; j < LED_WORDS; ++j) {
            led.put(j, words[j]);
        }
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
