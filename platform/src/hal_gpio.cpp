// GPIO operations.
#include "platform/hal/gpio.hpp"

using namespace platform;

namespace {

// The 4-bit CNF:MODE code of a pin, from the HAL's mode, pull and speed.
std::uint32_t config_code(const GPIO_InitTypeDef& init) {
    switch (init.Mode) {
    case GPIO_MODE_OUTPUT_PP: return GPIO_CNF_OUTPUT_PP | init.Speed;
    case GPIO_MODE_OUTPUT_OD: return GPIO_CNF_OUTPUT_OD | init.Speed;
    case GPIO_MODE_AF_PP: return GPIO_CNF_AF_PP | init.Speed;
    case GPIO_MODE_AF_OD: return GPIO_CNF_AF_OD | init.Speed;
    case GPIO_MODE_ANALOG: return GPIO_MODE_INPUT_CODE;
    default: return init.Pull == GPIO_NOPULL ? GPIO_CNF_INPUT_FLOATING : GPIO_CNF_INPUT_PULL;
    }
}

}  // namespace

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_Init) {
    const std::uint32_t code = config_code(*GPIO_Init);
    for (unsigned pin = 0; pin < 16U; ++pin) {
        const std::uint32_t bit = 1U << pin;
        if ((GPIO_Init->Pin & bit) == 0U) {
            continue;
        }
        Register<std::uint32_t>& config = pin < 8U ? GPIOx->CRL : GPIOx->CRH;
        const unsigned shift = GPIO_CONFIG_BITS_PER_PIN * (pin % 8U);
        config.modify(GPIO_CONFIG_FIELD << shift, code << shift);
        // An input with a pull takes its direction from the output register.
        if (GPIO_Init->Mode == GPIO_MODE_INPUT && GPIO_Init->Pull == GPIO_PULLUP) {
            GPIOx->BSRR.write(bit);
        } else if (GPIO_Init->Mode == GPIO_MODE_INPUT && GPIO_Init->Pull == GPIO_PULLDOWN) {
            GPIOx->BRR.write(bit);
        }
    }
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState) {
    if (PinState == GPIO_PIN_RESET) {
        GPIOx->BSRR.write(static_cast<std::uint32_t>(GPIO_Pin) << 16);
    } else {
        GPIOx->BSRR.write(GPIO_Pin);
    }
}
