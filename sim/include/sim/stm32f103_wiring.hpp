// The STM32F103 as this board wires it, in one table: every register block
// the board maps, at its base in the reference, with the window the bus
// decodes for it, the bus it hangs on, its clock gate, its interrupt lines,
// the DMA1 requests it makes and its pins. The board maps and gates its
// models from this table and hands them their lines, channels and pins;
// the models know none of their own. The checks at the end hold the table
// to itself and to the reference (sim/chip_registers.hpp) at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/memory_map.hpp"
#include "sim/chip_registers.hpp"
#include "sim/dma.hpp"
#include "sim/logic_analyser.hpp"
#include "sim/timer.hpp"

namespace sim::wiring {

using chip::BusKind;

// A peripheral's clock enable: which of RCC's enable registers, and its bit.
enum class EnableRegister : std::uint8_t { None, AHBENR, APB2ENR, APB1ENR };
struct Gate {
    EnableRegister reg = EnableRegister::None;
    std::uint32_t bit = 0;
};

struct Pin {
    const char* signal;
    Port port;
    unsigned number;
};

struct Block {
    const char* name;
    std::uint32_t base;
    std::uint32_t size;  // the window the bus decodes for the block
    BusKind bus;
    Gate gate;
    std::span<const chip::IrqLine> irqs;           // by the reference's names
    std::span<const chip::DmaRoute> dma_requests;  // each with its DMA1 channel
    std::span<const Pin> pins;
    constexpr std::uint32_t end() const { return base + size; }
};

// Where each bus decodes (RM0008 3.3, table 3 "Register boundary addresses";
// the private peripheral bus from the ARMv7-M ARM's system address map). The
// AHB's share of the peripherals ends with the CRC unit's page.
struct BusWindow {
    BusKind bus;
    std::uint32_t base;
    std::uint32_t end;
};
inline constexpr BusWindow BUS_WINDOWS[] = {
    {BusKind::APB1, 0x40000000U, 0x40010000U},
    {BusKind::APB2, 0x40010000U, 0x40018000U},
    {BusKind::AHB, 0x40018000U, platform::memory_map::PERIPHERALS.end()},
    {BusKind::PPB, platform::memory_map::PRIVATE_PERIPHERAL_BUS.base,
     platform::memory_map::PRIVATE_PERIPHERAL_BUS.end()},
};

// The bus that decodes `address`; none outside every bus window.
constexpr std::optional<BusKind> bus_at(std::uint32_t address) {
    for (const BusWindow& w : BUS_WINDOWS) {
        if (address >= w.base && address < w.end) {
            return w.bus;
        }
    }
    return std::nullopt;
}

// ---- Interrupt lines (RM0008 10.1.2, table 63), DMA1 requests (13.3.7,
// table 78) and pins (9.3, the default alternate functions) --------------

inline constexpr chip::IrqLine TIM2_IRQS[] = {{"TIM2", 28}};
// TIM2's update requests channel 2; its compare channels 1..4 request 5, 7, 1 and 7.
inline constexpr chip::DmaRoute TIM2_DMA[] = {
    {"TIM2_UP", 2}, {"TIM2_CH1", 5}, {"TIM2_CH2", 7}, {"TIM2_CH3", 1}, {"TIM2_CH4", 7},
};
inline constexpr chip::IrqLine USART2_IRQS[] = {{"USART2", 38}};
inline constexpr chip::DmaRoute USART2_DMA[] = {{"USART2_RX", 6}, {"USART2_TX", 7}};
// PA2 without a remap.
inline constexpr Pin USART2_PINS[] = {{"USART2_TX", PORT_A, 2}};
inline constexpr chip::IrqLine SPI1_IRQS[] = {{"SPI1", 35}};
inline constexpr chip::DmaRoute SPI1_DMA[] = {{"SPI1_RX", 2}, {"SPI1_TX", 3}};
// Channel n's line, in channel order.
inline constexpr chip::IrqLine DMA1_IRQS[] = {
    {"DMA1_Channel1", 11}, {"DMA1_Channel2", 12}, {"DMA1_Channel3", 13}, {"DMA1_Channel4", 14},
    {"DMA1_Channel5", 15}, {"DMA1_Channel6", 16}, {"DMA1_Channel7", 17},
};

// ---- The blocks --------------------------------------------------------

constexpr Gate apb1(chip::Field bit) { return {EnableRegister::APB1ENR, bit.mask}; }
constexpr Gate apb2(chip::Field bit) { return {EnableRegister::APB2ENR, bit.mask}; }
constexpr Gate ahb(chip::Field bit) { return {EnableRegister::AHBENR, bit.mask}; }

namespace rcc = chip::RCC;

inline constexpr Block TIM2{"TIM2", chip::TIM2::BASE, 0x400, chip::TIM2::BUS, apb1(rcc::APB1ENR::TIM2EN),
                            TIM2_IRQS, TIM2_DMA, {}};
inline constexpr Block USART2{"USART2", chip::USART2::BASE, 0x400, chip::USART2::BUS, apb1(rcc::APB1ENR::USART2EN),
                              USART2_IRQS, USART2_DMA, USART2_PINS};
inline constexpr Block AFIO{"AFIO", chip::AFIO::BASE, 0x400, chip::AFIO::BUS, apb2(rcc::APB2ENR::AFIOEN), {}, {}, {}};
inline constexpr Block GPIOA{"GPIOA", chip::GPIOA::BASE, 0x400, chip::GPIOA::BUS, apb2(rcc::APB2ENR::IOPAEN), {}, {}, {}};
inline constexpr Block GPIOB{"GPIOB", chip::GPIOB::BASE, 0x400, chip::GPIOB::BUS, apb2(rcc::APB2ENR::IOPBEN), {}, {}, {}};
inline constexpr Block GPIOC{"GPIOC", chip::GPIOC::BASE, 0x400, chip::GPIOC::BUS, apb2(rcc::APB2ENR::IOPCEN), {}, {}, {}};
inline constexpr Block GPIOD{"GPIOD", chip::GPIOD::BASE, 0x400, chip::GPIOD::BUS, apb2(rcc::APB2ENR::IOPDEN), {}, {}, {}};
inline constexpr Block SPI1{"SPI1", chip::SPI1::BASE, 0x400, chip::SPI1::BUS, apb2(rcc::APB2ENR::SPI1EN), SPI1_IRQS,
                            SPI1_DMA, {}};
inline constexpr Block DMA1{"DMA1", chip::DMA1::BASE, 0x400, chip::DMA1::BUS, ahb(rcc::AHBENR::DMA1EN), DMA1_IRQS,
                            {}, {}};
// RCC and the flash interface run from reset: no gate.
inline constexpr Block RCC{"RCC", chip::RCC::BASE, 0x400, chip::RCC::BUS, {}, {}, {}, {}};
inline constexpr Block FLASH{"FLASH", chip::FLASH::BASE, 0x400, chip::FLASH::BUS, {}, {}, {}, {}};
// The core's own, on its private peripheral bus: the DWT's whole 4 KB, and
// in the System Control Space SysTick, the NVIC's registers, the SCB, the
// debug registers and the software trigger (STIR, ARMv7-M B3.4.3), which is
// the NVIC's register at 0xE00 in a window of its own.
inline constexpr Block DWT{"DWT", chip::DWT::BASE, 0x1000, chip::DWT::BUS, {}, {}, {}, {}};
inline constexpr Block SYSTICK{"SysTick", chip::SysTick::BASE, 0x10, chip::SysTick::BUS, {}, {}, {}, {}};
inline constexpr Block NVIC{"NVIC", chip::NVIC::BASE, 0x400, chip::NVIC::BUS, {}, {}, {}, {}};
inline constexpr Block SCB{"SCB", chip::SCB::BASE, 0x40, chip::SCB::BUS, {}, {}, {}, {}};
inline constexpr Block STIR{"NVIC.STIR", chip::NVIC::BASE + chip::NVIC::STIR::OFFSET, 0x10, chip::NVIC::BUS,
                            {}, {}, {}, {}};
inline constexpr Block CORE_DEBUG{"CoreDebug", chip::CoreDebug::BASE, 0x10, chip::CoreDebug::BUS, {}, {}, {}, {}};

inline constexpr const Block* BLOCKS[] = {
    &TIM2, &USART2, &AFIO, &GPIOA, &GPIOB, &GPIOC, &GPIOD, &SPI1, &DMA1, &RCC, &FLASH,
    &DWT,  &SYSTICK, &NVIC, &SCB, &STIR, &CORE_DEBUG,
};

// ---- What the models are handed ----------------------------------------

constexpr int line_of(const Block& block, std::string_view name) {
    for (const chip::IrqLine& irq : block.irqs) {
        if (name == irq.name) {
            return irq.line;
        }
    }
    throw "no such interrupt line";  // a compile error where used in a constant
}

constexpr unsigned channel_of(const Block& block, std::string_view request) {
    for (const chip::DmaRoute& route : block.dma_requests) {
        if (request == route.request) {
            return route.channel;
        }
    }
    throw "no such DMA request";
}

constexpr unsigned pin_of(const Block& block, std::string_view signal) {
    for (const Pin& pin : block.pins) {
        if (signal == pin.signal) {
            return pin.number;
        }
    }
    throw "no such pin";
}

inline constexpr Dma::Wiring DMA1_WIRING = [] {
    Dma::Wiring w{};
    for (unsigned i = 0; i < Dma::CHANNELS; ++i) {
        w.irqs[i] = DMA1.irqs[i].line;
    }
    return w;
}();

inline constexpr Timer::Wiring TIM2_WIRING{
    line_of(TIM2, "TIM2"),
    channel_of(TIM2, "TIM2_UP"),
    {channel_of(TIM2, "TIM2_CH1"), channel_of(TIM2, "TIM2_CH2"), channel_of(TIM2, "TIM2_CH3"),
     channel_of(TIM2, "TIM2_CH4")},
};
// TIM2 counts on APB1's timer clock.
inline constexpr Timer::Instance TIM2_INSTANCE{TIM2.name, &Rcc::apb1_timer_hz};
static_assert(TIM2.bus == BusKind::APB1, "TIM2's clock is APB1's timer clock");

inline constexpr unsigned USART2_TX_PIN = pin_of(USART2, "USART2_TX");
static_assert(USART2.pins[0].port == PORT_A, "the board hands USART2 port A");

// ---- The table's checks ------------------------------------------------

namespace check {

// By index: the sanitizers' builds take no pointer comparison as a constant.
constexpr bool windows_apart() {
    for (std::size_t i = 0; i < std::size(BLOCKS); ++i) {
        for (std::size_t j = i + 1; j < std::size(BLOCKS); ++j) {
            if (BLOCKS[i]->base < BLOCKS[j]->end() && BLOCKS[j]->base < BLOCKS[i]->end()) {
                return false;
            }
        }
    }
    return true;
}

constexpr bool on_its_bus(const Block& block) {
    for (const BusWindow& w : BUS_WINDOWS) {
        if (w.bus == block.bus) {
            return block.base >= w.base && block.end() <= w.end;
        }
    }
    return false;
}

// A peripheral on a bridge or the AHB is gated in that bus's enable
// register; the core's own have no gate.
constexpr bool gated_by_its_bus(const Block& block) {
    switch (block.gate.reg) {
    case EnableRegister::None: return block.bus == BusKind::PPB || block.bus == BusKind::AHB;
    case EnableRegister::AHBENR: return block.bus == BusKind::AHB && block.gate.bit != 0;
    case EnableRegister::APB2ENR: return block.bus == BusKind::APB2 && block.gate.bit != 0;
    case EnableRegister::APB1ENR: return block.bus == BusKind::APB1 && block.gate.bit != 0;
    }
    return false;
}

constexpr bool lines_as_the_reference(const Block& block) {
    for (const chip::IrqLine& irq : block.irqs) {
        bool found = false;
        for (const chip::IrqLine& reference : chip::IRQS) {
            found = found || (std::string_view(irq.name) == reference.name && irq.line == reference.line);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

constexpr bool routed_as_the_reference(const Block& block) {
    for (const chip::DmaRoute& route : block.dma_requests) {
        bool found = false;
        for (const chip::DmaRoute& reference : chip::DMA1_REQUESTS) {
            found = found ||
                    (std::string_view(route.request) == reference.request && route.channel == reference.channel);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

constexpr bool every(bool (*rule)(const Block&)) {
    for (const Block* block : BLOCKS) {
        if (!rule(*block)) {
            return false;
        }
    }
    return true;
}

constexpr bool dma_lines_in_channel_order() {
    if (DMA1.irqs.size() != Dma::CHANNELS) {
        return false;
    }
    for (unsigned i = 0; i < Dma::CHANNELS; ++i) {
        const std::string_view name = DMA1.irqs[i].name;
        if (name.size() != 13 || name.substr(0, 12) != "DMA1_Channel" || name[12] != static_cast<char>('1' + i)) {
            return false;
        }
    }
    return true;
}

}  // namespace check

static_assert(check::windows_apart(), "two blocks' windows overlap");
static_assert(check::every(check::on_its_bus), "a block lies outside the bus the reference puts it on");
static_assert(check::every(check::gated_by_its_bus), "a clock gate is not in its bus's enable register");
static_assert(check::every(check::lines_as_the_reference), "an interrupt line differs from the reference");
static_assert(check::every(check::routed_as_the_reference), "a DMA request's channel differs from the reference");
static_assert(check::dma_lines_in_channel_order(), "DMA1's lines are not listed channel by channel");

}  // namespace sim::wiring
