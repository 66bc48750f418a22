// The vector table, built at compile time. Every slot without a handler of
// the program holds the default handler; reserved slots hold 0.
#include "platform/vector_table.hpp"

#include "platform/hal/def.hpp"

using platform::VectorTable;

extern "C" {
extern std::uint32_t _estack;  // top of the main stack, from the memory layout

void Reset_Handler();
void Default_Handler();
void NMI_Handler();
void HardFault_Handler();
void MemManage_Handler();
void BusFault_Handler();
void UsageFault_Handler();
void SVC_Handler();
void DebugMon_Handler();
void PendSV_Handler();
void SysTick_Handler();
void DMA1_Channel2_IRQHandler();
void DMA1_Channel5_IRQHandler();
void DMA1_Channel7_IRQHandler();
void USB_LP_CAN1_RX0_IRQHandler();
void TIM2_IRQHandler();
}

namespace {

constexpr int irq_slot(IRQn_Type irq) { return static_cast<int>(irq) + platform::EXCEPTION_NUMBER_OF_IRQ0 - 1; }
constexpr int system_slot(int exception_number) { return exception_number - 1; }

constexpr VectorTable make_vector_table() {
    VectorTable table{&_estack, {}};
    for (int irq = 0; irq < platform::IRQ_COUNT; ++irq) {
        table.handlers[irq_slot(static_cast<IRQn_Type>(irq))] = Default_Handler;
    }
    table.handlers[system_slot(1)] = Reset_Handler;
    table.handlers[system_slot(2)] = NMI_Handler;
    table.handlers[system_slot(3)] = HardFault_Handler;
    table.handlers[system_slot(4)] = MemManage_Handler;
    table.handlers[system_slot(5)] = BusFault_Handler;
    table.handlers[system_slot(6)] = UsageFault_Handler;
    table.handlers[system_slot(11)] = SVC_Handler;
    table.handlers[system_slot(12)] = DebugMon_Handler;
    table.handlers[system_slot(14)] = PendSV_Handler;
    table.handlers[system_slot(15)] = SysTick_Handler;
    table.handlers[irq_slot(DMA1_Channel2_IRQn)] = DMA1_Channel2_IRQHandler;
    table.handlers[irq_slot(DMA1_Channel5_IRQn)] = DMA1_Channel5_IRQHandler;
    table.handlers[irq_slot(DMA1_Channel7_IRQn)] = DMA1_Channel7_IRQHandler;
    table.handlers[irq_slot(USB_LP_CAN1_RX0_IRQn)] = USB_LP_CAN1_RX0_IRQHandler;
    table.handlers[irq_slot(TIM2_IRQn)] = TIM2_IRQHandler;
    return table;
}

}  // namespace

// An interrupt nobody expects stops here for good.
extern "C" void Default_Handler() {
    for (;;) {
        platform_idle_hint();
    }
}

extern "C" {
[[gnu::section(".isr_vector"), gnu::used]] constinit const VectorTable vector_table = make_vector_table();
}
