// Start-up of the platform: HAL_Init and the program's hook behind it.
#pragma once

#include "platform/hal/def.hpp"

HAL_StatusTypeDef HAL_Init();
void HAL_MspInit();  // supplied by the program

// Enables the flash prefetch buffer.
void __HAL_FLASH_PREFETCH_BUFFER_ENABLE();  // NOLINT: the platform's own name
