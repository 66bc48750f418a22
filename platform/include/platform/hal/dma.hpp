// DMA channel operations.
#pragma once

#include "platform/hal/def.hpp"

struct DMA_InitTypeDef {
    std::uint32_t Direction;
    std::uint32_t PeriphInc;
    std::uint32_t MemInc;
    std::uint32_t PeriphDataAlignment;
    std::uint32_t MemDataAlignment;
    std::uint32_t Mode;
    std::uint32_t Priority;
};

enum HAL_DMA_StateTypeDef : std::uint8_t {
    HAL_DMA_STATE_RESET = 0x00,
    HAL_DMA_STATE_READY = 0x01,
    HAL_DMA_STATE_BUSY = 0x02,
};

// Shared between the main flow (start) and the channel's interrupt (release).
struct DMA_HandleTypeDef {
    platform::DMA_Channel_TypeDef* Instance;
    DMA_InitTypeDef Init;
    volatile HAL_LockTypeDef Lock;
    volatile HAL_DMA_StateTypeDef State;
    void* Parent;
    volatile std::uint32_t ErrorCode;
};

inline constexpr std::uint32_t HAL_DMA_ERROR_NONE = 0x00;
inline constexpr std::uint32_t HAL_DMA_ERROR_TE = 0x01;

// Init values are the CCR bits they stand for.
inline constexpr std::uint32_t DMA_PERIPH_TO_MEMORY = 0;
inline constexpr std::uint32_t DMA_MEMORY_TO_PERIPH = platform::DMA_CCR_DIR;
inline constexpr std::uint32_t DMA_PINC_ENABLE = platform::DMA_CCR_PINC;
inline constexpr std::uint32_t DMA_PINC_DISABLE = 0;
inline constexpr std::uint32_t DMA_MINC_ENABLE = platform::DMA_CCR_MINC;
inline constexpr std::uint32_t DMA_MINC_DISABLE = 0;
inline constexpr std::uint32_t DMA_PDATAALIGN_BYTE = platform::field_value(platform::DMA_CCR_PSIZE_Pos, 0b00);
inline constexpr std::uint32_t DMA_PDATAALIGN_HALFWORD = platform::field_value(platform::DMA_CCR_PSIZE_Pos, 0b01);
inline constexpr std::uint32_t DMA_PDATAALIGN_WORD = platform::field_value(platform::DMA_CCR_PSIZE_Pos, 0b10);
inline constexpr std::uint32_t DMA_MDATAALIGN_BYTE = platform::field_value(platform::DMA_CCR_MSIZE_Pos, 0b00);
inline constexpr std::uint32_t DMA_MDATAALIGN_HALFWORD = platform::field_value(platform::DMA_CCR_MSIZE_Pos, 0b01);
inline constexpr std::uint32_t DMA_MDATAALIGN_WORD = platform::field_value(platform::DMA_CCR_MSIZE_Pos, 0b10);
inline constexpr std::uint32_t DMA_NORMAL = 0;
inline constexpr std::uint32_t DMA_CIRCULAR = platform::DMA_CCR_CIRC;
inline constexpr std::uint32_t DMA_PRIORITY_LOW = platform::field_value(platform::DMA_CCR_PL_Pos, 0b00);
inline constexpr std::uint32_t DMA_PRIORITY_MEDIUM = platform::field_value(platform::DMA_CCR_PL_Pos, 0b01);
inline constexpr std::uint32_t DMA_PRIORITY_HIGH = platform::field_value(platform::DMA_CCR_PL_Pos, 0b10);
inline constexpr std::uint32_t DMA_PRIORITY_VERY_HIGH = platform::field_value(platform::DMA_CCR_PL_Pos, 0b11);

HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, std::uint32_t SrcAddress,
                                   std::uint32_t DstAddress, std::uint32_t DataLength);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma);
// Stops a transfer: channel and its interrupts off, its flags cleared, the
// handle released.
HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef* hdma);

// Set-up, inline for the same reason as the timer's (platform/hal/tim_setup.hpp):
// it runs once per channel, with a configuration fixed when the firmware is built.
inline HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
    using namespace platform;
    constexpr std::uint32_t config_fields = DMA_CCR_PL | DMA_CCR_MSIZE | DMA_CCR_PSIZE | DMA_CCR_MINC |
                                            DMA_CCR_PINC | DMA_CCR_CIRC | DMA_CCR_DIR | DMA_CCR_MEM2MEM;
    if (hdma == nullptr || hdma->Instance == nullptr) {
        return HAL_ERROR;
    }
    hdma->State = HAL_DMA_STATE_BUSY;
    const DMA_InitTypeDef& init = hdma->Init;
    hdma->Instance->CCR.modify(config_fields, init.Direction | init.PeriphInc | init.MemInc |
                                                  init.PeriphDataAlignment | init.MemDataAlignment | init.Mode |
                                                  init.Priority);
    hdma->ErrorCode = HAL_DMA_ERROR_NONE;
    hdma->Lock = HAL_UNLOCKED;
    hdma->State = HAL_DMA_STATE_READY;
    return HAL_OK;
}
