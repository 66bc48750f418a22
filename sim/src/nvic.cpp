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
constexpr int EXCEPTION_MEMMANAGE = 4;
constexpr int EXCEPTION_SVCALL = 11;
constexpr int EXCEPTION_DEBUGMON = 12;
// Each bank of interrupt bits: set-enable, clear-enable, set-pending,
// clear-pending, active; a word for each 32 interrupts.
constexpr std::uint32_t BANK = nvic::ICER0::OFFSET - nvic::ISER0::OFFSET;
static_assert(nvic::ISER1::OFFSET - nvic::ISER0::OFFSET == 4 && nvic::ISPR0::OFFSET == 2 * BANK &&
              nvic::ICPR0::OFFSET == 3 * BANK && nvic::IABR0::OFFSET == 4 * BANK);
static_assert(EXCEPTION_COUNT - FIRST_IRQ_EXCEPTION <= 64, "two words of each bank hold every interrupt");

bool is_irq(int exception) { return exception >= FIRST_IRQ_EXCEPTION && exception < EXCEPTION_COUNT; }

constexpr RegisterDecl<Nvic> nvic_reg(std::uint32_t offset) { return {nvic::BLOCK, offset}; }
constexpr RegisterDecl<Nvic> scb_reg(std::uint32_t offset) { return {scb::BLOCK, offset}; }

}  // namespace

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

// The NVIC's registers, the SCB's and STIR, all on the core's private
// peripheral bus: a byte or halfword write reaches its own bytes ("all NVIC
// registers are accessible using byte, halfword, and word unless otherwise
// stated", Cortex-M3 TRM 8.1). The set and clear registers act on the 1s
// written in the lanes reached; a priority byte changes only where written.
struct NvicRegisters {
    static constexpr const char* READ_ONLY = "it is read-only";
    // The fault status and address registers read as 0: no model raises a
    // fault that sets them.
    static constexpr const char* NO_FAULTS = "it is not modelled";

    static constexpr RegisterMap NVIC{
        nvic::BLOCK,
        {
            nvic_reg(nvic::ISER0::OFFSET).reads(&Nvic::enables).then(&Nvic::enables_set),
            nvic_reg(nvic::ISER1::OFFSET).reads(&Nvic::enables).then(&Nvic::enables_set),
            nvic_reg(nvic::ICER0::OFFSET).reads(&Nvic::enables).then(&Nvic::enables_cleared),
            nvic_reg(nvic::ICER1::OFFSET).reads(&Nvic::enables).then(&Nvic::enables_cleared),
            nvic_reg(nvic::ISPR0::OFFSET).reads(&Nvic::pendings).then(&Nvic::pendings_set),
            nvic_reg(nvic::ISPR1::OFFSET).reads(&Nvic::pendings).then(&Nvic::pendings_set),
            nvic_reg(nvic::ICPR0::OFFSET).reads(&Nvic::pendings).then(&Nvic::pendings_cleared),
            nvic_reg(nvic::ICPR1::OFFSET).reads(&Nvic::pendings).then(&Nvic::pendings_cleared),
            nvic_reg(nvic::IABR0::OFFSET).reads(&Nvic::actives).write_not_modelled(READ_ONLY),
            nvic_reg(nvic::IABR1::OFFSET).reads(&Nvic::actives).write_not_modelled(READ_ONLY),
            nvic_reg(nvic::IP::OFFSET).reads(&Nvic::irq_priorities).then(&Nvic::irq_priorities_written),
            nvic_reg(nvic::STIR::OFFSET).read_not_modelled("it is write-only").then(&Nvic::stir_written),
        },
    };
    static constexpr RegisterMap SCB{
        scb::BLOCK,
        {
            scb_reg(scb::CPUID::OFFSET).in<&Nvic::cpuid_>().write_not_modelled(READ_ONLY),
            scb_reg(scb::ICSR::OFFSET).reads(&Nvic::icsr).then(&Nvic::icsr_written),
            scb_reg(scb::VTOR::OFFSET).in<&Nvic::vtor_>(),
            scb_reg(scb::AIRCR::OFFSET).reads(&Nvic::aircr).then(&Nvic::aircr_written),
            // Sleep-on-exit, deep sleep and wake-up on pending change how the
            // core sleeps, which no CPU side models.
            scb_reg(scb::SCR::OFFSET)
                .in<&Nvic::scr_>()
                .unimplemented(scb::SCR::SLEEPONEXIT, scb::SCR::SLEEPDEEP, scb::SCR::SEVONPEND),
            // The traps, thread-mode entry from an exception, unprivileged
            // pending and BusFault suppression: no CPU side follows them.
            scb_reg(scb::CCR::OFFSET).in<&Nvic::ccr_>().unimplemented_except(scb::CCR::STKALIGN),
            scb_reg(scb::SHPR1::OFFSET).reads(&Nvic::system_priorities).then(&Nvic::system_priorities_written),
            scb_reg(scb::SHPR2::OFFSET).reads(&Nvic::system_priorities).then(&Nvic::system_priorities_written),
            scb_reg(scb::SHPR3::OFFSET).reads(&Nvic::system_priorities).then(&Nvic::system_priorities_written),
            scb_reg(scb::SHCSR::OFFSET).in<&Nvic::shcsr_>().then(&Nvic::shcsr_written),
            scb_reg(scb::CFSR::OFFSET).write_not_modelled(NO_FAULTS),
            scb_reg(scb::HFSR::OFFSET).write_not_modelled(NO_FAULTS),
            scb_reg(scb::MMFAR::OFFSET).write_not_modelled(NO_FAULTS),
            scb_reg(scb::BFAR::OFFSET).write_not_modelled(NO_FAULTS),
        },
    };
};

