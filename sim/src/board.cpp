#include "sim/board.hpp"

#include <cstdio>
#include <cstdlib>

// Bounds of the PC program's own image, from the linker.
extern "C" {
extern const char __executable_start[];
extern char __data_start[];
extern char _end[];
}

namespace sim {

namespace {

constexpr std::uint32_t RCC_AHBENR_DMA1EN = 1U << 0;
constexpr std::uint32_t RCC_APB2ENR_AFIOEN = 1U << 0;
constexpr std::uint32_t RCC_APB2ENR_IOPAEN = 1U << 2;
constexpr std::uint32_t RCC_APB2ENR_IOPBEN = 1U << 3;
constexpr std::uint32_t RCC_APB2ENR_IOPCEN = 1U << 4;
constexpr std::uint32_t RCC_APB2ENR_IOPDEN = 1U << 5;
constexpr std::uint32_t RCC_APB2ENR_SPI1EN = 1U << 12;
constexpr std::uint32_t RCC_APB1ENR_TIM2EN = 1U << 0;
constexpr std::uint32_t RCC_APB1ENR_USART2EN = 1U << 17;

std::uint32_t address_of(const void* p) {
    const auto value = reinterpret_cast<std::uintptr_t>(p);
    if (value > UINT32_MAX) {
        std::fprintf(stderr, "static storage lies above 4 GB: link the PC build with -no-pie\n");
        std::abort();
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Board::Board(const Faults& faults, BoardMemory memory) {
    bus.report_findings_to(findings, scheduler);
    bus.map(0x40000000, 0x400, tim2, {&rcc.apb1enr(), RCC_APB1ENR_TIM2EN});
    bus.map(0x40004400, 0x400, usart2, {&rcc.apb1enr(), RCC_APB1ENR_USART2EN});
    bus.map(0x40010000, 0x400, afio, {&rcc.apb2enr(), RCC_APB2ENR_AFIOEN});
    bus.map(0x40010800, 0x400, gpio_a, {&rcc.apb2enr(), RCC_APB2ENR_IOPAEN});
    bus.map(0x40010C00, 0x400, gpio_b, {&rcc.apb2enr(), RCC_APB2ENR_IOPBEN});
    bus.map(0x40011000, 0x400, gpio_c, {&rcc.apb2enr(), RCC_APB2ENR_IOPCEN});
    bus.map(0x40011400, 0x400, gpio_d, {&rcc.apb2enr(), RCC_APB2ENR_IOPDEN});
    bus.map(0x40013000, 0x400, spi1, {&rcc.apb2enr(), RCC_APB2ENR_SPI1EN});
    bus.map(0x40020000, 0x400, dma, {&rcc.ahbenr(), RCC_AHBENR_DMA1EN});
    bus.map(0x40021000, 0x400, rcc);
    bus.map(0x40022000, 0x400, flash);
    bus.map(0xE000E010, 0x10, systick);
    bus.map(0xE000E100, 0x400, nvic.nvic_registers());
    bus.map(0xE000ED00, 0x40, nvic.scb_registers());

    // The firmware's static storage, which its DMA addresses point into.
    if (memory == BoardMemory::PcImage) {
        const std::uint32_t image_start = address_of(__executable_start);
        const std::uint32_t data_start = address_of(__data_start);
        const std::uint32_t image_end = address_of(_end);
        bus.add_memory(image_start, data_start - image_start, false);
        bus.add_memory(data_start, image_end - data_start, true);
    }

    bus.call_attention_on_memory_writes(scheduler);
    scheduler.add(rcc);
    scheduler.add(systick);
    scheduler.add(tim2);
    scheduler.add(usart2);

    if (faults.hse_dead) rcc.kill_hse();
    if (faults.pll_no_lock) rcc.break_pll();
    if (faults.uart_stuck) usart2.make_stuck();
    if (faults.dma_error_high) dma.inject_bus_error(HIGH_STREAM_CHANNEL, INJECTED_ERROR_TRANSFER);
    if (faults.dma_error_data) dma.inject_bus_error(DATA_STREAM_CHANNEL, INJECTED_ERROR_TRANSFER);
    if (faults.dma_error_low) dma.inject_bus_error(LOW_STREAM_CHANNEL, INJECTED_ERROR_TRANSFER);
}

void Board::stop(StopReason reason, const std::string& where) {
    stop_(reason, where);
    std::abort();  // the stop handler never returns
}

Time Board::show_clock_zero() const {
    const std::vector<Time>& restarts = systick.restarts();
    return restarts.empty() ? 0 : restarts.back();
}

}  // namespace sim
