// Small sequences a developer changing the firmware might write, each a rule
// of the reference manual or the ARMv7-M ARM that the chip enforces. Each
// probe returns what the chip would show, packed in one word; the emulator
// test runs them on the image and compares. Linked only into a test image,
// each kept with --undefined.
#include <cstdint>

#include "platform/hal/cortex.hpp"
#include "platform/stm32f103.hpp"

using namespace platform;

namespace {

constexpr std::uint32_t NVIC_ISPR0_ADDRESS = 0xE000E200U;
constexpr std::uint32_t SYSTICK_PRIORITY_SHIFT = 24;  // its byte in SHPR3
// USART2's divider for 115200 baud from 8 MHz: one bit in 69 APB1 clocks.
constexpr std::uint32_t BAUD_115200_AT_8MHZ = 0x45U;

std::uint32_t vectpending(std::uint32_t icsr) { return (icsr & SCB_ICSR_VECTPENDING) >> SCB_ICSR_VECTPENDING_Pos; }

void start_cycle_counter() {
    CoreDebug->DEMCR.set(CoreDebug_DEMCR_TRCENA);
    DWT->CYCCNT.write(0);
    DWT->CTRL.set(DWT_CTRL_CYCCNTENA);
}

void wait_cycles(std::uint32_t cycles) {
    const std::uint32_t start = DWT->CYCCNT.read();
    while (DWT->CYCCNT.read() - start < cycles) {
    }
}

// A word load from `address`, with the cycles it took: the same
// instructions whatever the address, so that two calls differ only by the
// load's own cost.
__attribute__((noinline)) std::uint32_t timed_load(std::uint32_t address, std::uint32_t& cycles) {
    const std::uint32_t start = DWT->CYCCNT.read();
    const std::uint32_t value = *reinterpret_cast<volatile const std::uint32_t*>(address);
    cycles = DWT->CYCCNT.read() - start;
    return value;
}

volatile std::uint32_t every_line = 0xFFFFFFFFU;
volatile std::uint32_t copy_from[4] = {0x11111111U, 0x22222222U, 0x33333333U, 0x44444444U};
volatile std::uint32_t copy_to[4] = {};

// Channel 1 in memory-to-memory mode, words, one item or four; returns at
// the end of its transfer, its flags and count left in place.
void run_memory_to_memory(std::uint32_t peripheral_side, std::uint32_t memory_side, std::uint32_t count,
                          std::uint32_t mode) {
    RCC->AHBENR.set(RCC_AHBENR_DMA1EN);
    DMA1->IFCR.write(0xFU);
    DMA1_Channel1->CCR.write(0);
    DMA1_Channel1->CNDTR.write(count);
    DMA1_Channel1->CPAR.write(peripheral_side);
    DMA1_Channel1->CMAR.write(memory_side);
    DMA1_Channel1->CCR.write(mode | DMA_CCR_MEM2MEM | (2U << DMA_CCR_PSIZE_Pos) | (2U << DMA_CCR_MSIZE_Pos) |
                             DMA_CCR_EN);
    while ((DMA1->ISR.read() & (DMA_ISR_TCIF1 | DMA_ISR_TEIF1)) == 0U) {
    }
}

}  // namespace

