// Functions that use the core's features as the ARMv7-M Architecture
// Reference Manual specifies them, each leaving what it saw in the probe_
// globals for the emulator's tests to read. Linked only into a test image;
// the tests call them one at a time, after static storage is set up.
#include <cstdint>

namespace {

volatile std::uint32_t& reg(std::uint32_t address) { return *reinterpret_cast<volatile std::uint32_t*>(address); }

constexpr std::uint32_t SCB_ICSR = 0xE000ED04;
constexpr std::uint32_t SCB_VTOR = 0xE000ED08;
constexpr std::uint32_t ICSR_PENDSVSET = 1U << 28;
constexpr std::uint32_t NVIC_ISER0 = 0xE000E100;
constexpr std::uint32_t NVIC_ICER0 = 0xE000E180;
constexpr std::uint32_t NVIC_STIR = 0xE000EF00;
constexpr std::uint32_t SYST_CSR = 0xE000E010;
constexpr std::uint32_t SYST_RVR = 0xE000E014;
constexpr std::uint32_t SYST_CVR = 0xE000E018;
constexpr std::uint32_t SYST_ENABLE_TICKINT_CORE_CLOCK = 7;
constexpr int NMI = 2;
constexpr int PENDSV = 14;
constexpr int SYSTICK = 15;
constexpr int HARDFAULT = 3;
constexpr int FIRST_IRQ = 16;
constexpr unsigned PROBE_IRQ = 5;  // FLASH: an interrupt the firmware never enables
constexpr unsigned VECTORS = 64;   // 16 + 43, rounded up as VTOR's alignment asks

// Bit-band alias of bit `bit` of the word at `address` (SRAM or peripheral).
constexpr std::uint32_t alias(std::uint32_t address, unsigned bit) {
    const std::uint32_t region = address & 0xF0000000U;
    return region + 0x02000000U + (address - region) * 32U + bit * 4U;
}

}  // namespace

