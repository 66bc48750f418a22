// The virtual board: every model of the STM32F103 this firmware touches, on
// one bus, one scheduler and one logic analyser.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/bus.hpp"
#include "sim/dma.hpp"
#include "sim/dwt.hpp"
#include "sim/findings.hpp"
#include "sim/gpio.hpp"
#include "sim/host_cpu.hpp"
#include "sim/logic_analyser.hpp"
#include "sim/nvic.hpp"
#include "sim/rcc.hpp"
#include "sim/scheduler.hpp"
#include "sim/systick.hpp"
#include "sim/timer.hpp"
#include "sim/usart.hpp"

namespace sim {

// Hardware faults a run can be given.
struct Faults {
    bool hse_dead = false;     // the crystal never starts
    bool pll_no_lock = false;  // the PLL never locks
    bool uart_stuck = false;   // USART2's transmitter never empties
    // A bus error on a stream's channel during the first frame.
    bool dma_error_high = false;  // channel 2
    bool dma_error_data = false;  // channel 5
    bool dma_error_low = false;   // channel 7
};

// DMA1 channels of the three streams, and the transfer an injected error hits.
inline constexpr unsigned HIGH_STREAM_CHANNEL = 2;
inline constexpr unsigned DATA_STREAM_CHANNEL = 5;
inline constexpr unsigned LOW_STREAM_CHANNEL = 7;
inline constexpr std::uint32_t INJECTED_ERROR_TRANSFER = 100;

// Which memory the bus reaches: the PC program's own static storage (the
// firmware compiled for the PC), or none until an emulator adds the chip's.
enum class BoardMemory : std::uint8_t { PcImage, None };

class Board {
public:
    explicit Board(const Faults& faults = {}, BoardMemory memory = BoardMemory::PcImage);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The show clock's zero: the last restart of the tick (0 before any).
    Time show_clock_zero() const;
    // Now, on the show clock.
    Time show_time() const { return now() - show_clock_zero(); }
    Time now() const { return scheduler.now(); }
    // How a run ends: every stop, from the PC's CPU side or an emulator, goes here.
    void set_stop_handler(HostCpu::StopHandler handler) {
        cpu.set_stop_handler(handler);
        stop_ = std::move(handler);
    }
    [[noreturn]] void stop(StopReason reason, const std::string& where);

    // Runs when the run ends, however it ends: a place to report what was watched.
    void at_finish(std::function<void()> hook) { finish_hooks_.push_back(std::move(hook)); }
    void run_finish_hooks() {
        for (auto& hook : finish_hooks_) {
            hook();
        }
    }

    Scheduler scheduler;
    // What the models saw that the chip would refuse or that they do not model.
    Findings findings;
    LogicAnalyser analyser;
    Nvic nvic{scheduler};
    Rcc rcc{scheduler, findings};
    GpioPort gpio_a{PORT_A, scheduler, analyser};
    GpioPort gpio_b{PORT_B, scheduler, analyser};
    GpioPort gpio_c{PORT_C, scheduler, analyser};
    GpioPort gpio_d{PORT_D, scheduler, analyser};
    Afio afio{gpio_a, gpio_b};
    Bus bus;
    Dma dma{bus, nvic};
    Timer tim2{scheduler, rcc, nvic, dma};
    SysTickTimer systick{scheduler, rcc, nvic};
    Dwt dwt{scheduler, rcc, findings};
    Usart usart2{scheduler, rcc, gpio_a, 2};
    Spi spi1;
    HostCpu cpu{scheduler, bus, nvic, rcc};

private:
    std::vector<std::function<void()>> finish_hooks_;
    HostCpu::StopHandler stop_;
};

}  // namespace sim
