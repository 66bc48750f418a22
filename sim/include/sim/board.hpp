// The virtual board: every model of the STM32F103 this firmware touches, on
// one bus, one scheduler and one logic analyser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/afio.hpp"
#include "sim/bus.hpp"
#include "sim/dma.hpp"
#include "sim/dwt.hpp"
#include "sim/fault_injection.hpp"
#include "sim/findings.hpp"
#include "sim/gpio.hpp"
#include "sim/logic_analyser.hpp"
#include "sim/nvic.hpp"
#include "sim/rcc.hpp"
#include "sim/run_control.hpp"
#include "sim/scheduler.hpp"
#include "sim/spi.hpp"
#include "sim/stm32f103_wiring.hpp"
#include "sim/systick.hpp"
#include "sim/timer.hpp"
#include "sim/usart.hpp"

namespace sim {

// Which memory the bus reaches: the PC program's own static storage (the
// firmware compiled for the PC), or none until an emulator adds the chip's.
enum class BoardMemory : std::uint8_t { PcStaticStorage, AddedByEmulator };

class Board {
public:
    explicit Board(const InjectedFaults& faults = {}, BoardMemory memory = BoardMemory::PcStaticStorage);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The show clock's zero: the last restart of the tick (0 before any).
    Time show_clock_zero() const;
    // Now, on the show clock.
    Time show_time() const { return now() - show_clock_zero(); }
    Time now() const { return scheduler.now(); }
    // How a run ends: every stop, from the PC's CPU side or an emulator, goes here.
    [[noreturn]] void stop(StopReason reason, const std::string& where) { control.stop(reason, where); }

    // Runs when the run ends, however it ends: a place to report what was watched.
    void at_finish(std::function<void()> hook) { finish_hooks_.push_back(std::move(hook)); }
    void run_finish_hooks() {
        for (auto& hook : finish_hooks_) {
            hook();
        }
    }
    // For a scenario that threw: what the hooks watched is gone with it.
    void drop_finish_hooks() { finish_hooks_.clear(); }

    Scheduler scheduler;
    // What the models saw that the chip would refuse or that they do not
    // model: every model is given it when it is built.
    Findings findings;
    Nvic nvic{scheduler, findings};
    // The horizon and the end of the run, for whichever CPU side drives the board.
    RunControl control{scheduler, nvic};
    LogicAnalyser analyser;
    Rcc rcc{scheduler, findings};
    GpioPort gpio_a{PORT_A, scheduler, findings, analyser};
    GpioPort gpio_b{PORT_B, scheduler, findings, analyser};
    GpioPort gpio_c{PORT_C, scheduler, findings, analyser};
    GpioPort gpio_d{PORT_D, scheduler, findings, analyser};
    Afio afio{scheduler, findings, gpio_a, gpio_b};
    Bus bus;
    Dma dma{scheduler, findings, bus, nvic, rcc, wiring::DMA1_WIRING};
    Timer tim2{scheduler, findings, rcc, nvic, dma, wiring::TIM2_INSTANCE, wiring::TIM2_WIRING};
    SysTickTimer systick{scheduler, findings, rcc, nvic};
    Dwt dwt{scheduler, rcc, findings};
    Usart usart2{scheduler, findings, rcc, gpio_a, wiring::USART2_TX_PIN};
    Spi spi1{scheduler, findings};
    // Bus errors the CPU side met, each with the function it came from.
    std::vector<std::string> bus_errors;

private:
    std::vector<std::function<void()>> finish_hooks_;
};

}  // namespace sim
