// NVIC, SysTick and the millisecond tick of the platform.
#include "platform/hal/cortex.hpp"

using namespace platform;

namespace {

// The HAL's millisecond count, for time-outs.
constinit volatile std::uint32_t tick_count = 0;

constexpr unsigned priority_shift = 8U - NVIC_PRIO_BITS;

std::uint32_t priority_grouping() {
    return (SCB->AIRCR.read() & SCB_AIRCR_PRIGROUP) >> SCB_AIRCR_PRIGROUP_Pos;
}

// System handler priorities are bytes of SHPR1..3, exception 4 first.
void set_system_priority(IRQn_Type irqn, std::uint8_t value) {
    const unsigned exception = static_cast<unsigned>(static_cast<int>(irqn) + EXCEPTION_NUMBER_OF_IRQ0);
    const unsigned index = exception - 4U;
    Register<std::uint32_t>& word = index < 4U ? SCB->SHPR1 : index < 8U ? SCB->SHPR2 : SCB->SHPR3;
    const unsigned shift = 8U * (index % 4U);
    word.modify(0xFFU << shift, static_cast<std::uint32_t>(value) << shift);
}

}  // namespace

std::uint32_t NVIC_EncodePriority(std::uint32_t PriorityGroup, std::uint32_t PreemptPriority,
                                  std::uint32_t SubPriority) {
    const std::uint32_t group = PriorityGroup & 0x07U;
    const std::uint32_t preempt_bits = (7U - group) > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : 7U - group;
    const std::uint32_t sub_bits = (group + NVIC_PRIO_BITS) < 7U ? 0U : group - 7U + NVIC_PRIO_BITS;
    return ((PreemptPriority & ((1U << preempt_bits) - 1U)) << sub_bits) |
           (SubPriority & ((1U << sub_bits) - 1U));
}

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup) {
    const std::uint32_t others = SCB->AIRCR.read() & ~(SCB_AIRCR_VECTKEY | SCB_AIRCR_PRIGROUP);
    SCB->AIRCR.write(others | SCB_AIRCR_VECTKEY_WRITE | ((PriorityGroup & 0x07U) << SCB_AIRCR_PRIGROUP_Pos));
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority, std::uint32_t SubPriority) {
    const auto value =
        static_cast<std::uint8_t>(NVIC_EncodePriority(priority_grouping(), PreemptPriority, SubPriority)
                                  << priority_shift);
    if (IRQn < 0) {
        set_system_priority(IRQn, value);
    } else {
        NVIC->IP[IRQn].write(value);
    }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    const auto line = static_cast<unsigned>(IRQn);
    NVIC->ISER[line / 32U].write(1U << (line % 32U));
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
    const auto line = static_cast<unsigned>(IRQn);
    NVIC->ICER[line / 32U].write(1U << (line % 32U));
    data_sync_barrier();
}

// Leaves the tick's priority alone: whoever starts the tick sets it.
std::uint32_t HAL_SYSTICK_Config(std::uint32_t TicksNumb) {
    if (TicksNumb - 1U > SysTick_LOAD_RELOAD) {
        return 1U;  // the reload register has 24 bits
    }
    SysTick->LOAD.write(TicksNumb - 1U);
    SysTick->VAL.write(0U);
    SysTick->CTRL.write(SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE);
    return 0U;
}

void HAL_SYSTICK_CLKSourceConfig(std::uint32_t CLKSource) {
    if (CLKSource == SYSTICK_CLKSOURCE_HCLK) {
        SysTick->CTRL.set(SysTick_CTRL_CLKSOURCE);
    } else {
        SysTick->CTRL.clear(SysTick_CTRL_CLKSOURCE);
    }
}

void HAL_SYSTICK_IRQHandler() {}

void HAL_IncTick() { tick_count = tick_count + 1U; }

std::uint32_t HAL_GetTick() { return tick_count; }
