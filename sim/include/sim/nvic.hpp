// The Cortex-M3 exception model and the NVIC and SCB registers behind it.
//
// Where it departs from the chip:
// - Only the state the firmware can reach is kept: no stack or frame (the
//   CPU side calls handlers directly), no VTOR use beyond storing it. The
//   fault status and address registers read as 0. Writing a fault status
//   register, requesting a reset through AIRCR, setting a sleep mode in SCR
//   or any CCR bit but STKALIGN (which the emulator's exception frames
//   follow) is a finding.
// - ICSR's RETTOBASE reads 0 in thread mode, as ICSR's reset value has it
//   (the ARMv7-M ARM leaves it UNKNOWN there); ISRPENDING counts a pending
//   interrupt whether or not it is enabled.
// - A pending exception stays pending when its source goes away, as on the
//   chip; a level source still asserted when its handler returns pends again.
// - MemManage, BusFault and UsageFault are enabled in SHCSR but never raised
//   by a model; a bus error on the CPU side escalates to HardFault directly.
// - PRIMASK, FAULTMASK and BASEPRI are the core's, not the NVIC's; they are
//   kept here because they enter the execution priority. The CPU side hands
//   over every change (the PC build's platform operations, the emulator's
//   core registers). Privilege is not modelled: everything runs privileged.
#pragma once

#include <array>
#include <cstdint>

#include "platform/stm32f103.hpp"
#include "sim/device.hpp"
#include "sim/register_map.hpp"

namespace sim {

inline constexpr int EXCEPTION_COUNT = platform::EXCEPTION_NUMBER_OF_IRQ0 + platform::IRQ_COUNT;
inline constexpr int EXCEPTION_NMI = 2;
inline constexpr int EXCEPTION_HARDFAULT = 3;
inline constexpr int EXCEPTION_SYSTICK = 15;
inline constexpr int EXCEPTION_PENDSV = 14;
inline constexpr int FIRST_IRQ_EXCEPTION = 16;
// Thread mode: lower than any configurable level.
inline constexpr int THREAD_PRIORITY = 256;

class Scheduler;
struct NvicRegisters;

class Nvic {
public:
    // Each exception made pending calls for the scheduler's attention.
    Nvic(Scheduler& scheduler, Findings& findings);
    Nvic(const Nvic&) = delete;
    Nvic& operator=(const Nvic&) = delete;

    // Interrupt line n (0..42): a level from a peripheral.
    void set_line(int irq, bool asserted);
    // A one-shot request of an exception (SysTick, a software pend).
    void pend(int exception);

    // The exception to take now, or 0: the most urgent pending and enabled
    // one whose group priority beats the current execution priority. Ties go
    // to the lower exception number.
    int exception_to_take() const {
        return (pending_ & enabled_ & ~active_) == 0 ? 0 : most_urgent_pending(execution_priority_);
    }
    void activate(int exception);    // entry: pending -> active
    void deactivate(int exception);  // return
    int active_exception() const;    // the innermost, 0 in thread mode
    // Whether an exception of group priority `priority` or more urgent is
    // active; the masks do not count.
    bool any_active_at_or_above(int priority) const { return active_priority_ <= priority; }

    // The core's masks. PRIMASK raises the execution priority to 0 and
    // FAULTMASK to -1, so that only NMI (and with PRIMASK, HardFault) can
    // pre-empt; BASEPRI, when not 0, to its own group priority. A pending
    // exception they hold back is taken as soon as they are lowered.
    void set_primask(bool on);
    // The core ignores FAULTMASK set from the NMI or HardFault handler.
    void set_faultmask(bool on);
    void set_basepri(std::uint8_t value);
    // BASEPRI_MAX: a write that only ever raises the priority, never lowers
    // it or turns it off.
    void set_basepri_max(std::uint8_t value);
    bool primask() const { return primask_; }
    bool faultmask() const { return faultmask_; }
    std::uint8_t basepri() const { return basepri_; }
    // Whether any enabled exception waits, whatever the priorities: a cheap
    // test before the CPU side fetches its masks.
    bool anything_pending() const { return (pending_ & enabled_ & ~active_) != 0; }

