// The low-level hooks the platform calls while it sets a peripheral up:
// clocks, pins, DMA channels and interrupt lines.
#include "main.hpp"
#include "ws2812.hpp"

using namespace platform;

namespace {

void configurePins(GPIO_TypeDef* port, std::uint32_t pins, std::uint32_t mode, std::uint32_t speed) {
    GPIO_InitTypeDef init{};
    init.Pin = pins;
    init.Mode = mode;
    init.Pull = GPIO_NOPULL;
    init.Speed = speed;
    HAL_GPIO_Init(port, &init);
}

// Memory to GPIOB ODR, 16 bits a side, one word per timer request.
void initTimerDmaStream(DMA_HandleTypeDef& hdma, DMA_Channel_TypeDef* channel, std::uint32_t memInc) {
    hdma.Instance = channel;
    hdma.Init.Direction = DMA_MEMORY_TO_PERIPH;
    hdma.Init.PeriphInc = DMA_PINC_DISABLE;
    hdma.Init.MemInc = memInc;
    hdma.Init.PeriphDataAlignment = DMA_PDATAALIGN_HALFWORD;
    hdma.Init.MemDataAlignment = DMA_MDATAALIGN_HALFWORD;
    hdma.Init.Mode = DMA_NORMAL;
    hdma.Init.Priority = DMA_PRIORITY_HIGH;
    if (HAL_DMA_Init(&hdma) != HAL_OK) {
        Error_Handler();
    }
}

}  // namespace

void HAL_MspInit() {
    __HAL_RCC_AFIO_CLK_ENABLE();
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    HAL_NVIC_SetPriority(MemoryManagement_IRQn, 0, 0);
    HAL_NVIC_SetPriority(BusFault_IRQn, 0, 0);
    HAL_NVIC_SetPriority(UsageFault_IRQn, 0, 0);
    HAL_NVIC_SetPriority(SVCall_IRQn, 0, 0);
    HAL_NVIC_SetPriority(DebugMonitor_IRQn, 0, 0);
    HAL_NVIC_SetPriority(PendSV_IRQn, 0, 0);
    HAL_NVIC_SetPriority(SysTick_IRQn, 1, 0);
    // Serial-wire debug stays; JTAG goes, which frees PB3 and PB4 for rows 3 and 4.
    __HAL_AFIO_REMAP_SWJ_NOJTAG();
}

void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) {
    if (htim->Instance != TIM2) {
        return;
    }
    __HAL_RCC_TIM2_CLK_ENABLE();
    initTimerDmaStream(hdma_tim2_ch1, DMA1_Channel5, DMA_MINC_ENABLE);
    __HAL_LINKDMA(htim, TIM_DMA_ID_CC1, &hdma_tim2_ch1);
    initTimerDmaStream(hdma_tim2_ch2_ch4, DMA1_Channel7, DMA_MINC_DISABLE);
    __HAL_LINKDMA(htim, TIM_DMA_ID_CC2, &hdma_tim2_ch2_ch4);
    __HAL_LINKDMA(htim, TIM_DMA_ID_CC4, &hdma_tim2_ch2_ch4);
    initTimerDmaStream(hdma_tim2_up, DMA1_Channel2, DMA_MINC_DISABLE);
    __HAL_LINKDMA(htim, TIM_DMA_ID_UPDATE, &hdma_tim2_up);
    HAL_NVIC_SetPriority(TIM2_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(TIM2_IRQn);
}

// PA1 carries TIM2 channel 2 as an alternate function, though its output is
// never enabled: the strips are driven through GPIOB alone.
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim) {
    if (htim->Instance != TIM2) {
        return;
    }
    configurePins(GPIOA, GPIO_PIN_1, GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_HIGH);
}

// GPIOA's clock is already on: MX_GPIO_Init runs first.
void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi) {
    if (hspi->Instance != SPI1) {
        return;
    }
    __HAL_RCC_SPI1_CLK_ENABLE();
    configurePins(GPIOA, GPIO_PIN_4 | GPIO_PIN_5 | GPIO_PIN_7, GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_HIGH);
    configurePins(GPIOA, GPIO_PIN_6, GPIO_MODE_INPUT, 0);
}

void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
    if (huart->Instance != USART2) {
        return;
    }
    __HAL_RCC_USART2_CLK_ENABLE();
    configurePins(GPIOA, GPIO_PIN_2, GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_HIGH);
    configurePins(GPIOA, GPIO_PIN_3, GPIO_MODE_INPUT, 0);
}
