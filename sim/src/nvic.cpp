#include "sim/nvic.hpp"

#include "sim/chip_registers.hpp"
#include "sim/scheduler.hpp"

#include <bit>

namespace sim {

namespace {

namespace nvic = chip::NVIC;
namespace scb = chip::SCB;
// "Only the top 4 bits are implemented" of each priority byte.
constexpr std::uint8_t IMPLEMENTED_PRIORITY_BITS = 0xF0;
// AIRCR reads VECTKEYSTAT as its reset value shows it; a write counts only
// with the other key, 0x05FA (Cortex-M3 generic user guide, 4.3.5), which
// the reference does not list.
constexpr std::uint32_t VECTKEY_READ = scb::AIRCR::RESET & scb::AIRCR::VECTKEY.mask;
constexpr std::uint32_t VECTKEY_WRITE = scb::AIRCR::VECTKEY.place(0x05FAU);
constexpr std::uint32_t AIRCR_RESETS =
    scb::AIRCR::VECTRESET.mask | scb::AIRCR::VECTCLRACTIVE.mask | scb::AIRCR::SYSRESETREQ.mask;
// VTOR's TBLOFF (bits 29:7) and SCR's SLEEPONEXIT, SLEEPDEEP and SEVONPEND
// (bits 1, 2, 4), from the Cortex-M3 generic user guide (4.3.4, 4.3.7): the
// reference lists no fields for either register.
constexpr std::uint32_t VTOR_TBLOFF = 0x3FFFFF80U;
constexpr std::uint32_t SCR_WRITABLE = 0x16U;
// The traps, thread-mode entry from an exception, unprivileged pending and
// BusFault suppression: no CPU side follows them.
constexpr std::uint32_t CCR_UNMODELLED = scb::CCR::WRITABLE & ~scb::CCR::STKALIGN.mask;
constexpr std::uint32_t SHCSR_ENABLES =
    scb::SHCSR::MEMFAULTENA.mask | scb::SHCSR::BUSFAULTENA.mask | scb::SHCSR::USGFAULTENA.mask;
constexpr int EXCEPTION_MEMMANAGE = 4;
constexpr int EXCEPTION_SVCALL = 11;
constexpr int EXCEPTION_DEBUGMON = 12;
constexpr unsigned NVIC_WORDS = 2;
// Each bank of interrupt bits: set-enable, clear-enable, set-pending,
// clear-pending, active; NVIC_WORDS words each.
constexpr std::uint32_t BANK = nvic::ICER0::OFFSET - nvic::ISER0::OFFSET;
static_assert(nvic::ISER1::OFFSET - nvic::ISER0::OFFSET == 4 && nvic::ISPR0::OFFSET == 2 * BANK &&
              nvic::ICPR0::OFFSET == 3 * BANK && nvic::IABR0::OFFSET == 4 * BANK);

bool is_irq(int exception) { return exception >= FIRST_IRQ_EXCEPTION && exception < EXCEPTION_COUNT; }

}  // namespace

Nvic::Nvic(Scheduler& scheduler, Findings& findings) : scheduler_(scheduler), report_(findings, scheduler) {
    // Always enabled; the three configurable faults follow SHCSR.
    for (int e : {EXCEPTION_NMI, EXCEPTION_HARDFAULT, EXCEPTION_SVCALL, EXCEPTION_DEBUGMON, EXCEPTION_PENDSV,
                  EXCEPTION_SYSTICK}) {
        enabled_ |= bit(e);
    }
}

void Nvic::made_pending(std::uint64_t bits) {
    if ((bits & ~pending_) != 0) {
        for (std::uint64_t fresh = bits & ~pending_; fresh != 0; fresh &= fresh - 1) {
            pended_at_[static_cast<std::size_t>(std::countr_zero(fresh))] = scheduler_.now();
        }
        pending_ |= bits;
        scheduler_.call_attention();
    }
}

void Nvic::set_line(int irq, bool asserted) {
    const int e = irq + FIRST_IRQ_EXCEPTION;
    if (asserted) {
        line_ |= bit(e);
        if ((active_ & bit(e)) == 0) {
            made_pending(bit(e));
        }
    } else {
        line_ &= ~bit(e);
    }
}

void Nvic::pend(int exception) { made_pending(bit(exception)); }

int Nvic::group_priority(int exception) const {
    if (exception == EXCEPTION_NMI) {
        return -2;
    }
    if (exception == EXCEPTION_HARDFAULT) {
        return -1;
    }
    const unsigned shift = prigroup_ + 1U;  // bits below PRIGROUP+1 are sub-priority
    return priority_[static_cast<std::size_t>(exception)] >> shift << shift;
}

int Nvic::sub_priority(int exception) const {
    if (exception <= EXCEPTION_HARDFAULT) {
        return 0;
    }
    const unsigned shift = prigroup_ + 1U;
    return priority_[static_cast<std::size_t>(exception)] & ((1U << shift) - 1U);
}

void Nvic::update_execution_priority() {
    int best = THREAD_PRIORITY;
    for (int i = 0; i < active_depth_; ++i) {
        const int p = group_priority(active_stack_[static_cast<std::size_t>(i)]);
        best = p < best ? p : best;
    }
    active_priority_ = best;
    // BASEPRI counts by its group priority only, like an active exception.
    const unsigned shift = prigroup_ + 1U;
    int boost = basepri_ == 0 ? THREAD_PRIORITY : basepri_ >> shift << shift;
    if (faultmask_) {
        boost = -1;
    }
    unmasked_priority_ = boost < best ? boost : best;
    if (primask_ && !faultmask_) {
        boost = 0;
    }
    execution_priority_ = boost < best ? boost : best;
}

void Nvic::set_primask(bool on) {
    primask_ = on;
    update_execution_priority();
}

void Nvic::set_faultmask(bool on) {
    if (on && execution_priority_ < 0) {
        return;  // at priority -1 or above (HardFault, NMI) the core ignores it
    }
    faultmask_ = on;
    update_execution_priority();
}

void Nvic::set_basepri(std::uint8_t value) {
    basepri_ = value & IMPLEMENTED_PRIORITY_BITS;
    update_execution_priority();
}

void Nvic::set_basepri_max(std::uint8_t value) {
    const std::uint8_t implemented = value & IMPLEMENTED_PRIORITY_BITS;
    if (implemented != 0 && (basepri_ == 0 || implemented < basepri_)) {
        set_basepri(implemented);
    }
}

int Nvic::active_exception() const {
    return active_depth_ == 0 ? 0 : active_stack_[static_cast<std::size_t>(active_depth_ - 1)];
}

int Nvic::most_urgent_pending(int execution_priority) const {
    std::uint64_t candidates = pending_ & enabled_ & ~active_;
    int chosen = 0;
    while (candidates != 0) {
        const int e = std::countr_zero(candidates);  // lowest number first: it wins ties
        candidates &= candidates - 1;
        if (group_priority(e) >= execution_priority) {
            continue;
        }
        if (chosen == 0 || group_priority(e) < group_priority(chosen) ||
            (group_priority(e) == group_priority(chosen) && sub_priority(e) < sub_priority(chosen))) {
            chosen = e;
        }
    }
    return chosen;
}

void Nvic::activate(int exception) {
    pending_ &= ~bit(exception);
    active_ |= bit(exception);
    active_stack_[static_cast<std::size_t>(active_depth_++)] = exception;
    update_execution_priority();
}

void Nvic::deactivate(int exception) {
    active_ &= ~bit(exception);
    --active_depth_;
    if (exception != EXCEPTION_NMI) {
        faultmask_ = false;  // every exception return but NMI's clears it
    }
    if ((line_ & bit(exception)) != 0) {
        pending_ |= bit(exception);  // a level source still asserted pends again
    }
    update_execution_priority();
}

std::uint32_t Nvic::irq_word(std::uint64_t state, unsigned word) {
    return word < NVIC_WORDS ? static_cast<std::uint32_t>(state >> (FIRST_IRQ_EXCEPTION + 32 * word)) : 0U;
}

void Nvic::apply_irq_word(std::uint64_t& state, unsigned word, std::uint32_t bits, bool set) {
    if (word >= NVIC_WORDS) {
        return;
    }
    const std::uint64_t mask = (static_cast<std::uint64_t>(bits) << (FIRST_IRQ_EXCEPTION + 32 * word)) &
                               ((std::uint64_t{1} << EXCEPTION_COUNT) - 1U);
    state = set ? (state | mask) : (state & ~mask);
}

std::uint32_t Nvic::read_nvic(std::uint32_t offset, unsigned size) {
    if (nvic::BLOCK.at(offset & ~3U) == nullptr) {
        report_.no_register("NVIC", offset & ~3U, false);
        return 0;
    }
    if (offset >= nvic::IP::OFFSET) {
        std::uint32_t value = 0;
        for (unsigned b = 0; b < size; ++b) {
            const int e = static_cast<int>(offset - nvic::IP::OFFSET + b) + FIRST_IRQ_EXCEPTION;
            if (is_irq(e)) {
                value |= static_cast<std::uint32_t>(priority_[static_cast<std::size_t>(e)]) << (8U * b);
            }
        }
        return value;
    }
    const unsigned word = (offset % BANK) / 4U;
    switch (offset - offset % BANK) {
    case nvic::ISER0::OFFSET:
    case nvic::ICER0::OFFSET: return irq_word(enabled_, word);
    case nvic::ISPR0::OFFSET:
    case nvic::ICPR0::OFFSET: return irq_word(pending_, word);
    case nvic::IABR0::OFFSET: return irq_word(active_, word);
    default: return 0;
    }
}

void Nvic::write_nvic(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const chip::Register* reg = nvic::BLOCK.at(offset & ~3U);
    if (reg == nullptr) {
        report_.no_register("NVIC", offset & ~3U, true);
        return;
    }
    if (offset >= nvic::IP::OFFSET) {
        for (unsigned b = 0; b < size; ++b) {
            const int e = static_cast<int>(offset - nvic::IP::OFFSET + b) + FIRST_IRQ_EXCEPTION;
            if (is_irq(e)) {
                priority_[static_cast<std::size_t>(e)] =
                    static_cast<std::uint8_t>((value >> (8U * b)) & IMPLEMENTED_PRIORITY_BITS);
            }
        }
        update_execution_priority();
        return;
    }
    const unsigned word = (offset % BANK) / 4U;
    switch (offset - offset % BANK) {
    case nvic::ISER0::OFFSET: apply_irq_word(enabled_, word, value, true); break;
    case nvic::ICER0::OFFSET: apply_irq_word(enabled_, word, value, false); break;
    case nvic::ISPR0::OFFSET: apply_irq_word(pending_, word, value, true); break;
    case nvic::ICPR0::OFFSET:
        apply_irq_word(pending_, word, value, false);
        pending_ |= line_ & ~active_;  // a level still held pends again
        break;
    default: report_(std::string("NVIC.") + reg->name + ": written, but it is read-only"); break;
    }
}

std::uint32_t Nvic::shpr_word(unsigned index) const {
    std::uint32_t value = 0;
    for (unsigned b = 0; b < 4; ++b) {
        value |= static_cast<std::uint32_t>(priority_[4 + index * 4 + b]) << (8U * b);
    }
    return value;
}

void Nvic::write_shpr(std::uint32_t offset, unsigned size, std::uint32_t value) {
    // Only MemManage, BusFault, UsageFault, SVCall, DebugMonitor, PendSV and
    // SysTick have a priority byte; the others read as zero.
    static constexpr bool configurable[16] = {false, false, false, false, true,  true,  true,  false,
                                              false, false, false, true,  true,  false, true,  true};
    for (unsigned b = 0; b < size; ++b) {
        const unsigned e = 4 + (offset - scb::SHPR1::OFFSET) + b;
        if (e < 16 && configurable[e]) {
            priority_[e] = static_cast<std::uint8_t>((value >> (8U * b)) & IMPLEMENTED_PRIORITY_BITS);
        }
    }
    update_execution_priority();
}

// ARMv7-M B3.2.4: VECTPENDING "includes the effect of the BASEPRI and
// FAULTMASK registers, but not any effect of the PRIMASK register";
// RETTOBASE is 1 in a handler when no other exception is active;
// ISRPENDING says whether an external interrupt is pending.
std::uint32_t Nvic::icsr() const {
    std::uint32_t value = static_cast<std::uint32_t>(active_exception());
    const int vector = (pending_ & enabled_ & ~active_) == 0 ? 0 : most_urgent_pending(unmasked_priority_);
    value |= scb::ICSR::VECTPENDING.place(static_cast<std::uint32_t>(vector));
    if (active_depth_ == 1) {
        value |= scb::ICSR::RETTOBASE.mask;
    }
    if ((pending_ >> FIRST_IRQ_EXCEPTION) != 0U) {
        value |= scb::ICSR::ISRPENDING.mask;
    }
    if ((pending_ & bit(EXCEPTION_SYSTICK)) != 0) {
        value |= scb::ICSR::PENDSTSET.mask;
    }
    if ((pending_ & bit(EXCEPTION_PENDSV)) != 0) {
        value |= scb::ICSR::PENDSVSET.mask;
    }
    return value;
}

std::uint32_t Nvic::read_scb(std::uint32_t offset, unsigned size) {
    const std::uint32_t word_offset = offset & ~3U;
    std::uint32_t word = 0;
    switch (word_offset) {
    case scb::CPUID::OFFSET: word = scb::CPUID::RESET; break;
    case scb::ICSR::OFFSET: word = icsr(); break;
    case scb::VTOR::OFFSET: word = vtor_; break;
    case scb::AIRCR::OFFSET: word = VECTKEY_READ | scb::AIRCR::PRIGROUP.place(prigroup_); break;
    case scb::SCR::OFFSET: word = scr_; break;
    case scb::CCR::OFFSET: word = ccr_; break;
    case scb::SHPR1::OFFSET:
    case scb::SHPR2::OFFSET:
    case scb::SHPR3::OFFSET: word = shpr_word((word_offset - scb::SHPR1::OFFSET) / 4U); break;
    case scb::SHCSR::OFFSET: word = shcsr_enables_; break;
    default:
        // The fault status and address registers read as 0: no model
        // raises a fault that sets them.
        if (scb::BLOCK.at(word_offset) == nullptr) {
            report_.no_register("SCB", word_offset, false);
        }
        break;
    }
    return narrow_read(word, offset, size);
}

void Nvic::write_scb(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word_offset = offset & ~3U;
    const chip::Register* reg = scb::BLOCK.at(word_offset);
    if (reg == nullptr) {
        report_.no_register("SCB", word_offset, true);
        return;
    }
    switch (word_offset) {
    case scb::ICSR::OFFSET: {
        const auto change = [&](std::uint32_t set, std::uint32_t clear, int exception) {
            if ((value & set) != 0U) pending_ |= bit(exception);
            if ((value & clear) != 0U) pending_ &= ~bit(exception);
        };
        change(scb::ICSR::PENDSTSET.mask, scb::ICSR::PENDSTCLR.mask, EXCEPTION_SYSTICK);
        change(scb::ICSR::PENDSVSET.mask, scb::ICSR::PENDSVCLR.mask, EXCEPTION_PENDSV);
        change(scb::ICSR::NMIPENDSET.mask, 0, EXCEPTION_NMI);
        break;
    }
    case scb::VTOR::OFFSET: vtor_ = value & VTOR_TBLOFF; break;
    case scb::AIRCR::OFFSET:
        // Ignored unless the key is written with it.
        if (size == 4 && (value & scb::AIRCR::VECTKEY.mask) == VECTKEY_WRITE) {
            report_.unmodelled("SCB", *reg, value, AIRCR_RESETS);
            prigroup_ = scb::AIRCR::PRIGROUP.get(value);
            update_execution_priority();
        }
        break;
    case scb::SCR::OFFSET:
        // Sleep-on-exit, deep sleep and wake-up on pending change how the
        // core sleeps, which no CPU side models.
        report_.unmodelled("SCB", *reg, value, SCR_WRITABLE);
        scr_ = value & SCR_WRITABLE;
        break;
    case scb::CCR::OFFSET:
        report_.unmodelled("SCB", *reg, value, CCR_UNMODELLED);
        ccr_ = value & scb::CCR::WRITABLE;
        break;
    case scb::SHPR1::OFFSET:
    case scb::SHPR2::OFFSET:
    case scb::SHPR3::OFFSET: write_shpr(offset, size, value); break;
    case scb::SHCSR::OFFSET: {
        shcsr_enables_ = merge_narrow_write(shcsr_enables_, offset, size, value) & SHCSR_ENABLES;
        for (int e = EXCEPTION_MEMMANAGE; e < EXCEPTION_MEMMANAGE + 3; ++e) {
            const bool on = (shcsr_enables_ & (scb::SHCSR::MEMFAULTENA.mask << (e - EXCEPTION_MEMMANAGE))) != 0U;
            enabled_ = on ? (enabled_ | bit(e)) : (enabled_ & ~bit(e));
        }
        break;
    }
    default:
        // CPUID is read-only; the fault status and address registers are
        // not modelled.
        report_(std::string("SCB.") + reg->name +
                (reg->access == chip::Access::ReadOnly ? ": written, but it is read-only"
                                                       : ": written, but it is not modelled"));
        break;
    }
}

// STIR (ARMv7-M B3.4.3): a write of INTID pends that interrupt, as a write
// of its bit to ISPR does; an INTID the chip does not implement does nothing.
// The register is write-only.
std::uint32_t Nvic::read_stir(std::uint32_t offset, unsigned) {
    if (offset == 0) {
        report_("NVIC.STIR: read, but it is write-only");
    } else {
        report_.no_register("NVIC", 0xE00U + offset, false);
    }
    return 0;
}

void Nvic::write_stir(std::uint32_t offset, unsigned, std::uint32_t value) {
    if (offset != 0) {
        report_.no_register("NVIC", 0xE00U + offset, true);
        return;
    }
    const int e = static_cast<int>(value & 0x1FFU) + FIRST_IRQ_EXCEPTION;
    if (is_irq(e)) {
        made_pending(bit(e));
    }
}

}  // namespace sim
