#include "sim/rcc.hpp"

#include <string>

namespace sim {

namespace {

constexpr std::uint32_t CR_HSEON = 1U << 16;
constexpr std::uint32_t CR_HSERDY = 1U << 17;
constexpr std::uint32_t CR_PLLON = 1U << 24;
constexpr std::uint32_t CR_PLLRDY = 1U << 25;
constexpr std::uint32_t CR_WRITABLE = 0x010D00F9U;  // HSION, trim, HSEON, HSEBYP, CSSON, PLLON
constexpr std::uint32_t CFGR_SW = 0x3U;
constexpr std::uint32_t CFGR_SWS = 0x3U << 2;
constexpr std::uint32_t CFGR_PLLSRC = 1U << 16;
constexpr std::uint32_t CFGR_PLLXTPRE = 1U << 17;
constexpr std::uint32_t CFGR_PLLMUL = 0xFU << 18;
constexpr std::uint32_t CFGR_PLL_SETTING = CFGR_PLLSRC | CFGR_PLLXTPRE | CFGR_PLLMUL;
constexpr std::uint32_t ACR_LATENCY = 0x7U;
constexpr std::uint32_t ACR_WRITABLE = 0x1FU;  // LATENCY, HLFCYA, PRFTBE
constexpr std::uint32_t ACR_PRFTBE = 1U << 4;
constexpr std::uint32_t ACR_PRFTBS = 1U << 5;
constexpr std::uint32_t HZ_PER_WAIT_STATE = 24'000'000;
constexpr std::uint32_t SOURCE_HSI = 0, SOURCE_HSE = 1, SOURCE_PLL = 2;

constexpr unsigned ahb_shift(std::uint32_t hpre) { return hpre < 8 ? 0 : (hpre < 12 ? hpre - 7 : hpre - 6); }
constexpr unsigned apb_shift(std::uint32_t ppre) { return ppre < 4 ? 0 : ppre - 3; }

const char* source_name(std::uint32_t source) {
    return source == SOURCE_HSE ? "HSE" : source == SOURCE_PLL ? "the PLL" : "HSI";
}

std::string mhz(std::uint32_t hz) {
    return hz % 1'000'000 == 0 ? std::to_string(hz / 1'000'000) + " MHz" : std::to_string(hz) + " Hz";
}

// The rules of Rcc::check_limits, one bit each.
enum Rule : std::uint32_t {
    FLASH_TOO_SLOW = 1U << 0,
    HCLK_TOO_FAST = 1U << 1,
    PCLK1_TOO_FAST = 1U << 2,
    PCLK2_TOO_FAST = 1U << 3,
    PLL_TOO_FAST = 1U << 4,
};

}  // namespace

std::uint32_t Rcc::pll_hz() const {
    const std::uint32_t multiplier = ((cfgr_ & CFGR_PLLMUL) >> 18) + 2U;
    const std::uint32_t input = (cfgr_ & CFGR_PLLSRC) == 0U      ? HSI_HZ / 2U
                                : (cfgr_ & CFGR_PLLXTPRE) != 0U ? HSE_HZ / 2U
                                                                : HSE_HZ;
    return input * (multiplier > 16U ? 16U : multiplier);
}

std::uint64_t Rcc::core_cycles() const { return cycles_at_change_ + (scheduler_.now() - changed_at_) / core_cycle_; }

std::uint32_t Rcc::sysclk_hz() const {
    switch ((cfgr_ & CFGR_SWS) >> 2) {
    case SOURCE_HSE: return HSE_HZ;
    case SOURCE_PLL: return pll_hz();
    default: return HSI_HZ;
    }
}

std::uint32_t Rcc::hclk_hz() const { return sysclk_hz() >> ahb_shift((cfgr_ >> 4) & 0xFU); }
std::uint32_t Rcc::pclk1_hz() const { return hclk_hz() >> apb_shift((cfgr_ >> 8) & 0x7U); }
std::uint32_t Rcc::pclk2_hz() const { return hclk_hz() >> apb_shift((cfgr_ >> 11) & 0x7U); }
std::uint32_t Rcc::apb1_timer_hz() const {
    return apb_shift((cfgr_ >> 8) & 0x7U) == 0 ? pclk1_hz() : 2U * pclk1_hz();
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
    static_cast<void>(size);
    switch (offset & ~3U) {
    case 0x00: return cr_;
    case 0x04: return cfgr_;
    case 0x08: return cir_;
    case 0x0C: return apb2rstr_;
    case 0x10: return apb1rstr_;
    case 0x14: return ahbenr_;
    case 0x18: return apb2enr_;
    case 0x1C: return apb1enr_;
    case 0x20: return bdcr_;
    case 0x24: return csr_;
    default: return 0;
    }
}

void Rcc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word = offset & ~3U;
    switch (word) {
    case 0x00: {
        const std::uint32_t old = cr_;
        cr_ = (merge_narrow_write(cr_, offset, size, value) & CR_WRITABLE) | (cr_ & ~CR_WRITABLE);
        const Time now = scheduler_.now();
        if ((cr_ & CR_HSEON) != 0U && (old & CR_HSEON) == 0U) {
            hse_ready_at_ = hse_dead_ ? NEVER : now + HSE_STARTUP;
        } else if ((cr_ & CR_HSEON) == 0U) {
            hse_ready_at_ = NEVER;
            cr_ &= ~CR_HSERDY;
        }
        if ((cr_ & CR_PLLON) != 0U && (old & CR_PLLON) == 0U) {
            pll_ready_at_ = pll_broken_ ? NEVER : now + PLL_LOCK;
        } else if ((cr_ & CR_PLLON) == 0U) {
            pll_ready_at_ = NEVER;
            cr_ &= ~CR_PLLRDY;
        }
        schedule();
        check_limits();
        break;
    }
    case 0x04: {
        // SWS is read-only: it follows SW once the source is ready.
        const std::uint32_t old = cfgr_;
        std::uint32_t next = (merge_narrow_write(cfgr_, offset, size, value) & ~CFGR_SWS) | (cfgr_ & CFGR_SWS);
        if ((cr_ & CR_PLLON) != 0U && ((next ^ old) & CFGR_PLL_SETTING) != 0U) {
            findings_.report(scheduler_.now(), "RCC_CFGR: PLLSRC, PLLXTPRE or PLLMUL changed while the PLL is on "
                                               "(PLLON); the chip keeps the old setting");
            next = (next & ~CFGR_PLL_SETTING) | (old & CFGR_PLL_SETTING);
        }
        cfgr_ = next;
        const std::uint32_t wanted = cfgr_ & CFGR_SW;
        if (((old ^ cfgr_) & CFGR_SW) != 0U && !source_ready(wanted)) {
            findings_.report(scheduler_.now(), std::string("RCC_CFGR: SW selects ") + source_name(wanted) +
                                                   " as the system clock before it is ready");
        }
        try_switch();
        clocks_changed();
        break;
    }
    case 0x08: cir_ = value & 0x00001F00U; break;  // the flags clear on write; none is ever set
    case 0x0C: apb2rstr_ = value; break;
    case 0x10: apb1rstr_ = value; break;
    case 0x14: ahbenr_ = merge_narrow_write(ahbenr_, offset, size, value); break;
    case 0x18: apb2enr_ = merge_narrow_write(apb2enr_, offset, size, value); break;
    case 0x1C: apb1enr_ = merge_narrow_write(apb1enr_, offset, size, value); break;
    case 0x20: bdcr_ = value; break;
    case 0x24: csr_ = value; break;
    default: break;
    }
}

