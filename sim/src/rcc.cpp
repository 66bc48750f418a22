#include "sim/rcc.hpp"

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
constexpr std::uint32_t SOURCE_HSI = 0, SOURCE_HSE = 1, SOURCE_PLL = 2;

constexpr unsigned ahb_shift(std::uint32_t hpre) { return hpre < 8 ? 0 : (hpre < 12 ? hpre - 7 : hpre - 6); }
constexpr unsigned apb_shift(std::uint32_t ppre) { return ppre < 4 ? 0 : ppre - 3; }

}  // namespace

std::uint32_t Rcc::sysclk_hz() const {
    switch ((cfgr_ & CFGR_SWS) >> 2) {
    case SOURCE_HSE: return HSE_HZ;
    case SOURCE_PLL: {
        const std::uint32_t multiplier = ((cfgr_ >> 18) & 0xFU) + 2U;
        const std::uint32_t input = (cfgr_ & CFGR_PLLSRC) == 0U        ? HSI_HZ / 2U
                                    : (cfgr_ & CFGR_PLLXTPRE) != 0U ? HSE_HZ / 2U
                                                                    : HSE_HZ;
        return input * (multiplier > 16U ? 16U : multiplier);
    }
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
        break;
    }
    case 0x04:
        // SWS is read-only: it follows SW once the source is ready.
        cfgr_ = (merge_narrow_write(cfgr_, offset, size, value) & ~CFGR_SWS) | (cfgr_ & CFGR_SWS);
        try_switch();
        clocks_changed();
        break;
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

void Rcc::try_switch() {
    const std::uint32_t wanted = cfgr_ & CFGR_SW;
    const bool ready = wanted == SOURCE_HSI || (wanted == SOURCE_HSE && (cr_ & CR_HSERDY) != 0U) ||
                       (wanted == SOURCE_PLL && (cr_ & CR_PLLRDY) != 0U);
    if (ready && ((cfgr_ & CFGR_SWS) >> 2) != wanted) {
        cfgr_ = (cfgr_ & ~CFGR_SWS) | (wanted << 2);
        clocks_changed();
    }
}

void Rcc::clocks_changed() { core_cycle_ = units_per_cycle(hclk_hz()); }

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned size) {
    static_cast<void>(size);
    return offset < 4 ? acr_ : 0U;
}

void FlashInterface::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (offset >= 4) {
        return;
    }
    const std::uint32_t v = merge_narrow_write(acr_, offset, size, value) & 0x1FU;
    acr_ = v | ((v & 0x10U) != 0U ? 0x20U : 0U);  // PRFTBS follows PRFTBE
}

}  // namespace sim
