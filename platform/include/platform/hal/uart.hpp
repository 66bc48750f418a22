// UART and SPI operations.
#pragma once

#include "platform/hal/def.hpp"

struct UART_InitTypeDef {
    std::uint32_t BaudRate;
    std::uint32_t WordLength;
    std::uint32_t StopBits;
    std::uint32_t Parity;
    std::uint32_t Mode;
    std::uint32_t HwFlowCtl;
    std::uint32_t OverSampling;
};

enum HAL_UART_StateTypeDef : std::uint8_t {
    HAL_UART_STATE_RESET = 0x00,
    HAL_UART_STATE_READY = 0x20,
    HAL_UART_STATE_BUSY = 0x24,
    HAL_UART_STATE_BUSY_TX = 0x21,
};

struct UART_HandleTypeDef {
    platform::USART_TypeDef* Instance;
    UART_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_UART_StateTypeDef gState;
    volatile std::uint32_t ErrorCode;
};

inline constexpr std::uint32_t UART_WORDLENGTH_8B = 0;
inline constexpr std::uint32_t UART_STOPBITS_1 = 0;
inline constexpr std::uint32_t UART_PARITY_NONE = 0;
inline constexpr std::uint32_t UART_MODE_TX = platform::USART_CR1_TE;
inline constexpr std::uint32_t UART_MODE_TX_RX = platform::USART_CR1_TE | platform::USART_CR1_RE;
inline constexpr std::uint32_t UART_HWCONTROL_NONE = 0;
inline constexpr std::uint32_t UART_OVERSAMPLING_16 = 0;

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const std::uint8_t* pData, std::uint16_t Size,
                                    std::uint32_t Timeout);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);  // supplied by the program

struct SPI_InitTypeDef {
    std::uint32_t Mode;
    std::uint32_t Direction;
    std::uint32_t DataSize;
    std::uint32_t CLKPolarity;
    std::uint32_t CLKPhase;
    std::uint32_t NSS;
    std::uint32_t BaudRatePrescaler;
    std::uint32_t FirstBit;
    std::uint32_t TIMode;
    std::uint32_t CRCCalculation;
    std::uint32_t CRCPolynomial;
};

enum HAL_SPI_StateTypeDef : std::uint8_t {
    HAL_SPI_STATE_RESET = 0x00,
    HAL_SPI_STATE_READY = 0x01,
    HAL_SPI_STATE_BUSY = 0x02,
};

struct SPI_HandleTypeDef {
    platform::SPI_TypeDef* Instance;
    SPI_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_SPI_StateTypeDef State;
};

inline constexpr std::uint32_t SPI_MODE_MASTER = platform::SPI_CR1_MSTR | platform::SPI_CR1_SSI;
inline constexpr std::uint32_t SPI_DIRECTION_2LINES = 0;
inline constexpr std::uint32_t SPI_DATASIZE_8BIT = 0;
inline constexpr std::uint32_t SPI_POLARITY_LOW = 0;
inline constexpr std::uint32_t SPI_PHASE_1EDGE = 0;
// The NSS choice carries its CR2 bit (SSOE) in its upper half.
inline constexpr std::uint32_t SPI_NSS_SOFT = platform::SPI_CR1_SSM;
inline constexpr std::uint32_t SPI_NSS_HARD_OUTPUT = platform::SPI_CR2_SSOE << 16;
inline constexpr std::uint32_t SPI_BAUDRATEPRESCALER_4 = platform::field_value(platform::SPI_CR1_BR_Pos, 0b001);
inline constexpr std::uint32_t SPI_FIRSTBIT_MSB = 0;
inline constexpr std::uint32_t SPI_TIMODE_DISABLE = 0;
inline constexpr std::uint32_t SPI_CRCCALCULATION_DISABLE = 0;

void HAL_SPI_MspInit(SPI_HandleTypeDef* hspi);  // supplied by the program

// The USB device is linked but never started; its handle stays empty.
struct PCD_HandleTypeDef {
    void* Instance;
};
void HAL_PCD_IRQHandler(PCD_HandleTypeDef* hpcd);

// The set-up operations: HAL_UART_Init and HAL_SPI_Init.
#include "platform/hal/uart_setup.hpp"  // IWYU pragma: export
