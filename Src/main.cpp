// From bring-up to the last frame: the board's set-up in its fixed order,
// then the show walks the cue table.
#include "main.hpp"

#include "drawing.hpp"
#include "global.hpp"
#include "ws2812.hpp"

using namespace platform;

constinit UART_HandleTypeDef huart2{};
constinit SPI_HandleTypeDef hspi1{};

namespace {

constexpr unsigned HEART_BEATS = 6;
constexpr unsigned CUES_PER_BEAT = 3;
constexpr std::uint8_t DIM_BLUE = 34;
constexpr std::uint8_t COMPARE_DATA = 8;      // zero-bits fall here, 333 ns into the period
constexpr std::uint8_t COMPARE_LOW = 17;      // one-bits fall here, 708 ns into the period
constexpr std::uint32_t CONSOLE_TIMEOUT_MS = 100;

}  // namespace

int main() {
    bringUpBoard();
    playShow();
    for (;;) {
        platform_idle_hint();
    }
}

// The order carries dependencies: JTAG is switched off (in HAL_Init) before
// PB3 and PB4 become LED outputs; the clocks run before anything derives a
// rate from them; GPIOA's clock is on before the serial and SPI pins are
// set; the DMA1 clock before TIM2's set-up programs the channels.
void bringUpBoard() {
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_DMA_Init();
    MX_SPI1_Init();
    MX_USART2_UART_Init();
    MX_TIM2_Init();
}

void playShow() {
    for (unsigned beat = 0; beat < HEART_BEATS; ++beat) {
        instrNum = beat * CUES_PER_BEAT;
        waitForCue();
        drawMiddleHeart(0);
        advanceCue();
        waitForCue();
        drawBigHeart(0);
        advanceCue();
        waitForCue();
        drawSmallHeart(0);
    }

    advanceCue();  // 18: the hearts are wiped away
    waitForCue();
    clearScreen();

    advanceCue();  // 19: dim blue, one position past the drawing area
    waitForCue();
    waitForTransmitter();
    WS2812_framedata_fill(ALL_ROWS, 0, FULL_ROW_LAST, 0, 0, DIM_BLUE);
    WS2812_sendbuf(FRAME_SLOTS);

    advanceCue();  // 20: the reveal, which consumes entry 21 itself
    waitForCue();
    drawQuestionMark();

    for (const Flash& flash : flashes) {  // 22..27
        advanceCue();
        waitForCue();
        if (flash.inverted) {
            drawInvertedQuestion(flash.red, flash.green, flash.blue);
        } else {
            drawNormalQuestion();
        }
    }

    advanceCue();  // 28: wipe, then the sparkle, which consumes entry 29
    waitForCue();
    clearScreen();
    boom();
}

void MX_GPIO_Init() {
    __HAL_RCC_GPIOC_CLK_ENABLE();
    __HAL_RCC_GPIOD_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();

    // Levels first, then the mode: the lines go from floating straight to low.
    HAL_GPIO_WritePin(GPIOC, GPIO_PIN_14 | GPIO_PIN_15, GPIO_PIN_RESET);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_All, GPIO_PIN_RESET);

    GPIO_InitTypeDef init{};
    init.Pin = GPIO_PIN_14 | GPIO_PIN_15;
    init.Mode = GPIO_MODE_OUTPUT_PP;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOC, &init);

    init.Pin = GPIO_PIN_All;
    HAL_GPIO_Init(GPIOB, &init);

    init.Pin = GPIO_PIN_15;
    init.Mode = GPIO_MODE_INPUT;
    init.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOA, &init);
}

