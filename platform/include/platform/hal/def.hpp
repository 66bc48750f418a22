// Status and lock types shared by all platform operations.
#pragma once

#include <cstdint>

#include "platform/stm32f103.hpp"

enum HAL_StatusTypeDef : std::uint8_t {
    HAL_OK = 0x00,
    HAL_ERROR = 0x01,
    HAL_BUSY = 0x02,
    HAL_TIMEOUT = 0x03,
};

enum HAL_LockTypeDef : std::uint8_t {
    HAL_UNLOCKED = 0x00,
    HAL_LOCKED = 0x01,
};

// Waits on RAM that only an interrupt can change (a flag, the show clock, an
// endless loop) call this in every pass; waits on a register do not. On the
// chip it is an empty call that an emulator recognises; on the PC it lets the
// virtual board run until an interrupt is due.
extern "C" void platform_idle_hint();
