#include "sim/rcc.hpp"

#include <algorithm>
#include <string>

#include "sim/chip_registers.hpp"
#include "sim/register_map.hpp"

namespace sim {

namespace {

namespace rcc = chip::RCC;
namespace cr = chip::RCC::CR;
namespace cfgr = chip::RCC::CFGR;
namespace acr = chip::FLASH::ACR;
constexpr std::uint32_t PLL_SETTING = cfgr::PLLSRC.mask | cfgr::PLLXTPRE.mask | cfgr::PLLMUL.mask;
// Each ready flag sits one above its oscillator's ON bit.
static_assert(cr::HSIRDY.mask == cr::HSION.mask << 1 && cr::HSERDY.mask == cr::HSEON.mask << 1);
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
    const std::uint32_t multiplier = cfgr::PLLMUL.get(cfgr_) + 2U;
    const std::uint32_t input = (cfgr_ & cfgr::PLLSRC.mask) == 0U      ? HSI_HZ / 2U
                                : (cfgr_ & cfgr::PLLXTPRE.mask) != 0U ? HSE_HZ / 2U
                                                                : HSE_HZ;
    return input * (multiplier > 16U ? 16U : multiplier);
}

std::uint64_t Rcc::core_cycles() const { return cycles_at_change_ + (scheduler_.now() - changed_at_) / core_cycle_; }

std::uint32_t Rcc::sysclk_hz() const {
    switch (cfgr::SWS.get(cfgr_)) {
    case SOURCE_HSE: return HSE_HZ;
    case SOURCE_PLL: return pll_hz();
    default: return HSI_HZ;
    }
}

std::uint32_t Rcc::hclk_hz() const { return sysclk_hz() >> ahb_shift(cfgr::HPRE.get(cfgr_)); }
std::uint32_t Rcc::pclk1_hz() const { return hclk_hz() >> apb_shift(cfgr::PPRE1.get(cfgr_)); }
std::uint32_t Rcc::pclk2_hz() const { return hclk_hz() >> apb_shift(cfgr::PPRE2.get(cfgr_)); }
std::uint32_t Rcc::apb1_timer_hz() const {
    return apb_shift(cfgr::PPRE1.get(cfgr_)) == 0 ? pclk1_hz() : 2U * pclk1_hz();
}

namespace {

constexpr RegisterDecl<Rcc> reg(std::uint32_t offset) { return {rcc::BLOCK, offset}; }

}  // namespace

// RCC is on the AHB: a byte or halfword write reaches its own bytes. The
// ready flags, SWS and CIR's flags are read-only; CIR's clear bits act on
// flags the model never sets, as the clock interrupts are not modelled.
// The bypass of the crystal, the clock security system, the clock output,
// the peripheral resets, the backup domain and the reset flags are kept and
// change what the chip does in ways no model follows: setting any is a
// finding, once, as firmware read-modify-writes these registers.
struct RccRegisters {
    static constexpr RegisterMap MAP{
        rcc::BLOCK,
        {
            reg(rcc::CR::OFFSET)
                .in<&Rcc::cr_>()
                .then(&Rcc::cr_written)
                .unimplemented(cr::HSEBYP, cr::CSSON)
                .reported_when_newly_set(),
            reg(rcc::CFGR::OFFSET)
                .in<&Rcc::cfgr_>()
                .then(&Rcc::cfgr_written)
                .unimplemented(cfgr::MCO)
                .reported_when_newly_set(),
            reg(rcc::CIR::OFFSET)
                .in<&Rcc::cir_>()
                .unimplemented(rcc::CIR::LSIRDYIE, rcc::CIR::LSERDYIE, rcc::CIR::HSIRDYIE, rcc::CIR::HSERDYIE,
                               rcc::CIR::PLLRDYIE),
            reg(rcc::APB2RSTR::OFFSET).in<&Rcc::apb2rstr_>().unimplemented_except().reported_when_newly_set(),
            reg(rcc::APB1RSTR::OFFSET).in<&Rcc::apb1rstr_>().unimplemented_except().reported_when_newly_set(),
            reg(rcc::AHBENR::OFFSET).in<&Rcc::ahbenr_>(),
            reg(rcc::APB2ENR::OFFSET).in<&Rcc::apb2enr_>(),
            reg(rcc::APB1ENR::OFFSET).in<&Rcc::apb1enr_>(),
            reg(rcc::BDCR::OFFSET).in<&Rcc::bdcr_>().unimplemented_except().reported_when_newly_set(),
            reg(rcc::CSR::OFFSET).in<&Rcc::csr_>().unimplemented_except().reported_when_newly_set(),
        },
    };
};

Rcc::Rcc(Scheduler& scheduler, Findings& findings)
    : scheduler_(scheduler), report_(findings, scheduler), flash_(scheduler, findings, [this] { check_limits(); }) {
    RccRegisters::MAP.reset(*this);
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) {
    return RccRegisters::MAP.read(*this, report_, "RCC", offset, size);
}

std::uint32_t Rcc::peek(std::uint32_t offset, unsigned size) { return RccRegisters::MAP.peek(*this, offset, size); }

void Rcc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    RccRegisters::MAP.write(*this, report_, "RCC", offset, size, value);
}

