#include "sim/nvic.hpp"

#include "sim/scheduler.hpp"

#include <bit>

namespace sim {

namespace {

constexpr std::uint8_t IMPLEMENTED_PRIORITY_BITS = 0xF0;  // four bits, the top of each byte
constexpr std::uint32_t CPUID = 0x411FC231U;              // Cortex-M3 r1p1
constexpr std::uint32_t VECTKEY_READ = 0xFA05U << 16;
constexpr std::uint32_t VECTKEY_WRITE = 0x05FAU << 16;
constexpr std::uint32_t SHCSR_ENABLES = 0x7U << 16;
constexpr std::uint32_t ICSR_PENDSTSET = 1U << 26;
constexpr std::uint32_t ICSR_PENDSTCLR = 1U << 25;
constexpr std::uint32_t ICSR_PENDSVSET = 1U << 28;
constexpr std::uint32_t ICSR_PENDSVCLR = 1U << 27;
constexpr std::uint32_t ICSR_NMIPENDSET = 1U << 31;
constexpr int EXCEPTION_MEMMANAGE = 4;
constexpr int EXCEPTION_SVCALL = 11;
constexpr int EXCEPTION_DEBUGMON = 12;
constexpr unsigned NVIC_WORDS = 2;

bool is_irq(int exception) { return exception >= FIRST_IRQ_EXCEPTION && exception < EXCEPTION_COUNT; }

}  // namespace

Nvic::Nvic(Scheduler& scheduler) : scheduler_(scheduler) {
    // Always enabled; the three configurable faults follow SHCSR.
    for (int e : {EXCEPTION_NMI, EXCEPTION_HARDFAULT, EXCEPTION_SVCALL, EXCEPTION_DEBUGMON, EXCEPTION_PENDSV,
                  EXCEPTION_SYSTICK}) {
        enabled_ |= bit(e);
    }
}

void Nvic::made_pending(std::uint64_t bits) {
    if ((bits & ~pending_) != 0) {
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
    if (primask_) {
        boost = 0;
    }
    if (faultmask_) {
        boost = -1;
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

int Nvic::most_urgent_pending() const {
    std::uint64_t candidates = pending_ & enabled_ & ~active_;
    int chosen = 0;
    while (candidates != 0) {
        const int e = std::countr_zero(candidates);  // lowest number first: it wins ties
        candidates &= candidates - 1;
        if (group_priority(e) >= execution_priority_) {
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
    if (offset >= 0x300U) {
        std::uint32_t value = 0;
        for (unsigned b = 0; b < size; ++b) {
            const int e = static_cast<int>(offset - 0x300U + b) + FIRST_IRQ_EXCEPTION;
            if (is_irq(e)) {
                value |= static_cast<std::uint32_t>(priority_[static_cast<std::size_t>(e)]) << (8U * b);
            }
        }
        return value;
    }
    const unsigned word = (offset & 0x7FU) / 4U;
    switch (offset & 0x380U) {
    case 0x000:
    case 0x080: return irq_word(enabled_, word);
    case 0x100:
    case 0x180: return irq_word(pending_, word);
    case 0x200: return irq_word(active_, word);
    default: return 0;
    }
}

void Nvic::write_nvic(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (offset >= 0x300U) {
        for (unsigned b = 0; b < size; ++b) {
            const int e = static_cast<int>(offset - 0x300U + b) + FIRST_IRQ_EXCEPTION;
            if (is_irq(e)) {
                priority_[static_cast<std::size_t>(e)] =
                    static_cast<std::uint8_t>((value >> (8U * b)) & IMPLEMENTED_PRIORITY_BITS);
            }
        }
        update_execution_priority();
        return;
    }
    const unsigned word = (offset & 0x7FU) / 4U;
    switch (offset & 0x380U) {
    case 0x000: apply_irq_word(enabled_, word, value, true); break;
    case 0x080: apply_irq_word(enabled_, word, value, false); break;
    case 0x100: apply_irq_word(pending_, word, value, true); break;
    case 0x180:
        apply_irq_word(pending_, word, value, false);
        pending_ |= line_ & ~active_;  // a level still held pends again
        break;
    default: break;  // IABR is read-only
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
        const unsigned e = 4 + (offset - 0x18U) + b;
        if (e < 16 && configurable[e]) {
            priority_[e] = static_cast<std::uint8_t>((value >> (8U * b)) & IMPLEMENTED_PRIORITY_BITS);
        }
    }
    update_execution_priority();
}

std::uint32_t Nvic::icsr() const {
    std::uint32_t value = static_cast<std::uint32_t>(active_exception());
    value |= static_cast<std::uint32_t>(exception_to_take()) << 12;
    if ((pending_ & bit(EXCEPTION_SYSTICK)) != 0) {
        value |= ICSR_PENDSTSET;
    }
    if ((pending_ & bit(EXCEPTION_PENDSV)) != 0) {
        value |= ICSR_PENDSVSET;
    }
    return value;
}

std::uint32_t Nvic::read_scb(std::uint32_t offset, unsigned size) {
    const std::uint32_t word_offset = offset & ~3U;
    std::uint32_t word = 0;
    switch (word_offset) {
    case 0x00: word = CPUID; break;
    case 0x04: word = icsr(); break;
    case 0x08: word = vtor_; break;
    case 0x0C: word = VECTKEY_READ | (prigroup_ << 8); break;
    case 0x10: word = scr_; break;
    case 0x14: word = ccr_; break;
    case 0x18:
    case 0x1C:
    case 0x20: word = shpr_word((word_offset - 0x18U) / 4U); break;
    case 0x24: word = shcsr_enables_; break;
    default: word = 0; break;
    }
    return size == 4 ? word : (word >> (8U * (offset & 3U))) & (size == 1 ? 0xFFU : 0xFFFFU);
}

void Nvic::write_scb(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word_offset = offset & ~3U;
    switch (word_offset) {
    case 0x04: {
        const auto change = [&](std::uint32_t set, std::uint32_t clear, int exception) {
            if ((value & set) != 0U) pending_ |= bit(exception);
            if ((value & clear) != 0U) pending_ &= ~bit(exception);
        };
        change(ICSR_PENDSTSET, ICSR_PENDSTCLR, EXCEPTION_SYSTICK);
        change(ICSR_PENDSVSET, ICSR_PENDSVCLR, EXCEPTION_PENDSV);
        change(ICSR_NMIPENDSET, 0, EXCEPTION_NMI);
        break;
    }
    case 0x08: vtor_ = value & 0x3FFFFF80U; break;
    case 0x0C:
        // Ignored unless the key is written with it.
        if (size == 4 && (value & 0xFFFF0000U) == VECTKEY_WRITE) {
            prigroup_ = (value >> 8) & 7U;
            update_execution_priority();
        }
        break;
    case 0x10: scr_ = value & 0x16U; break;
    case 0x14: ccr_ = value & 0x31BU; break;
    case 0x18:
    case 0x1C:
    case 0x20: write_shpr(offset, size, value); break;
    case 0x24: {
        shcsr_enables_ = merge_narrow_write(shcsr_enables_, offset, size, value) & SHCSR_ENABLES;
        for (int e = EXCEPTION_MEMMANAGE; e < EXCEPTION_MEMMANAGE + 3; ++e) {
            const bool on = (shcsr_enables_ & (1U << (12 + e))) != 0U;
            enabled_ = on ? (enabled_ | bit(e)) : (enabled_ & ~bit(e));
        }
        break;
    }
    default: break;
    }
}

}  // namespace sim
