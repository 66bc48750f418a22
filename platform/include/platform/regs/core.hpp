// Cortex-M3 core peripherals: SysTick, NVIC and the system control block.
#pragma once

#include "platform/register.hpp"

namespace platform {

struct SysTick_Type {
    Register<std::uint32_t> CTRL;
    Register<std::uint32_t> LOAD;
    Register<std::uint32_t> VAL;
    Register<std::uint32_t> CALIB;
};

inline constexpr Peripheral<SysTick_Type, 0xE000E010U> SysTick{};

inline constexpr std::uint32_t SysTick_CTRL_ENABLE = 1U << 0;
inline constexpr std::uint32_t SysTick_CTRL_TICKINT = 1U << 1;
inline constexpr std::uint32_t SysTick_CTRL_CLKSOURCE = 1U << 2;
inline constexpr std::uint32_t SysTick_CTRL_COUNTFLAG = 1U << 16;
inline constexpr std::uint32_t SysTick_LOAD_RELOAD = field_mask(0, 24);
inline constexpr std::uint32_t SysTick_VAL_CURRENT = field_mask(0, 24);

// The STM32F103 has 43 interrupt lines, so two words of each bit array exist.
inline constexpr unsigned NVIC_WORDS = 2U;
inline constexpr unsigned NVIC_PRIO_BITS = 4U;  // implemented priority bits, the top of each byte

struct NVIC_Type {
    Register<std::uint32_t> ISER[NVIC_WORDS];
    Register<std::uint32_t> RESERVED0[32 - NVIC_WORDS];
    Register<std::uint32_t> ICER[NVIC_WORDS];
    Register<std::uint32_t> RESERVED1[32 - NVIC_WORDS];
    Register<std::uint32_t> ISPR[NVIC_WORDS];
    Register<std::uint32_t> RESERVED2[32 - NVIC_WORDS];
    Register<std::uint32_t> ICPR[NVIC_WORDS];
    Register<std::uint32_t> RESERVED3[32 - NVIC_WORDS];
    Register<std::uint32_t> IABR[NVIC_WORDS];
    Register<std::uint32_t> RESERVED4[64 - NVIC_WORDS];
    Register<std::uint8_t> IP[240];
};

inline constexpr Peripheral<NVIC_Type, 0xE000E100U> NVIC{};

struct SCB_Type {
    Register<std::uint32_t> CPUID;
    Register<std::uint32_t> ICSR;
    Register<std::uint32_t> VTOR;
    Register<std::uint32_t> AIRCR;
    Register<std::uint32_t> SCR;
    Register<std::uint32_t> CCR;
    Register<std::uint32_t> SHPR1;
    Register<std::uint32_t> SHPR2;
    Register<std::uint32_t> SHPR3;
    Register<std::uint32_t> SHCSR;
    Register<std::uint32_t> CFSR;
    Register<std::uint32_t> HFSR;
    Register<std::uint32_t> RESERVED0;  // DFSR, not used here
    Register<std::uint32_t> MMFAR;
    Register<std::uint32_t> BFAR;
};

inline constexpr Peripheral<SCB_Type, 0xE000ED00U> SCB{};

inline constexpr std::uint32_t SCB_ICSR_VECTACTIVE = field_mask(0, 9);
inline constexpr std::uint32_t SCB_ICSR_RETTOBASE = 1U << 11;
inline constexpr std::uint32_t SCB_ICSR_VECTPENDING = field_mask(12, 10);
inline constexpr std::uint32_t SCB_ICSR_VECTPENDING_Pos = 12;
inline constexpr std::uint32_t SCB_ICSR_ISRPENDING = 1U << 22;
inline constexpr std::uint32_t SCB_ICSR_PENDSTCLR = 1U << 25;
inline constexpr std::uint32_t SCB_ICSR_PENDSTSET = 1U << 26;
inline constexpr std::uint32_t SCB_ICSR_PENDSVCLR = 1U << 27;
inline constexpr std::uint32_t SCB_ICSR_PENDSVSET = 1U << 28;
inline constexpr std::uint32_t SCB_ICSR_NMIPENDSET = 1U << 31;

inline constexpr std::uint32_t SCB_AIRCR_VECTRESET = 1U << 0;
inline constexpr std::uint32_t SCB_AIRCR_VECTCLRACTIVE = 1U << 1;
inline constexpr std::uint32_t SCB_AIRCR_SYSRESETREQ = 1U << 2;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP = field_mask(8, 3);
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
inline constexpr std::uint32_t SCB_AIRCR_ENDIANESS = 1U << 15;
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = field_mask(16, 16);
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY_Pos = 16;
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY_WRITE = field_value(16, 0x05FA);

inline constexpr std::uint32_t SCB_CCR_STKALIGN = 1U << 9;

inline constexpr std::uint32_t SCB_SHCSR_MEMFAULTENA = 1U << 16;
inline constexpr std::uint32_t SCB_SHCSR_BUSFAULTENA = 1U << 17;
inline constexpr std::uint32_t SCB_SHCSR_USGFAULTENA = 1U << 18;

// The debug block's DEMCR: TRCENA powers the DWT, whose cycle counter
// times the waits that run before any tick.
struct CoreDebug_Type {
    Register<std::uint32_t> DHCSR;
    Register<std::uint32_t> DCRSR;
    Register<std::uint32_t> DCRDR;
    Register<std::uint32_t> DEMCR;
};

inline constexpr Peripheral<CoreDebug_Type, 0xE000EDF0U> CoreDebug{};

inline constexpr std::uint32_t CoreDebug_DEMCR_TRCENA = 1U << 24;

struct DWT_Type {
    Register<std::uint32_t> CTRL;
    Register<std::uint32_t> CYCCNT;
};

inline constexpr Peripheral<DWT_Type, 0xE0001000U> DWT{};

inline constexpr std::uint32_t DWT_CTRL_CYCCNTENA = 1U << 0;

}  // namespace platform