void Rcc::cr_written(std::uint32_t old, std::uint32_t /*written*/) {
    cr_ |= refused_stops(old & ~cr_);
    const Time now = scheduler_.now();
    if (turned_on(old, cr::HSION.mask)) {
        hsi_ready_at_ = now + HSI_STARTUP;
    } else if ((cr_ & cr::HSION.mask) == 0U) {
        hsi_ready_at_ = NEVER;
        cr_ &= ~cr::HSIRDY.mask;
    }
    if (turned_on(old, cr::HSEON.mask)) {
        hse_ready_at_ = hse_dead_ ? NEVER : now + HSE_STARTUP;
    } else if ((cr_ & cr::HSEON.mask) == 0U) {
        hse_ready_at_ = NEVER;
        cr_ &= ~cr::HSERDY.mask;
    }
    if (turned_on(old, cr::PLLON.mask)) {
        pll_ready_at_ = pll_broken_ ? NEVER : now + PLL_LOCK;
    } else if ((cr_ & cr::PLLON.mask) == 0U) {
        pll_ready_at_ = NEVER;
        cr_ &= ~cr::PLLRDY.mask;
    } else if ((old & ~cr_ & pll_input()) != 0U) {
        report_(std::string("RCC_CR: ") + (pll_input() == cr::HSEON.mask ? "HSEON" : "HSION") +
                " cleared while the PLL runs on it; the PLL without its input is not modelled: "
                "PLLRDY falls and rises again once the input runs");
        cr_ &= ~cr::PLLRDY.mask;
        pll_ready_at_ = NEVER;
    }
    if ((cr_ & (cr::PLLON.mask | cr::PLLRDY.mask)) == cr::PLLON.mask && pll_ready_at_ == NEVER) {
        pll_ready_at_ = relock_time();  // its input started again
    }
    schedule();
    check_limits();
}

// SWS is read-only: it follows SW once the source is ready.
void Rcc::cfgr_written(std::uint32_t old, std::uint32_t /*written*/) {
    if ((cr_ & cr::PLLON.mask) != 0U && ((cfgr_ ^ old) & PLL_SETTING) != 0U) {
        report_("RCC_CFGR: PLLSRC, PLLXTPRE or PLLMUL changed while the PLL is on "
                "(PLLON); the chip keeps the old setting");
        cfgr_ = (cfgr_ & ~PLL_SETTING) | (old & PLL_SETTING);
    }
    const std::uint32_t wanted = cfgr::SW.get(cfgr_);
    if (((old ^ cfgr_) & cfgr::SW.mask) != 0U && !source_ready(wanted)) {
        report_(std::string("RCC_CFGR: SW selects ") + source_name(wanted) + " as the system clock before it is ready");
    }
    try_switch();
    clocks_changed();
}

void Rcc::schedule() {
    const Time next_hse = (cr_ & cr::HSERDY.mask) != 0U ? NEVER : hse_ready_at_;
    const Time next_pll = (cr_ & cr::PLLRDY.mask) != 0U ? NEVER : pll_ready_at_;
    const Time next_hsi = (cr_ & cr::HSIRDY.mask) != 0U ? NEVER : hsi_ready_at_;
    due = std::min({next_hsi, next_hse, next_pll});
}

void Rcc::on_due(Time now) {
    if (hsi_ready_at_ <= now) {
        cr_ |= cr::HSIRDY.mask;
        hsi_ready_at_ = NEVER;
    }
    if (hse_ready_at_ <= now) {
        cr_ |= cr::HSERDY.mask;
        hse_ready_at_ = NEVER;
    }
    if (pll_ready_at_ <= now) {
        // The PLL locks only onto a running input.
        const bool input_ready = (cr_ & (pll_input() << 1)) != 0U;  // HSIRDY and HSERDY follow their ON bits
        pll_ready_at_ = input_ready ? NEVER : relock_time();
        if (input_ready) {
            cr_ |= cr::PLLRDY.mask;
        }
    }
    schedule();
    try_switch();
}

bool Rcc::turned_on(std::uint32_t old, std::uint32_t bit) const { return (cr_ & bit) != 0U && (old & bit) == 0U; }

// When the PLL, on and waiting for its input, locks: PLL_LOCK after the
// input runs; never if the input is off or cannot start.
Time Rcc::relock_time() const {
    if (pll_broken_) {
        return NEVER;
    }
    const std::uint32_t input = pll_input();
    const Time input_at = (cr_ & (input << 1)) != 0U ? scheduler_.now()
                          : input == cr::HSEON.mask  ? hse_ready_at_
                                                     : hsi_ready_at_;
    return input_at == NEVER ? NEVER : input_at + PLL_LOCK;
}