    std::uint8_t priority_byte(int exception) const { return priority_[static_cast<std::size_t>(exception)]; }
    bool enabled(int exception) const { return (enabled_ & bit(exception)) != 0; }
    bool pending(int exception) const { return (pending_ & bit(exception)) != 0; }
    // When the exception last became pending (board time), for its latency.
    Time pended_at(int exception) const { return pended_at_[static_cast<std::size_t>(exception)]; }
    bool active(int exception) const { return (active_ & bit(exception)) != 0; }
    unsigned priority_grouping() const { return prigroup_; }

    // The NVIC's registers at 0xE000E100, the SCB's at 0xE000ED00 and the
    // software trigger (STIR) at 0xE000EF00.
    Device& nvic_registers() { return nvic_device_; }
    Device& scb_registers() { return scb_device_; }
    Device& stir_register() { return stir_device_; }

private:
    friend struct NvicRegisters;
    static constexpr std::uint64_t bit(int exception) { return std::uint64_t{1} << exception; }
    // Of the pending and enabled exceptions, the one a level above
    // `execution_priority` would take.
    int most_urgent_pending(int execution_priority) const;
    int group_priority(int exception) const;
    int sub_priority(int exception) const;
    void update_execution_priority();

    // The registers, each word by its offset in its block.
    std::uint32_t enables(std::uint32_t offset) const;
    std::uint32_t pendings(std::uint32_t offset) const;
    std::uint32_t actives(std::uint32_t offset) const;
    void enables_set(const LaneWrite& write);
    void enables_cleared(const LaneWrite& write);
    void pendings_set(const LaneWrite& write);
    void pendings_cleared(const LaneWrite& write);
    std::uint32_t irq_priorities(std::uint32_t offset) const;
    void irq_priorities_written(const LaneWrite& write);
    void stir_written(std::uint32_t unused, std::uint32_t written);
    std::uint32_t icsr() const;
    void icsr_written(std::uint32_t unused, std::uint32_t written);
    std::uint32_t aircr() const;
    void aircr_written(const LaneWrite& write);
    std::uint32_t system_priorities(std::uint32_t offset) const;
    void system_priorities_written(const LaneWrite& write);
    void shcsr_written(std::uint32_t old_shcsr, std::uint32_t written);
    // The interrupts' bits of the word of a set or clear register at `offset`.
    static std::uint64_t irq_bits(std::uint32_t offset, std::uint32_t written);
    static std::uint32_t irq_word(std::uint64_t state, std::uint32_t offset);

    Scheduler& scheduler_;
    Reporter report_;
    void made_pending(std::uint64_t bits);
    // One bit per exception number: 59 fit one word.
    std::uint64_t enabled_ = 0;
    std::uint64_t pending_ = 0;
    std::uint64_t active_ = 0;
    std::uint64_t line_ = 0;
    std::array<std::uint8_t, EXCEPTION_COUNT> priority_{};
    std::array<Time, EXCEPTION_COUNT> pended_at_{};
    std::array<int, EXCEPTION_COUNT> active_stack_{};
    int active_depth_ = 0;
    int active_priority_ = THREAD_PRIORITY;
    int execution_priority_ = THREAD_PRIORITY;
    int unmasked_priority_ = THREAD_PRIORITY;  // without PRIMASK's boost, for VECTPENDING
    bool primask_ = false;
    bool faultmask_ = false;
    std::uint8_t basepri_ = 0;
    unsigned prigroup_ = 0;
    // From their reset values in the reference.
    std::uint32_t cpuid_ = 0;
    std::uint32_t vtor_ = 0;
    std::uint32_t scr_ = 0;
    std::uint32_t ccr_ = 0;
    std::uint32_t shcsr_ = 0;
    DeclaredBlock<Nvic> nvic_device_;
    DeclaredBlock<Nvic> scb_device_;
    DeclaredBlock<Nvic> stir_device_;
};

}  // namespace sim