void Rcc::schedule() {
    const Time next_hse = (cr_ & CR_HSERDY) != 0U ? NEVER : hse_ready_at_;
    const Time next_pll = (cr_ & CR_PLLRDY) != 0U ? NEVER : pll_ready_at_;
    due = next_hse < next_pll ? next_hse : next_pll;
}

void Rcc::on_due(Time now) {
    if (hse_ready_at_ <= now) {
        cr_ |= CR_HSERDY;
        hse_ready_at_ = NEVER;
    }
    if (pll_ready_at_ <= now) {
        // The PLL locks only onto a running input.
        const bool input_ready = (cfgr_ & CFGR_PLLSRC) == 0U || (cr_ & CR_HSERDY) != 0U;
        if (input_ready) {
            cr_ |= CR_PLLRDY;
            pll_ready_at_ = NEVER;
        } else {
            pll_ready_at_ = (cr_ & CR_HSEON) != 0U && !hse_dead_ ? hse_ready_at_ + PLL_LOCK : NEVER;
        }
    }
    schedule();
    try_switch();
}

bool Rcc::source_ready(std::uint32_t source) const {
    return source == SOURCE_HSI || (source == SOURCE_HSE && (cr_ & CR_HSERDY) != 0U) ||
           (source == SOURCE_PLL && (cr_ & CR_PLLRDY) != 0U);
}