std::uint32_t Rcc::pll_input() const { return (cfgr_ & cfgr::PLLSRC.mask) != 0U ? cr::HSEON.mask : cr::HSION.mask; }

// RM0008 7.3.1 (RCC_CR): HSION "cannot be reset if the internal 8 MHz RC is
// used directly or indirectly as system clock or is selected to become the
// system clock"; HSEON "cannot be reset if the HSE oscillator is used
// directly or indirectly as the system clock"; PLLON "can not be reset if
// the PLL clock is used as system clock or is selected to become the system
// clock". The chip keeps such a bit set; firmware that clears it expects
// what the chip will not do.
std::uint32_t Rcc::refused_stops(std::uint32_t cleared) {
    const std::uint32_t running = cfgr::SWS.get(cfgr_);
    const std::uint32_t selected = cfgr::SW.get(cfgr_);
    const auto feeds = [&](std::uint32_t source) {
        switch (source) {
        case SOURCE_HSI: return std::uint32_t{cr::HSION.mask};
        case SOURCE_HSE: return std::uint32_t{cr::HSEON.mask};
        case SOURCE_PLL: return cr::PLLON.mask | pll_input();
        default: return 0U;
        }
    };
    const std::uint32_t held = (feeds(running) | (feeds(selected) & (cr::HSION.mask | cr::PLLON.mask))) & cleared;
    static constexpr const char* NAMES[] = {"HSION", "HSEON", "PLLON"};
    static constexpr std::uint32_t BITS[] = {cr::HSION.mask, cr::HSEON.mask, cr::PLLON.mask};
    for (std::size_t i = 0; i < 3; ++i) {
        if ((held & BITS[i]) != 0U) {
            report_(std::string("RCC_CR: ") + NAMES[i] + " cleared while it feeds the system clock (SW " +
                    source_name(selected) + ", SWS " + source_name(running) + "); the chip keeps it set");
        }
    }
    return held;
}

bool Rcc::source_ready(std::uint32_t source) const {
    return (source == SOURCE_HSI && (cr_ & cr::HSIRDY.mask) != 0U) || (source == SOURCE_HSE && (cr_ & cr::HSERDY.mask) != 0U) ||
           (source == SOURCE_PLL && (cr_ & cr::PLLRDY.mask) != 0U);
}

void Rcc::try_switch() {
    const std::uint32_t wanted = cfgr::SW.get(cfgr_);
    if (source_ready(wanted) && cfgr::SWS.get(cfgr_) != wanted) {
        cfgr_ = (cfgr_ & ~cfgr::SWS.mask) | cfgr::SWS.place(wanted);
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
    const std::uint32_t latency = acr::LATENCY.get(flash_.acr());
    const std::uint32_t needed = (sysclk - 1U) / HZ_PER_WAIT_STATE;
    const bool pll_on = (cr_ & cr::PLLON.mask) != 0U;
    const std::uint32_t broken = (latency < needed ? FLASH_TOO_SLOW : 0U) |
                                 (hclk_hz() > MAX_SYSCLK_HZ ? HCLK_TOO_FAST : 0U) |
                                 (pclk1_hz() > MAX_PCLK1_HZ ? PCLK1_TOO_FAST : 0U) |
                                 (pclk2_hz() > MAX_SYSCLK_HZ ? PCLK2_TOO_FAST : 0U) |
                                 (pll_on && pll_hz() > MAX_SYSCLK_HZ ? PLL_TOO_FAST : 0U);
    const std::uint32_t newly = broken & ~broken_rules_;
    broken_rules_ = broken;
    if ((newly & FLASH_TOO_SLOW) != 0U) {
        report_("FLASH_ACR: LATENCY " + std::to_string(latency) + " wait states at SYSCLK " +
                                  mhz(sysclk) + "; the flash needs " + std::to_string(needed));
    }
    if ((newly & HCLK_TOO_FAST) != 0U) {
        report_("RCC_CFGR: HCLK at " + mhz(hclk_hz()) + ", above its 72 MHz");
    }
    if ((newly & PCLK1_TOO_FAST) != 0U) {
        report_("RCC_CFGR: PCLK1 (APB1) at " + mhz(pclk1_hz()) + ", above its 36 MHz");
    }
    if ((newly & PCLK2_TOO_FAST) != 0U) {
        report_("RCC_CFGR: PCLK2 (APB2) at " + mhz(pclk2_hz()) + ", above its 72 MHz");
    }
    if ((newly & PLL_TOO_FAST) != 0U) {
        report_("RCC_CFGR: the PLL runs at " + mhz(pll_hz()) + ", above its 72 MHz");
    }
}

}  // namespace sim