extern "C" {

alignas(256) std::uint32_t probe_vectors[VECTORS];
std::uint32_t probe_process_stack[64];

// What the handlers saw.
volatile std::uint32_t probe_handler_lr, probe_handler_sp, probe_handler_psp, probe_handler_control;
volatile std::uint32_t probe_irq_count;
volatile std::uint32_t probe_fault_count, probe_fault_pc, probe_fault_xpsr, probe_fault_lr;
// Where the fault handler resumes the code, with the Thumb bit set; 0: at
// the instruction after the one that faulted (a 16-bit one).
volatile std::uint32_t probe_fault_resume;
// What the thread code saw.
volatile std::uint32_t probe_result[4];
std::uint32_t probe_word;

// Records the handler's view of its entry: EXC_RETURN, its own stack and the
// process stack.
[[gnu::naked]] void probe_recording_handler() {
    asm("ldr r0, =probe_handler_lr\n\t"
        "str lr, [r0]\n\t"
        "ldr r0, =probe_handler_sp\n\t"
        "str sp, [r0]\n\t"
        "mrs r1, psp\n\t"
        "ldr r0, =probe_handler_psp\n\t"
        "str r1, [r0]\n\t"
        "mrs r1, control\n\t"
        "ldr r0, =probe_handler_control\n\t"
        "str r1, [r0]\n\t"
        "bx lr\n\t"
        ".ltorg");
}

void probe_irq_handler() { probe_irq_count = probe_irq_count + 1; }

void probe_return() {}

// Records the fault's frame, then goes on where probe_fault_resume says.
[[gnu::naked]] void probe_fault_handler() {
    asm("tst lr, #4\n\t"
        "ite eq\n\t"
        "mrseq r0, msp\n\t"
        "mrsne r0, psp\n\t"
        "ldr r1, [r0, #24]\n\t"
        "ldr r2, =probe_fault_pc\n\t"
        "str r1, [r2]\n\t"
        "ldr r3, [r0, #28]\n\t"
        "ldr r2, =probe_fault_xpsr\n\t"
        "str r3, [r2]\n\t"
        "ldr r2, =probe_fault_lr\n\t"
        "str lr, [r2]\n\t"
        "ldr r2, =probe_fault_count\n\t"
        "ldr r3, [r2]\n\t"
        "adds r3, #1\n\t"
        "str r3, [r2]\n\t"
        "adds r1, #2\n\t"
        "ldr r2, =probe_fault_resume\n\t"
        "ldr r2, [r2]\n\t"
        "cbz r2, 1f\n\t"
        "bic r1, r2, #1\n\t"
        "ldr r3, [r0, #28]\n\t"
        "orr r3, r3, #0x01000000\n\t"
        "str r3, [r0, #28]\n\t"
        "1: str r1, [r0, #24]\n\t"
        "bx lr\n\t"
        ".ltorg");
}

// The firmware's vectors, with the probe's handlers in place of PendSV's,
// HardFault's and the probe interrupt's.
void probe_use_vectors() {
    const auto* flash_vectors = reinterpret_cast<const std::uint32_t*>(0x08000000U);
    for (unsigned i = 0; i < VECTORS; ++i) {
        probe_vectors[i] = flash_vectors[i];
    }
    probe_vectors[PENDSV] = reinterpret_cast<std::uint32_t>(&probe_recording_handler);
    probe_vectors[HARDFAULT] = reinterpret_cast<std::uint32_t>(&probe_fault_handler);
    probe_vectors[FIRST_IRQ + PROBE_IRQ] = reinterpret_cast<std::uint32_t>(&probe_irq_handler);
    reg(SCB_VTOR) = reinterpret_cast<std::uint32_t>(probe_vectors);
    asm volatile("dsb\n\tisb" ::: "memory");
}

// MSR BASEPRI of 0x4F, read back by MRS: only the implemented bits stay.
std::uint32_t probe_basepri() {
    std::uint32_t value = 0;
    asm volatile("msr basepri, %1\n\t"
                 "mrs %0, basepri\n\t"
                 "msr basepri, %2"
                 : "=&r"(value)
                 : "r"(0x4FU), "r"(0U));
    return value;
}

// Thread mode on the process stack takes PendSV: the frame goes onto the
// process stack, the handler runs on the main stack with EXC_RETURN
// 0xFFFFFFFD, and the return unstacks from the process stack and leaves
// thread mode on it. probe_result: PSP and SP after the return, CONTROL
// after it, and r4 kept across it.
void probe_process_stack_pendsv() {
    probe_use_vectors();
    const std::uint32_t top = reinterpret_cast<std::uint32_t>(probe_process_stack + 64);
    std::uint32_t psp_after = 0, sp_after = 0, control_after = 0, kept = 0;
    asm volatile("mov r5, sp\n\t"
                 "msr psp, %4\n\t"
                 "movs r0, #2\n\t"
                 "msr control, r0\n\t"
                 "isb\n\t"
                 "movw r4, #0x1234\n\t"
                 "str %6, [%5]\n\t"
                 "dsb\n\t"
                 "isb\n\t"
                 "nop\n\t"
                 "mrs %0, psp\n\t"
                 "mov %1, sp\n\t"
                 "mrs %2, control\n\t"
                 "mov %3, r4\n\t"
                 "movs r0, #0\n\t"
                 "msr control, r0\n\t"
                 "isb\n\t"
                 "mov sp, r5"
                 : "=&r"(psp_after), "=&r"(sp_after), "=&r"(control_after), "=&r"(kept)
                 : "r"(top), "r"(SCB_ICSR), "r"(ICSR_PENDSVSET)
                 : "r0", "r4", "r5", "memory");
    probe_result[0] = psp_after;
    probe_result[1] = sp_after;
    probe_result[2] = control_after;
    probe_result[3] = kept;
    reg(SCB_VTOR) = 0x08000000U;
}

[[gnu::naked]] void probe_empty_handler() { asm("bx lr"); }

// SysTick on the core's clock, `reload` in its reload register, fires
// during a run of NOPs (1 cycle each) into an empty handler.
void probe_systick_latency(std::uint32_t reload) {
    probe_use_vectors();
    probe_vectors[SYSTICK] = reinterpret_cast<std::uint32_t>(&probe_empty_handler);
    reg(SYST_RVR) = reload;
    reg(SYST_CVR) = 0;
    asm volatile("str %1, [%0]\n\t"
                 "b 1f\n\t"
                 "1:\n\t"
                 ".rept 200\n\t"
                 "nop\n\t"
                 ".endr"
                 :
                 : "l"(SYST_CSR), "l"(SYST_ENABLE_TICKINT_CORE_CLOCK)
                 : "memory");
    reg(SYST_CSR) = 0;
    reg(SCB_VTOR) = 0x08000000U;
}

// SysTick as above, during a run of instructions that read the PC as a
// value. Returns the top byte of every value read, ANDed: 0x08 where each
// was read at its own address in flash.
std::uint32_t probe_systick_during_pc_reads(std::uint32_t reload) {
    probe_use_vectors();
    probe_vectors[SYSTICK] = reinterpret_cast<std::uint32_t>(&probe_empty_handler);
    reg(SYST_RVR) = reload;
    reg(SYST_CVR) = 0;
    std::uint32_t top = 0xFF;
    asm volatile("str %2, [%1]\n\t"
                 "b 1f\n\t"
                 "1:\n\t"
                 ".rept 40\n\t"
                 "mov r3, pc\n\t"
                 "lsrs r3, r3, #24\n\t"
                 "ands %0, r3\n\t"
                 ".endr"
                 : "+l"(top)
                 : "l"(SYST_CSR), "l"(SYST_ENABLE_TICKINT_CORE_CLOCK)
                 : "r3", "cc", "memory");
    reg(SYST_CSR) = 0;
    reg(SCB_VTOR) = 0x08000000U;
    return top;
}

// A write of the interrupt's number to STIR pends it.
void probe_stir() {
    probe_use_vectors();
    reg(NVIC_ISER0) = 1U << PROBE_IRQ;
    reg(NVIC_STIR) = PROBE_IRQ;
    asm volatile("dsb\n\tisb\n\tnop\n\tnop" ::: "memory");
    reg(NVIC_ICER0) = 1U << PROBE_IRQ;
    reg(SCB_VTOR) = 0x08000000U;
}

// The probe interrupt's vector without the Thumb bit: an INVSTATE
// UsageFault, escalated to HardFault (SHCSR leaves UsageFault disabled).
void probe_even_vector() {
    probe_use_vectors();
    probe_vectors[FIRST_IRQ + PROBE_IRQ] = reinterpret_cast<std::uint32_t>(&probe_irq_handler) & ~1U;
    probe_fault_resume = reinterpret_cast<std::uint32_t>(&probe_return);
    reg(NVIC_ISER0) = 1U << PROBE_IRQ;
    reg(NVIC_STIR) = PROBE_IRQ;
    asm volatile("dsb\n\tisb\n\tnop\n\tnop" ::: "memory");
    reg(NVIC_ICER0) = 1U << PROBE_IRQ;
    probe_fault_resume = 0;
    reg(SCB_VTOR) = 0x08000000U;
}

// A software pend from thread mode during straight code: the store of
// `value` to `address` pends an exception (NMI, PendSV, SysTick or the
// probe interrupt, each with the empty handler); a run of NOPs follows in
// the store's own block, then the barriers after which the pend must have
// been taken. probe_after_pend is the instruction after the store,
// probe_pend_synchronized the one after the ISB.
void probe_software_pend(std::uint32_t address, std::uint32_t value) {
    probe_use_vectors();
    const auto empty = reinterpret_cast<std::uint32_t>(&probe_empty_handler);
    probe_vectors[NMI] = probe_vectors[PENDSV] = probe_vectors[SYSTICK] = probe_vectors[FIRST_IRQ + PROBE_IRQ] = empty;
    reg(NVIC_ISER0) = 1U << PROBE_IRQ;
    asm volatile("str %1, [%0]\n"
                 ".global probe_after_pend\n"
                 "probe_after_pend:\n\t"
                 ".rept 16\n\t"
                 "nop\n\t"
                 ".endr\n\t"
                 "dsb\n\t"
                 "isb\n"
                 ".global probe_pend_synchronized\n"
                 "probe_pend_synchronized:"
                 :
                 : "l"(address), "l"(value)
                 : "memory");
    reg(NVIC_ICER0) = 1U << PROBE_IRQ;
    reg(SCB_VTOR) = 0x08000000U;
}

// A store to flash: the flash interface answers it with a bus error.
void probe_flash_store() {
    probe_use_vectors();
    asm volatile("str %1, [%0]" : : "l"(0x0800FF00U), "l"(0x5AU) : "memory");
    reg(SCB_VTOR) = 0x08000000U;
}

// Bit-banding: bits of probe_word set and cleared through its alias, read
// back through the alias; GPIOB's clock enabled and PB7 driven through the
// peripheral alias. probe_result: the word, bit 5 and bit 4 read through the
// alias, GPIOB's ODR.
void probe_bit_band() {
    constexpr std::uint32_t RCC_APB2ENR = 0x40021018;
    constexpr unsigned IOPBEN = 3;
    constexpr std::uint32_t GPIOB_ODR = 0x40010C0C;
    const auto word = reinterpret_cast<std::uint32_t>(&probe_word);
    probe_word = 0x80000001U;
    reg(alias(word, 5)) = 1;
    reg(alias(word, 0)) = 0;
    reg(alias(word, 31)) = 0xFFFFFFFEU;  // only bit 0 of the value counts
    *reinterpret_cast<volatile std::uint8_t*>(alias(word, 9)) = 1;  // any access size
    probe_result[0] = probe_word;
    probe_result[1] = reg(alias(word, 5));
    probe_result[2] = reg(alias(word, 4));
    reg(alias(RCC_APB2ENR, IOPBEN)) = 1;
    reg(alias(GPIOB_ODR, 7)) = 1;
    probe_result[3] = reg(GPIOB_ODR);
}

}  // extern "C"