void Rcc::try_switch() {
    const std::uint32_t wanted = cfgr_ & CFGR_SW;
    if (source_ready(wanted) && ((cfgr_ & CFGR_SWS) >> 2) != wanted) {
        cfgr_ = (cfgr_ & ~CFGR_SWS) | (wanted << 2);
        clocks_changed();
    }
}

void Rcc::clocks_changed() {
    const Time cycle = units_per_cycle(hclk_hz());
    if (cycle != core_cycle_) {
        cycles_at_change_ = core_cycles();
        changed_at_ = scheduler_.now();
        core_cycle_ = cycle;
    }
    check_limits();
}

void Rcc::check_limits() {
    const std::uint32_t sysclk = sysclk_hz();
    const std::uint32_t latency = acr_ & ACR_LATENCY;
    const std::uint32_t needed = (sysclk - 1U) / HZ_PER_WAIT_STATE;
    const bool pll_on = (cr_ & CR_PLLON) != 0U;
    const std::uint32_t broken = (latency < needed ? FLASH_TOO_SLOW : 0U) |
                                 (hclk_hz() > MAX_SYSCLK_HZ ? HCLK_TOO_FAST : 0U) |
                                 (pclk1_hz() > MAX_PCLK1_HZ ? PCLK1_TOO_FAST : 0U) |
                                 (pclk2_hz() > MAX_SYSCLK_HZ ? PCLK2_TOO_FAST : 0U) |
                                 (pll_on && pll_hz() > MAX_SYSCLK_HZ ? PLL_TOO_FAST : 0U);
    const std::uint32_t newly = broken & ~broken_rules_;
    broken_rules_ = broken;
    const Time now = scheduler_.now();
    if ((newly & FLASH_TOO_SLOW) != 0U) {
        findings_.report(now, "FLASH_ACR: LATENCY " + std::to_string(latency) + " wait states at SYSCLK " +
                                  mhz(sysclk) + "; the flash needs " + std::to_string(needed));
    }
    if ((newly & HCLK_TOO_FAST) != 0U) {
        findings_.report(now, "RCC_CFGR: HCLK at " + mhz(hclk_hz()) + ", above its 72 MHz");
    }
    if ((newly & PCLK1_TOO_FAST) != 0U) {
        findings_.report(now, "RCC_CFGR: PCLK1 (APB1) at " + mhz(pclk1_hz()) + ", above its 36 MHz");
    }
    if ((newly & PCLK2_TOO_FAST) != 0U) {
        findings_.report(now, "RCC_CFGR: PCLK2 (APB2) at " + mhz(pclk2_hz()) + ", above its 72 MHz");
    }
    if ((newly & PLL_TOO_FAST) != 0U) {
        findings_.report(now, "RCC_CFGR: the PLL runs at " + mhz(pll_hz()) + ", above its 72 MHz");
    }
}

std::uint32_t Rcc::read_flash(std::uint32_t offset, unsigned size) {
    static_cast<void>(size);
    return offset < 4 ? acr_ : 0U;
}

void Rcc::write_flash(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (offset >= 4) {
        return;
    }
    const std::uint32_t v = merge_narrow_write(acr_, offset, size, value) & ACR_WRITABLE;
    acr_ = v | ((v & ACR_PRFTBE) != 0U ? ACR_PRFTBS : 0U);  // PRFTBS follows PRFTBE
    check_limits();
}

}  // namespace sim
