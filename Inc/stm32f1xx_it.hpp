// Exception and interrupt handlers; the vector table names them.
#pragma once

extern "C" {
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