extern "C" {

// With PRIMASK set throughout and SysTick pending at priority 0x40:
// VECTPENDING with BASEPRI at 0x40 (masked: 0), then with BASEPRI lowered by
// the instruction just before the read (15: PRIMASK does not count).
std::uint32_t probe_vectpending() {
    __disable_irq();
    SCB->SHPR3.modify(0xFFU << SYSTICK_PRIORITY_SHIFT, 0x40U << SYSTICK_PRIORITY_SHIFT);
    __set_BASEPRI(0x40U);
    SCB->ICSR.write(SCB_ICSR_PENDSTSET);
    const std::uint32_t masked = SCB->ICSR.read();
    __set_BASEPRI(0U);
    const std::uint32_t unmasked = SCB->ICSR.read();
    SCB->ICSR.write(SCB_ICSR_PENDSTCLR);
    __enable_irq();
    return vectpending(masked) | vectpending(unmasked) << 8;
}

// In thread mode with a disabled interrupt pending: ISRPENDING 1, RETTOBASE
// 0 (as at reset), VECTPENDING 0 (not enabled).
std::uint32_t probe_interrupt_state() {
    NVIC->ISPR[0].write(1U << WWDG_IRQn);
    const std::uint32_t icsr = SCB->ICSR.read();
    NVIC->ICPR[0].write(1U << WWDG_IRQn);
    return icsr & (SCB_ICSR_RETTOBASE | SCB_ICSR_ISRPENDING | SCB_ICSR_VECTPENDING);
}

// A channel whose peripheral side is NVIC_ISPR0: the DMA does not reach the
// core's private peripherals. DMA1's flags of channel 1, and ISPR0 above them.
std::uint32_t probe_dma_into_the_nvic() {
    run_memory_to_memory(NVIC_ISPR0_ADDRESS, bus_address(&every_line), 1, DMA_CCR_DIR);
    return (DMA1->ISR.read() & 0xFU) | NVIC->ISPR[0].read() << 4;
}

// Four words copied in memory-to-memory mode: the words that arrived, and
// the core cycles from the enable to the end.
std::uint32_t probe_dma_memory_copy() {
    start_cycle_counter();
    const std::uint32_t start = DWT->CYCCNT.read();
    run_memory_to_memory(bus_address(copy_from), bus_address(copy_to), 4, DMA_CCR_PINC | DMA_CCR_MINC);
    const std::uint32_t cycles = DWT->CYCCNT.read() - start;
    std::uint32_t arrived = 0;
    for (unsigned i = 0; i < 4; ++i) {
        arrived += copy_to[i] == copy_from[i] ? 1U : 0U;
    }
    return arrived | cycles << 8;
}

// Each clears an oscillator's bit while it feeds the system clock, and
// returns RCC_CR: the chip keeps the bit.
std::uint32_t probe_stop_hsi() {
    RCC->CR.clear(RCC_CR_HSION);
    return RCC->CR.read();
}

std::uint32_t probe_stop_hse() {
    RCC->CR.clear(RCC_CR_HSEON);
    return RCC->CR.read();
}

// The PLL running the system clock: PLLON cleared, then a new multiplier
// (x4). Returns CFGR; PLLON kept, the multiplier too.
std::uint32_t probe_stop_pll_and_multiply() {
    RCC->CR.clear(RCC_CR_PLLON);
    RCC->CFGR.modify(RCC_CFGR_PLLMUL, 2U << 18);
    return RCC->CFGR.read() | (RCC->CR.read() & RCC_CR_PLLON);
}

// USART2 at 115200 baud on HSI: the core cycles from TE to TC (the idle
// frame), then TC after a DR write with no SR read before it (bit 16: still
// set) and after the SR-read-then-DR-write sequence (bit 17: cleared).
std::uint32_t probe_usart_transmitter() {
    RCC->APB1ENR.set(RCC_APB1ENR_USART2EN);
    start_cycle_counter();
    USART2->BRR.write(BAUD_115200_AT_8MHZ);
    USART2->SR.write(~USART_SR_TC);
    const std::uint32_t start = DWT->CYCCNT.read();
    USART2->CR1.write(USART_CR1_UE | USART_CR1_TE);
    while ((USART2->SR.read() & USART_SR_TC) == 0U) {
    }
    const std::uint32_t idle = DWT->CYCCNT.read() - start;
    USART2->DR.write('A');  // the sequence: TC cleared
    const std::uint32_t after_sequence = USART2->SR.read() & USART_SR_TC;
    wait_cycles(2U * 10U * BAUD_115200_AT_8MHZ);  // 'A' out, TC set again, SR not read since
    USART2->DR.write('B');
    const std::uint32_t after_plain_write = USART2->SR.read() & USART_SR_TC;
    return idle | (after_plain_write != 0U ? 1U : 0U) << 16 | (after_sequence != 0U ? 1U : 0U) << 17;
}

// TIM2 in one-pulse mode, ARR 99 on the 8 MHz timer clock: the core cycles
// until CEN clears, and CNT above them.
std::uint32_t probe_one_pulse() {
    RCC->APB1ENR.set(RCC_APB1ENR_TIM2EN);
    start_cycle_counter();
    TIM2->ARR.write(99);
    const std::uint32_t start = DWT->CYCCNT.read();
    TIM2->CR1.write(TIM_CR1_OPM | TIM_CR1_CEN);
    while ((TIM2->CR1.read() & TIM_CR1_CEN) != 0U) {
    }
    const std::uint32_t cycles = DWT->CYCCNT.read() - start;
    return cycles | TIM2->CNT.read() << 16;
}

// PC13 an output, its configuration locked by the whole LCKR sequence, then
// CRH written back to inputs: PC13's code stays (bits 3:0), and LCKR reads
// LCKK (bit 16) with PC13's lock bit.
std::uint32_t probe_gpio_lock() {
    constexpr std::uint32_t LCKK = 1U << 16;
    constexpr std::uint32_t PC13 = 1U << 13;
    constexpr unsigned PC13_SHIFT = 4U * (13U - 8U);
    RCC->APB2ENR.set(RCC_APB2ENR_IOPCEN);
    GPIOC->CRH.modify(GPIO_CONFIG_FIELD << PC13_SHIFT, 0x2U << PC13_SHIFT);
    GPIOC->LCKR.write(LCKK | PC13);
    GPIOC->LCKR.write(PC13);
    GPIOC->LCKR.write(LCKK | PC13);
    static_cast<void>(GPIOC->LCKR.read());
    const std::uint32_t lock = GPIOC->LCKR.read();
    GPIOC->CRH.write(0x44444444U);
    return ((GPIOC->CRH.read() >> PC13_SHIFT) & GPIO_CONFIG_FIELD) | lock;
}

// TIM2's PSC at 0x28, ARR at 0x2C, APB1 at HCLK (its reset divider). A word
// load at 0x2A reads PSC's upper half and ARR's lower; the cycles each
// unaligned load (at 0x2A, at 0x29) takes beyond an aligned one.
std::uint32_t probe_unaligned_peripheral_load() {
    RCC->APB1ENR.set(RCC_APB1ENR_TIM2EN);
    TIM2->ARR.write(0xBEEFU);
    start_cycle_counter();
    const std::uint32_t arr = reinterpret_cast<std::uint32_t>(&TIM2->ARR);
    std::uint32_t aligned = 0;
    std::uint32_t halfwords = 0;
    std::uint32_t odd = 0;
    static_cast<void>(timed_load(arr, aligned));
    const std::uint32_t value = timed_load(arr - 2U, halfwords);
    static_cast<void>(timed_load(arr - 3U, odd));
    return (value >> 16) | (halfwords - aligned) << 16 | (odd - aligned) << 24;
}

// SCB's CPUID one byte on: the private peripheral bus takes no unaligned access.
std::uint32_t probe_unaligned_core_load() {
    std::uint32_t cycles = 0;
    return timed_load(reinterpret_cast<std::uint32_t>(&SCB->CPUID) + 1U, cycles);
}

}  // extern "C"