Nvic::Nvic(Scheduler& scheduler, Findings& findings)
    : scheduler_(scheduler), report_(findings, scheduler),
      nvic_device_(DeclaredBlock<Nvic>::of<NvicRegisters::NVIC>(*this, report_, "NVIC")),
      scb_device_(DeclaredBlock<Nvic>::of<NvicRegisters::SCB>(*this, report_, "SCB")),
      stir_device_(DeclaredBlock<Nvic>::of<NvicRegisters::NVIC>(*this, report_, "NVIC", nvic::STIR::OFFSET)) {
    NvicRegisters::NVIC.reset(*this);
    NvicRegisters::SCB.reset(*this);
    // Always enabled; the three configurable faults follow SHCSR.
    for (int e : {EXCEPTION_NMI, EXCEPTION_HARDFAULT, EXCEPTION_SVCALL, EXCEPTION_DEBUGMON, EXCEPTION_PENDSV,
                  EXCEPTION_SYSTICK}) {
        enabled_ |= bit(e);
    }
}

std::uint32_t Nvic::irq_word(std::uint64_t state, std::uint32_t offset) {
    return static_cast<std::uint32_t>(state >> (FIRST_IRQ_EXCEPTION + 32U * ((offset % BANK) / 4U)));
}

std::uint64_t Nvic::irq_bits(std::uint32_t offset, std::uint32_t written) {
    return (static_cast<std::uint64_t>(written) << (FIRST_IRQ_EXCEPTION + 32U * ((offset % BANK) / 4U))) &
           ((std::uint64_t{1} << EXCEPTION_COUNT) - 1U);
}

std::uint32_t Nvic::enables(std::uint32_t offset) const { return irq_word(enabled_, offset); }
std::uint32_t Nvic::pendings(std::uint32_t offset) const { return irq_word(pending_, offset); }
std::uint32_t Nvic::actives(std::uint32_t offset) const { return irq_word(active_, offset); }

void Nvic::enables_set(const LaneWrite& write) { enabled_ |= irq_bits(write.offset, write.value); }
void Nvic::enables_cleared(const LaneWrite& write) { enabled_ &= ~irq_bits(write.offset, write.value); }
void Nvic::pendings_set(const LaneWrite& write) { made_pending(irq_bits(write.offset, write.value)); }

void Nvic::pendings_cleared(const LaneWrite& write) {
    pending_ &= ~irq_bits(write.offset, write.value);
    pending_ |= line_ & ~active_;  // a level still held pends again
}

// One priority byte per interrupt, IRQ n's at IP + n; beyond the last
// interrupt they read as 0 and ignore writes.
std::uint32_t Nvic::irq_priorities(std::uint32_t offset) const {
    std::uint32_t value = 0;
    for (unsigned b = 0; b < 4; ++b) {
        const int e = static_cast<int>(offset - nvic::IP::OFFSET + b) + FIRST_IRQ_EXCEPTION;
        if (is_irq(e)) {
            value |= static_cast<std::uint32_t>(priority_[static_cast<std::size_t>(e)]) << (8U * b);
        }
    }
    return value;
}

