#include "sim/board.hpp"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

// Bounds of the PC program's own image, from the linker.
extern "C" {
extern const char __executable_start[];
extern char __data_start[];
extern char _end[];
}

namespace sim {

namespace {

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
    // Each model at its block's window, behind its clock gate, as the wiring
    // table has them; one model may answer several blocks.
    const auto gate = [this](const wiring::Gate& g) -> ClockGate {
        switch (g.reg) {
        case wiring::EnableRegister::None: break;
        case wiring::EnableRegister::AHBENR: return {&rcc.ahbenr(), g.bit};
        case wiring::EnableRegister::APB2ENR: return {&rcc.apb2enr(), g.bit};
        case wiring::EnableRegister::APB1ENR: return {&rcc.apb1enr(), g.bit};
        }
        return {};
    };
    const std::pair<const wiring::Block&, Device&> models[] = {
        {wiring::TIM2, tim2},
        {wiring::USART2, usart2},
        {wiring::AFIO, afio},
        {wiring::GPIOA, gpio_a},
        {wiring::GPIOB, gpio_b},
        {wiring::GPIOC, gpio_c},
        {wiring::GPIOD, gpio_d},
        {wiring::SPI1, spi1},
        {wiring::DMA1, dma},
        {wiring::RCC, rcc},
        {wiring::FLASH, rcc.flash_registers()},
        {wiring::DWT, dwt.dwt_registers()},
        {wiring::SYSTICK, systick},
        {wiring::NVIC, nvic.nvic_registers()},
        {wiring::SCB, nvic.scb_registers()},
        {wiring::STIR, nvic.stir_register()},
        {wiring::CORE_DEBUG, dwt.debug_registers()},
    };
    static_assert(std::size(models) == std::size(wiring::BLOCKS), "a block of the wiring table has no model");
    for (const auto& [block, device] : models) {
        bus.map(block.base, block.size, device, gate(block.gate));
    }

    // The firmware's static storage, which its DMA addresses point into.
    if (memory == BoardMemory::PcStaticStorage) {
        const std::uint32_t image_start = address_of(__executable_start);
        const std::uint32_t data_start = address_of(__data_start);
        const std::uint32_t image_end = address_of(_end);
        bus.add_memory(image_start, data_start - image_start, false);
        bus.add_memory(data_start, image_end - data_start, true);
    }

    bus.call_attention_on_memory_writes(scheduler);
    bus.report_to(Reporter{findings, scheduler});
    // Events due at one instant run in this order.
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
