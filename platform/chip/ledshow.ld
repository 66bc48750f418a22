/* Memory layout of the firmware on the STM32F103xB.
 *
 * Flash: the vector table first (the core fetches it from 0x08000000 at reset),
 * then code, constants and the initial values of .data.
 * RAM: .data, .bss, then the 1 KB main stack, whose top is the initial stack
 * pointer. There is no heap.
 */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

ENTRY(Reset_Handler)

/* Nothing refers to the table by name: without this its object would stay in
   the archive. */
EXTERN(vector_table)

VECTOR_TABLE_WORDS = 59;
MAIN_STACK_SIZE = 1K;

SECTIONS
{
    .isr_vector ORIGIN(FLASH) :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        *(.text .text.*)
    } > FLASH

    .rodata : ALIGN(4)
    {
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    /* Unwind entries of library code; the firmware itself has no exceptions. */
    .ARM.exidx :
    {
        *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
    } > FLASH

    /* Start-up runs no constructors: anything here would be silently skipped.
       Kept, or the garbage collection would hide the fault instead. */
    .init_array :
    {
        KEEP(*(.preinit_array .preinit_array.*))
        KEEP(*(.init_array .init_array.*))
        KEEP(*(.ctors .ctors.*))
    } > FLASH

    .data : ALIGN(4)
    {
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    _sidata = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        _sbss = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        _ebss = .;
    } > RAM

    /* Right after all static storage; 8-byte aligned at both ends, as the
       procedure call standard wants the stack pointer at every public call. */
    .stack (NOLOAD) : ALIGN(8)
    {
        . = . + MAIN_STACK_SIZE;
    } > RAM
    _estack = ADDR(.stack) + SIZEOF(.stack);
}

ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH) && SIZEOF(.isr_vector) == VECTOR_TABLE_WORDS * 4,
       "the vector table must be 59 words at the start of flash")
ASSERT(SIZEOF(.init_array) == 0,
       "a global needs a constructor at start-up, which never runs: make it constinit")
ASSERT(ADDR(.stack) == _ebss, "the main stack must follow static storage directly")
ASSERT(!DEFINED(malloc) && !DEFINED(free) && !DEFINED(_sbrk),
       "the firmware has no heap: malloc, free or _sbrk was linked")
