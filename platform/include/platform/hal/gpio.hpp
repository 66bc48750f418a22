// GPIO operations.
#pragma once

#include "platform/hal/def.hpp"

struct GPIO_InitTypeDef {
    std::uint32_t Pin;
    std::uint32_t Mode;
    std::uint32_t Pull;
    std::uint32_t Speed;
};

enum GPIO_PinState : std::uint8_t {
    GPIO_PIN_RESET = 0,
    GPIO_PIN_SET = 1,
};

inline constexpr std::uint16_t GPIO_PIN_0 = 0x0001;
inline constexpr std::uint16_t GPIO_PIN_1 = 0x0002;
inline constexpr std::uint16_t GPIO_PIN_2 = 0x0004;
inline constexpr std::uint16_t GPIO_PIN_3 = 0x0008;
inline constexpr std::uint16_t GPIO_PIN_4 = 0x0010;
inline constexpr std::uint16_t GPIO_PIN_5 = 0x0020;
inline constexpr std::uint16_t GPIO_PIN_6 = 0x0040;
inline constexpr std::uint16_t GPIO_PIN_7 = 0x0080;
inline constexpr std::uint16_t GPIO_PIN_8 = 0x0100;
inline constexpr std::uint16_t GPIO_PIN_9 = 0x0200;
inline constexpr std::uint16_t GPIO_PIN_10 = 0x0400;
inline constexpr std::uint16_t GPIO_PIN_11 = 0x0800;
inline constexpr std::uint16_t GPIO_PIN_12 = 0x1000;
inline constexpr std::uint16_t GPIO_PIN_13 = 0x2000;
inline constexpr std::uint16_t GPIO_PIN_14 = 0x4000;
inline constexpr std::uint16_t GPIO_PIN_15 = 0x8000;
inline constexpr std::uint16_t GPIO_PIN_All = 0xFFFF;

inline constexpr std::uint32_t GPIO_MODE_INPUT = 0x00;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_PP = 0x01;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_OD = 0x11;
inline constexpr std::uint32_t GPIO_MODE_AF_PP = 0x02;
inline constexpr std::uint32_t GPIO_MODE_AF_OD = 0x12;
inline constexpr std::uint32_t GPIO_MODE_ANALOG = 0x03;

inline constexpr std::uint32_t GPIO_NOPULL = 0x00;
inline constexpr std::uint32_t GPIO_PULLUP = 0x01;
inline constexpr std::uint32_t GPIO_PULLDOWN = 0x02;

// The MODE bits of an output pin: its maximum output speed.
inline constexpr std::uint32_t GPIO_SPEED_FREQ_LOW = 0x2;     // 2 MHz
inline constexpr std::uint32_t GPIO_SPEED_FREQ_MEDIUM = 0x1;  // 10 MHz
inline constexpr std::uint32_t GPIO_SPEED_FREQ_HIGH = 0x3;    // 50 MHz

void HAL_GPIO_Init(platform::GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_Init);
void HAL_GPIO_WritePin(platform::GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState);
