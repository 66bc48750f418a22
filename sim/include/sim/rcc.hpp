// Reset and clock control: oscillators, PLL, clock switch, bus dividers, the
// clock enables that gate the other models, and the clock tree they read.
//
// Where it departs from the chip:
// - The crystal starts HSE_STARTUP after HSEON (2 ms, a typical 8 MHz
//   crystal) and the PLL locks PLL_LOCK after PLLON (200 us, the datasheet's
//   maximum); a real part varies.
// - The clock switch takes effect at once when its source is ready; a switch
//   to a source that is not ready never completes (SWS keeps the old value).
// - HSI is always ready; LSE, LSI, the clock security system, the clock
//   interrupts and the reset registers are stored but have no effect.
// - Turning an oscillator off under the running system clock is not modelled.
#pragma once

#include <cstdint>

#include "sim/device.hpp"
#include "sim/scheduler.hpp"

namespace sim {

class Rcc : public Device, public EventSource {
public:
    static constexpr Time HSE_STARTUP = 2 * UNITS_PER_MS;
    static constexpr Time PLL_LOCK = 200 * UNITS_PER_US;
    static constexpr std::uint32_t HSI_HZ = 8'000'000;
    static constexpr std::uint32_t HSE_HZ = 8'000'000;

    explicit Rcc(Scheduler& scheduler) : scheduler_(scheduler) {}

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void on_due(Time now) override;

    // Fault injection: the crystal never starts, or the PLL never locks.
    void kill_hse() { hse_dead_ = true; }
    void break_pll() { pll_broken_ = true; }

    std::uint32_t sysclk_hz() const;
    std::uint32_t hclk_hz() const;
    std::uint32_t pclk1_hz() const;
    std::uint32_t pclk2_hz() const;
    // APB1 timers run at twice PCLK1 whenever the APB1 divider is not 1.
    std::uint32_t apb1_timer_hz() const;
    Time core_cycle() const { return core_cycle_; }

    // Clock enable registers, for the bus's clock gates.
    const std::uint32_t& ahbenr() const { return ahbenr_; }
    const std::uint32_t& apb1enr() const { return apb1enr_; }
    const std::uint32_t& apb2enr() const { return apb2enr_; }
    std::uint32_t cr() const { return cr_; }
    std::uint32_t cfgr() const { return cfgr_; }

private:
    void schedule();
    void try_switch();
    void clocks_changed();

    Scheduler& scheduler_;
    std::uint32_t cr_ = 0x00000083;  // HSI on and ready, trim 16
    std::uint32_t cfgr_ = 0;
    std::uint32_t cir_ = 0;
    std::uint32_t apb2rstr_ = 0;
    std::uint32_t apb1rstr_ = 0;
    std::uint32_t ahbenr_ = 0x00000014;  // SRAM and flash interface clocks on
    std::uint32_t apb2enr_ = 0;
    std::uint32_t apb1enr_ = 0;
    std::uint32_t bdcr_ = 0;
    std::uint32_t csr_ = 0x0C000000;
    Time core_cycle_ = units_per_cycle(HSI_HZ);  // asked at every CPU access: kept, not computed
    Time hse_ready_at_ = NEVER;
    Time pll_ready_at_ = NEVER;
    bool hse_dead_ = false;
    bool pll_broken_ = false;
};

class FlashInterface : public Device {
public:
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    std::uint32_t acr() const { return acr_; }

private:
    std::uint32_t acr_ = 0x00000030;  // prefetch on and running
};

}  // namespace sim
