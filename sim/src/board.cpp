#include "sim/board.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/stm32f103.hpp"

// Bounds of the PC program's own image, from the linker.
extern "C" {
extern const char __executable_start[];
extern char __data_start[];
extern char _end[];
}

namespace sim {

namespace {

using namespace platform;  // the register blocks' addresses and enable bits

std::uint32_t address_of(const void* p) {
    const auto value = reinterpret_cast<std::uintptr_t>(p);
    if (value > UINT32_MAX) {
        std::fprintf(stderr, "static storage lies above 4 GB: link the PC build with -no-pie\n");
        std::abort();
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Board::Board(const InjectedFaults& faults, BoardMemory memory) {
    // Each peripheral at the address its register block has in the platform.
    bus.map(TIM2.address, 0x400, tim2, {&rcc.apb1enr(), RCC_APB1ENR_TIM2EN});
    bus.map(USART2.address, 0x400, usart2, {&rcc.apb1enr(), RCC_APB1ENR_USART2EN});
    bus.map(AFIO.address, 0x400, afio, {&rcc.apb2enr(), RCC_APB2ENR_AFIOEN});
    bus.map(GPIOA.address, 0x400, gpio_a, {&rcc.apb2enr(), RCC_APB2ENR_IOPAEN});
    bus.map(GPIOB.address, 0x400, gpio_b, {&rcc.apb2enr(), RCC_APB2ENR_IOPBEN});
    bus.map(GPIOC.address, 0x400, gpio_c, {&rcc.apb2enr(), RCC_APB2ENR_IOPCEN});
    bus.map(GPIOD.address, 0x400, gpio_d, {&rcc.apb2enr(), RCC_APB2ENR_IOPDEN});
    bus.map(SPI1.address, 0x400, spi1, {&rcc.apb2enr(), RCC_APB2ENR_SPI1EN});
    bus.map(DMA1_BASE, 0x400, dma, {&rcc.ahbenr(), RCC_AHBENR_DMA1EN});
    bus.map(RCC.address, 0x400, rcc);
    bus.map(FLASH.address, 0x400, rcc.flash_registers());
    bus.map(DWT.address, 0x1000, dwt.dwt_registers());
    bus.map(SysTick.address, 0x10, systick);
    bus.map(NVIC.address, 0x400, nvic.nvic_registers());
    bus.map(SCB.address, 0x40, nvic.scb_registers());
    bus.map(NVIC.address + 0xE00, 0x10, nvic.stir_register());
    bus.map(CoreDebug.address, 0x10, dwt.debug_registers());

    // The firmware's static storage, which its DMA addresses point into.
    if (memory == BoardMemory::PcStaticStorage) {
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
    scheduler.add(dma);

    if (faults.hse_dead) rcc.kill_hse();
    if (faults.pll_no_lock) rcc.break_pll();
    if (faults.uart_stuck) usart2.make_stuck();
    for (const DmaBusError& error : faults.dma_bus_errors) {
        dma.inject_bus_error(error.channel, error.transfer);
    }
}

Time Board::show_clock_zero() const {
    const std::vector<Time>& restarts = systick.restarts();
    return restarts.empty() ? 0 : restarts.back();
}

}  // namespace sim