void MX_DMA_Init() {
    __HAL_RCC_DMA1_CLK_ENABLE();
    HAL_NVIC_SetPriority(DMA1_Channel2_IRQn, 1, 0);
    HAL_NVIC_EnableIRQ(DMA1_Channel2_IRQn);
    HAL_NVIC_SetPriority(DMA1_Channel5_IRQn, 2, 0);
    HAL_NVIC_EnableIRQ(DMA1_Channel5_IRQn);
    HAL_NVIC_SetPriority(DMA1_Channel7_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(DMA1_Channel7_IRQn);
}

void MX_SPI1_Init() {
    hspi1.Instance = SPI1;
    hspi1.Init.Mode = SPI_MODE_MASTER;
    hspi1.Init.Direction = SPI_DIRECTION_2LINES;
    hspi1.Init.DataSize = SPI_DATASIZE_8BIT;
    hspi1.Init.CLKPolarity = SPI_POLARITY_LOW;
    hspi1.Init.CLKPhase = SPI_PHASE_1EDGE;
    hspi1.Init.NSS = SPI_NSS_HARD_OUTPUT;
    hspi1.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_4;
    hspi1.Init.FirstBit = SPI_FIRSTBIT_MSB;
    hspi1.Init.TIMode = SPI_TIMODE_DISABLE;
    hspi1.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
    hspi1.Init.CRCPolynomial = 10;
    if (HAL_SPI_Init(&hspi1) != HAL_OK) {
        Error_Handler();
    }
}

void MX_USART2_UART_Init() {
    huart2.Instance = USART2;
    huart2.Init.BaudRate = 115200;
    huart2.Init.WordLength = UART_WORDLENGTH_8B;
    huart2.Init.StopBits = UART_STOPBITS_1;
    huart2.Init.Parity = UART_PARITY_NONE;
    huart2.Init.Mode = UART_MODE_TX_RX;
    huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart2.Init.OverSampling = UART_OVERSAMPLING_16;
    if (HAL_UART_Init(&huart2) != HAL_OK) {
        Error_Handler();
    }
}

void MX_TIM2_Init() {
    htim2.Instance = TIM2;
    htim2.Init.Prescaler = TIM2_PRESCALER;
    htim2.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim2.Init.Period = TIM2_PERIOD;
    htim2.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    if (HAL_TIM_Base_Init(&htim2) != HAL_OK) {
        Error_Handler();
    }

    static constexpr TIM_ClockConfigTypeDef clock = {.ClockSource = TIM_CLOCKSOURCE_INTERNAL};
    if (HAL_TIM_ConfigClockSource(&htim2, &clock) != HAL_OK) {
        Error_Handler();
    }
    if (HAL_TIM_OC_Init(&htim2) != HAL_OK) {
        Error_Handler();
    }
    if (HAL_TIM_PWM_Init(&htim2) != HAL_OK) {
        Error_Handler();
    }

    static constexpr TIM_MasterConfigTypeDef master = {
        .MasterOutputTrigger = TIM_TRGO_RESET,
        .MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE,
    };
    if (HAL_TIMEx_MasterConfigSynchronization(&htim2, &master) != HAL_OK) {
        Error_Handler();
    }

    // Two compare channels used only as DMA request timers; no output is
    // ever enabled, which also lets the latch stop the counter.
    static constexpr TIM_OC_InitTypeDef data_request = {
        .OCMode = TIM_OCMODE_TIMING,
        .Pulse = COMPARE_DATA,
        .OCPolarity = TIM_OCPOLARITY_HIGH,
        .OCFastMode = TIM_OCFAST_DISABLE,
    };
    if (HAL_TIM_OC_ConfigChannel(&htim2, &data_request, TIM_CHANNEL_1) != HAL_OK) {
        Error_Handler();
    }
    static constexpr TIM_OC_InitTypeDef low_request = {
        .OCMode = TIM_OCMODE_PWM1,
        .Pulse = COMPARE_LOW,
        .OCPolarity = TIM_OCPOLARITY_HIGH,
        .OCFastMode = TIM_OCFAST_DISABLE,
    };
    if (HAL_TIM_PWM_ConfigChannel(&htim2, &low_request, TIM_CHANNEL_2) != HAL_OK) {
        Error_Handler();
    }
    HAL_TIM_MspPostInit(&htim2);
}

void sendchar(std::uint8_t ch) { HAL_UART_Transmit(&huart2, &ch, 1, CONSOLE_TIMEOUT_MS); }

void Error_Handler() {
    for (;;) {
        platform_idle_hint();
    }
}
