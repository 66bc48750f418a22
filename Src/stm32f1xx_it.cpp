// The core's exception handlers and the never-enabled USB interrupt. The
// frame handlers live with the LED driver, the tick with the show clock.
#include "stm32f1xx_it.hpp"

#include "platform/hal.hpp"

// The USB device is linked but never started.
constinit PCD_HandleTypeDef hpcd_USB_FS{};

namespace {

// Faults stop here for good: nothing below HardFault's level runs any more.
[[noreturn]] void stopForGood() {
    for (;;) {
        platform_idle_hint();
    }
}

}  // namespace

extern "C" {

void NMI_Handler() {}
void HardFault_Handler() { stopForGood(); }
void MemManage_Handler() { stopForGood(); }
void BusFault_Handler() { stopForGood(); }
void UsageFault_Handler() { stopForGood(); }
void SVC_Handler() {}
void DebugMon_Handler() {}
void PendSV_Handler() {}
void USB_LP_CAN1_RX0_IRQHandler() { HAL_PCD_IRQHandler(&hpcd_USB_FS); }

}  // extern "C"
