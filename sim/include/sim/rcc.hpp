// Reset and clock control: oscillators, PLL, clock switch, bus dividers, the
// clock enables that gate the other models, and the clock tree they read;
// with them the flash interface (flash_interface.hpp), whose wait states
// must follow the clock.
//
// The chip's limits are checked after every write (FLASH_ACR's included)
// and every clock change;
// each rule that becomes broken is a finding at that moment (RM0008 7.3.2,
// 3.3.3, and the datasheet's clock limits):
// - flash latency: 0 wait states up to 24 MHz SYSCLK, 1 up to 48, 2 up to 72;
// - HCLK and PCLK2 at most 72 MHz, PCLK1 at most 36 MHz, the PLL's output at
//   most 72 MHz;
// - PLLSRC, PLLXTPRE and PLLMUL written only while the PLL is off (the chip
//   keeps the old setting, and so does the model);
// - SW selecting a source that is not ready: the chip defers the switch
//   until it is, which a careful set-up never relies on.
// - HSION, HSEON or PLLON cleared while its oscillator feeds the system
//   clock (RM0008 7.3.1: HSI or HSE directly or through the PLL, SWS, and
//   for HSI and the PLL also SW): the chip keeps the bit set, and so does
//   the model.
//
// Where it departs from the chip:
// - The crystal starts HSE_STARTUP after HSEON (2 ms, a typical 8 MHz
//   crystal) and the PLL locks PLL_LOCK after PLLON (200 us, the datasheet's
//   maximum); a real part varies.
// - The clock switch takes effect at once when its source is ready, else
//   when it becomes ready.
// - HSI starts HSI_STARTUP after HSION (2 us, the datasheet's maximum), at
//   8 MHz whatever its trim (HSITRIM).
// - The PLL's input stopped under it (HSEON or HSION cleared while the PLL
//   runs on it but is not the system clock) is a finding: the manual does
//   not say what the PLL does then; the model drops PLLRDY and locks again
//   PLL_LOCK after its input runs again.
// - The crystal bypass (HSEBYP), the clock security system (CSSON), the
//   clock output (MCO), the clock interrupts, the peripheral resets, the
//   backup domain (BDCR) and the reset flags (CSR) are not modelled: setting
//   any of them is a finding. The ADC's and USB's prescalers are kept and
//   do nothing, as neither is modelled; so do the enables of unmodelled
//   peripherals' clocks.
#pragma once

#include <cstdint>

#include "sim/device.hpp"
#include "sim/findings.hpp"
#include "sim/flash_interface.hpp"
#include "sim/scheduler.hpp"

namespace sim {

struct RccRegisters;

class Rcc : public Device, public EventSource {
public:
    static constexpr Time HSE_STARTUP = 2 * UNITS_PER_MS;
    static constexpr Time HSI_STARTUP = 2 * UNITS_PER_US;
    static constexpr Time PLL_LOCK = 200 * UNITS_PER_US;
    static constexpr std::uint32_t HSI_HZ = 8'000'000;
    static constexpr std::uint32_t HSE_HZ = 8'000'000;

    static constexpr std::uint32_t MAX_SYSCLK_HZ = 72'000'000;
    static constexpr std::uint32_t MAX_PCLK1_HZ = 36'000'000;

    Rcc(Scheduler& scheduler, Findings& findings);
    // The flash interface calls back into this one.
    Rcc(const Rcc&) = delete;
    Rcc& operator=(const Rcc&) = delete;

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset, unsigned size) override;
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
    std::uint32_t pll_hz() const;
    // Core cycles since reset, at whatever rate the core ran: the DWT's
    // cycle counter reads it.
    std::uint64_t core_cycles() const;

    // FLASH_ACR at 0x40022000.
    Device& flash_registers() { return flash_; }

private:
    friend struct RccRegisters;
    // What a write to CR and CFGR does once it is stored.
    void cr_written(std::uint32_t old_cr, std::uint32_t written);
    void cfgr_written(std::uint32_t old_cfgr, std::uint32_t written);
    void schedule();
    void try_switch();
    void clocks_changed();
    void check_limits();
    bool source_ready(std::uint32_t source) const;
    bool turned_on(std::uint32_t old, std::uint32_t bit) const;
    // HSEON or HSION: the oscillator PLLSRC selects.
    std::uint32_t pll_input() const;
    Time relock_time() const;
    // Of the oscillator bits being cleared, those the chip keeps set.
    std::uint32_t refused_stops(std::uint32_t cleared);

    Scheduler& scheduler_;
    Reporter report_;
    // The registers' values, from their reset values in the reference: HSI
    // on and ready, the SRAM's and the flash interface's clocks on.
    std::uint32_t cr_ = 0;
    std::uint32_t cfgr_ = 0;
    std::uint32_t cir_ = 0;
    std::uint32_t apb2rstr_ = 0;
    std::uint32_t apb1rstr_ = 0;
    std::uint32_t ahbenr_ = 0;
    std::uint32_t apb2enr_ = 0;
    std::uint32_t apb1enr_ = 0;
    std::uint32_t bdcr_ = 0;
    std::uint32_t csr_ = 0;
    Time core_cycle_ = units_per_cycle(HSI_HZ);  // asked at every CPU access: kept, not computed
    // The core cycles counted up to the last change of the core clock.
    std::uint64_t cycles_at_change_ = 0;
    Time changed_at_ = 0;
    std::uint32_t broken_rules_ = 0;  // one bit per rule of check_limits
    Time hsi_ready_at_ = NEVER;
    Time hse_ready_at_ = NEVER;
    Time pll_ready_at_ = NEVER;
    bool hse_dead_ = false;
    bool pll_broken_ = false;
    FlashInterface flash_;
};

}  // namespace sim
