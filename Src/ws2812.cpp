// The LED driver: the frame buffer in bit-plane form, the start of a frame,
// and the interrupt handlers that end it and time the latch.
#include "ws2812.hpp"

#include <algorithm>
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

// The colour as the LED takes it, 24 bits at the top of a word: green, red,
// blue, each most significant bit first, one bit per slot.
std::uint32_t colourStream(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return (static_cast<std::uint32_t>(green) << 24) | (static_cast<std::uint32_t>(red) << 16) |
           (static_cast<std::uint32_t>(blue) << 8);
}

// What bit `row` of word j must hold: two bits of the colour's stream per word.
class RowBits {
public:
    RowBits(std::uint8_t row, std::uint8_t red, std::uint8_t green, std::uint8_t blue)
        : stream_(colourStream(red, green, blue)), low_(row), high_(row + 16U) {}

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

// Word j of the LED at `column` gets `word` in the bits of its rows, in both
// halves; the other rows' bits stay.
class LedSlots {
public:
    LedSlots(unsigned column, std::uint8_t row)
        : slots_(&WS2812_IO_framedata[column * BITS_PER_LED]), others_(~((1U << row) | (1U << (row + 16U)))) {}

    // Every row whose bit is set in `rows` at once.
    static LedSlots ofRows(unsigned column, std::uint16_t rows) {
        return LedSlots(&WS2812_IO_framedata[column * BITS_PER_LED], ~(rows | (static_cast<std::uint32_t>(rows) << 16)));
    }

    void put(unsigned j, std::uint32_t word) {
        std::uint32_t pair = 0;
        std::memcpy(&pair, slots_ + 2U * j, sizeof pair);
        pair = (pair & others_) | word;
        std::memcpy(slots_ + 2U * j, &pair, sizeof pair);
    }

private:
    LedSlots(std::uint16_t* slots, std::uint32_t others) : slots_(slots), others_(others) {}

    std::uint16_t* slots_;
    std::uint32_t others_;
};

using LedWords = std::array<std::uint32_t, LED_WORDS>;

// The words of one LED in the colour, for the rows in `rows`: each of those
// rows has its bit set where the colour has a one-bit; other rows are 0.
LedWords colourWords(std::uint16_t rows, Colour colour) {
    LedWords words;  // every one is set below
    std::uint32_t stream = colourStream(colour.red, colour.green, colour.blue);
    const std::uint32_t high_rows = static_cast<std::uint32_t>(rows) << 16;
    for (std::uint32_t& word : words) {
        word = ((stream >> 31) * rows) | (((stream >> 30) & 1U) * high_rows);
        stream <<= 2;
    }
    return words;
}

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
    WS2812_framedata_fill(static_cast<std::uint16_t>(1U << row), 0, columns, red, green, blue);
}

// One colour for a block of LEDs: the same as setPixel for each of them, but
// the colour's slot bits are worked out once and every row of the block is
// written with the same access, so a whole-screen fill costs no more than a
// single row.
void WS2812_framedata_fill(std::uint16_t rows, std::uint16_t first, std::uint16_t last, std::uint8_t red,
                           std::uint8_t green, std::uint8_t blue) {
    // Positions past the strip are ignored, as setPixel ignores them; the
    // bound also keeps the position counter from running for ever.
    last = std::min<std::uint16_t>(last, STRIP_LEDS - 1U);
    const LedWords words = colourWords(rows, {red, green, blue});
    for (unsigned p = first; p <= last; ++p) {
        LedSlots led = LedSlots::ofRows(p, rows);
        for (unsigned j = 0; j < LED_WORDS; ++j) {
            led.put(j, words[j]);
        }
    }
}

// Every slot of the positions is written whole, nothing read: no row keeps
// anything, so none needs its old bits.
void WS2812_framedata_setTwoColours(std::span<const std::uint16_t> marks, Colour background, Colour mark) {
    const LedWords back = colourWords(ALL_ROWS, background);
    LedWords change = colourWords(ALL_ROWS, mark);
    for (unsigned j = 0; j < LED_WORDS; ++j) {
        change[j] ^= back[j];
    }
    const std::size_t positions = std::min<std::size_t>(marks.size(), STRIP_LEDS);
    for (unsigned p = 0; p < positions; ++p) {
        const std::uint32_t marked = marks[p] | (static_cast<std::uint32_t>(marks[p]) << 16);
        std::uint16_t* slots = &WS2812_IO_framedata[p * BITS_PER_LED];
        for (unsigned j = 0; j < LED_WORDS; ++j) {
            const std::uint32_t pair = back[j] ^ (change[j] & marked);
            std::memcpy(slots + 2U * j, &pair, sizeof pair);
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

namespace {

// The frame is over: the streams stop and the latch begins. The update flag
// has been set all frame long: the latch's first interrupt follows at once.
void endFrame() {
    TIM2->DIER.set(TIM_DIER_UIE);
    HAL_NVIC_EnableIRQ(TIM2_IRQn);
    DMA1_Channel2->CCR.clear(DMA_CCR_EN);
    DMA1_Channel5->CCR.clear(DMA_CCR_EN);
    DMA1_Channel7->CCR.clear(DMA_CCR_EN);
    TIM2->DIER.clear(TIM_DIER_CC1DE);
    TIM2->DIER.clear(TIM_DIER_CC2DE);
    TIM2->DIER.clear(TIM_DIER_UDE);
}

// A bus error stopped one stream in the middle of a frame. Without the low
// stream the lines would stay as the last word left them; without the data
// stream every bit would go out a 1 and every LED of the frame light full
// white; without the high stream the ones would shrink to zeros. So the
// frame ends here, short: the other streams stop, every line goes low for
// the latch, and their handles are released, so that the next frame starts
// all three again. The strips keep the LEDs they received whole. True if
// the frame was cut.
bool cutFrameShort(DMA_HandleTypeDef* failed) {
    // Only while the frame is being sent: once its end has begun the latch,
    // there is nothing left to stop.
    constexpr std::uint32_t REQUESTS = TIM_DIER_UDE | TIM_DIER_CC1DE | TIM_DIER_CC2DE;
    if ((failed->ErrorCode & HAL_DMA_ERROR_TE) == 0U || WS2812_TX != 0U || (TIM2->DIER.read() & REQUESTS) == 0U) {
        return false;
    }
    TIM2->DIER.clear(REQUESTS);
    GPIOB->BRR.write(0xFFFF);
    if (failed != &hdma_tim2_up) {
        HAL_DMA_Abort(&hdma_tim2_up);
    }
    if (failed != &hdma_tim2_ch1) {
        HAL_DMA_Abort(&hdma_tim2_ch1);
    }
    if (failed != &hdma_tim2_ch2_ch4) {
        HAL_DMA_Abort(&hdma_tim2_ch2_ch4);
    }
    endFrame();
    return true;
}

}  // namespace

// End of frame: the low stream has written its last word, or failed.
extern "C" void DMA1_Channel7_IRQHandler() {
    HAL_DMA_IRQHandler(&hdma_tim2_ch2_ch4);
    if (!cutFrameShort(&hdma_tim2_ch2_ch4)) {
        endFrame();
    }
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

extern "C" void DMA1_Channel2_IRQHandler() {
    HAL_DMA_IRQHandler(&hdma_tim2_up);
    cutFrameShort(&hdma_tim2_up);
}

extern "C" void DMA1_Channel5_IRQHandler() {
    HAL_DMA_IRQHandler(&hdma_tim2_ch1);
    cutFrameShort(&hdma_tim2_ch1);
}
