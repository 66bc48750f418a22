// A first program as a board-support package would have it, with none of
// the show's start-up or symbols: the 1 ms SysTick at the reset clock (HSI,
// 8 MHz) prints a digit on USART2 every 100 ms, and the core sleeps in WFI
// between ticks.
#include <cstdint>

namespace {

volatile std::uint32_t& reg(std::uint32_t address) { return *reinterpret_cast<volatile std::uint32_t*>(address); }

constexpr std::uint32_t RCC_APB2ENR = 0x40021018, RCC_APB1ENR = 0x4002101C;
constexpr std::uint32_t GPIOA_CRL = 0x40010800;
constexpr std::uint32_t USART2_SR = 0x40004400, USART2_DR = 0x40004404, USART2_BRR = 0x40004408,
                        USART2_CR1 = 0x4000440C;
constexpr std::uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014, SYST_CVR = 0xE000E018;
constexpr std::uint32_t HSI_HZ = 8'000'000;

std::uint32_t milliseconds;  // in .bss, which nothing clears: set before use
std::uint32_t printed;

}  // namespace

extern "C" {

extern std::uint32_t _estack[];
[[noreturn]] void plain_reset();
void plain_tick();

[[noreturn]] void plain_reset() {
    milliseconds = 0;
    printed = 0;
    reg(RCC_APB2ENR) = reg(RCC_APB2ENR) | (1U << 2);   // IOPAEN
    reg(RCC_APB1ENR) = reg(RCC_APB1ENR) | (1U << 17);  // USART2EN
    reg(GPIOA_CRL) = (reg(GPIOA_CRL) & ~0xF00U) | 0xB00U;  // PA2: alternate function, push-pull, 50 MHz
    reg(USART2_BRR) = HSI_HZ / 115200;
    reg(USART2_CR1) = (1U << 13) | (1U << 3);  // UE, TE
    reg(SYST_RVR) = HSI_HZ / 1000 - 1;
    reg(SYST_CVR) = 0;
    reg(SYST_CSR) = 0x7;  // the core's clock, the interrupt, enabled
    for (;;) {
        asm volatile("wfi");
    }
}

void plain_tick() {
    milliseconds = milliseconds + 1;
    if (milliseconds % 100 == 0 && (reg(USART2_SR) & (1U << 7)) != 0U) {
        reg(USART2_DR) = '0' + printed % 10;
        printed = printed + 1;
    }
}

void plain_unexpected() {
    for (;;) {
    }
}

[[gnu::section(".isr_vector"), gnu::used]] const void* const plain_vectors[16] = {
    _estack, reinterpret_cast<const void*>(&plain_reset),
    reinterpret_cast<const void*>(&plain_unexpected), reinterpret_cast<const void*>(&plain_unexpected),
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, reinterpret_cast<const void*>(&plain_tick)};

}  // extern "C"