void Nvic::irq_priorities_written(const LaneWrite& write) {
    for (unsigned b = 0; b < 4; ++b) {
        const int e = static_cast<int>(write.offset - nvic::IP::OFFSET + b) + FIRST_IRQ_EXCEPTION;
        if ((write.lanes >> (8U * b) & 0xFFU) != 0U && is_irq(e)) {
            priority_[static_cast<std::size_t>(e)] =
                static_cast<std::uint8_t>((write.value >> (8U * b)) & IMPLEMENTED_PRIORITY_BITS);
        }
    }
    update_execution_priority();
}

// STIR (ARMv7-M B3.4.3): a write of INTID pends that interrupt, as a write
// of its bit to ISPR does; an INTID the chip does not implement does nothing.
void Nvic::stir_written(std::uint32_t /*unused*/, std::uint32_t written) {
    const int e = static_cast<int>(nvic::STIR::INTID.get(written)) + FIRST_IRQ_EXCEPTION;
    if (is_irq(e)) {
        made_pending(bit(e));
    }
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

// A set bit pends its exception as a peripheral's line does, timed from the
// write; a clear bit written with it wins (the manual leaves writing both
// UNPREDICTABLE).
void Nvic::icsr_written(std::uint32_t /*unused*/, std::uint32_t written) {
    const auto exception_if = [&](const chip::Field& field, int exception) {
        return (written & field.mask) != 0U ? bit(exception) : 0U;
    };
    const std::uint64_t cleared =
        exception_if(scb::ICSR::PENDSTCLR, EXCEPTION_SYSTICK) | exception_if(scb::ICSR::PENDSVCLR, EXCEPTION_PENDSV);
    made_pending((exception_if(scb::ICSR::PENDSTSET, EXCEPTION_SYSTICK) |
                  exception_if(scb::ICSR::PENDSVSET, EXCEPTION_PENDSV) |
                  exception_if(scb::ICSR::NMIPENDSET, EXCEPTION_NMI)) &
                 ~cleared);
    pending_ &= ~cleared;
}

std::uint32_t Nvic::aircr() const { return VECTKEY_READ | scb::AIRCR::PRIGROUP.place(prigroup_); }

// Ignored unless the key is written with it: a narrower write cannot carry
// both the key and the bits it unlocks.
void Nvic::aircr_written(const LaneWrite& write) {
    if (write.lanes != ~0U || (write.value & scb::AIRCR::VECTKEY.mask) != VECTKEY_WRITE) {
        return;
    }
    report_.unmodelled("SCB", *scb::BLOCK.at(scb::AIRCR::OFFSET), write.value, AIRCR_RESETS);
    prigroup_ = scb::AIRCR::PRIGROUP.get(write.value);
    update_execution_priority();
}

std::uint32_t Nvic::system_priorities(std::uint32_t offset) const {
    std::uint32_t value = 0;
    for (unsigned b = 0; b < 4; ++b) {
        value |= static_cast<std::uint32_t>(priority_[4 + offset - scb::SHPR1::OFFSET + b]) << (8U * b);
    }
    return value;
}

void Nvic::system_priorities_written(const LaneWrite& write) {
    // Only MemManage, BusFault, UsageFault, SVCall, DebugMonitor, PendSV and
    // SysTick have a priority byte; the others read as zero.
    static constexpr bool configurable[16] = {false, false, false, false, true,  true,  true,  false,
                                              false, false, false, true,  true,  false, true,  true};
    for (unsigned b = 0; b < 4; ++b) {
        const unsigned e = 4 + (write.offset - scb::SHPR1::OFFSET) + b;
        if ((write.lanes >> (8U * b) & 0xFFU) != 0U && configurable[e]) {
            priority_[e] = static_cast<std::uint8_t>((write.value >> (8U * b)) & IMPLEMENTED_PRIORITY_BITS);
        }
    }
    update_execution_priority();
}

void Nvic::shcsr_written(std::uint32_t /*old_shcsr*/, std::uint32_t /*written*/) {
    for (int e = EXCEPTION_MEMMANAGE; e < EXCEPTION_MEMMANAGE + 3; ++e) {
        const bool on = (shcsr_ & (scb::SHCSR::MEMFAULTENA.mask << (e - EXCEPTION_MEMMANAGE))) != 0U;
        enabled_ = on ? (enabled_ | bit(e)) : (enabled_ & ~bit(e));
    }
}

}  // namespace sim
