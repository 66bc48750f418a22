// The platform operations the firmware calls, and the hooks it supplies.
#pragma once

#include "platform/hal/cortex.hpp"
#include "platform/hal/def.hpp"
#include "platform/hal/dma.hpp"
#include "platform/hal/gpio.hpp"
#include "platform/hal/rcc.hpp"
#include "platform/hal/system.hpp"
#include "platform/hal/tim.hpp"
#include "platform/hal/uart.hpp"
