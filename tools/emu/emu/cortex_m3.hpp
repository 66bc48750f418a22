// A Cortex-M3 that runs the chip image itself, instruction by instruction,
// on the virtual board's models: unicorn runs the Thumb-2 code; the
// peripheral regions go to the same bus and models as the PC build;
// exceptions are entered and returned as the core does, on the image's own
// time. It knows nothing of what the image does: instruments (the show's
// watch, a debugger) attach through its hooks and its debug access.
//
// Where it departs from the chip:
// - Time is counted a block at a time from the Cortex-M3's instruction
//   timings and the STM32F103's flash and buses (emu/cpu_timing.hpp says
//   which figures, and what is approximated), or with a flat figure per
//   instruction when asked; plus the core's exception entry, return and
//   tail-chaining and, from flash, the wait states of their fetches. The
//   flash's prefetch buffer is always taken as on. A block is charged when
//   it starts, so the peripherals see an access at most its block's length
//   (a few cycles) late.
// - Under a debugger, a block left part-way (a breakpoint, a watchpoint, a
//   step) was charged in full when it started; what is left of it is not
//   charged again when it goes on.
// - An interrupt is taken at the end of the instruction during which it
//   became due, as on the chip. Where the board's next event falls inside
//   a block, the board's events up to the block's end run before it, one
//   at a time, so that the core learns whether one makes an exception due;
//   the block's accesses to memory then come after those events, as its
//   accesses to the peripherals always do. A block in which one does is
//   run only to the end of that instruction, found by the instructions'
//   costs from the tables: a flash wait state or a bus cycle inside the
//   block, charged when it happens, is not counted there, so that the
//   exception can come an instruction late, never early. A block in flash
//   is cut by running its first part at the flash's boot alias at 0, where
//   an instruction hook stops it; the core and the board see it as run at
//   its own address. Where that cannot be (something else hooks blocks or
//   instructions, the image runs code at the alias itself, or the part
//   reads the PC as a value), the cut costs two more translations of the
//   block's code.
// - PRIMASK, FAULTMASK and BASEPRI are read from the core at block
//   boundaries, so what a lowered mask held back comes in at the next block
//   boundary, not always at the very next instruction. A debugger's resume
//   inside a block adds no boundary: the run goes on as if it had never
//   stopped.
// - An exception made due by the core's own register write (a software
//   pend through ICSR, ISPR or STIR, an interrupt enabled while pending, a
//   peripheral's flag that a write raises) is taken at the end of the block
//   the store is in, not at the end of the store: the core cannot know at
//   the block's start what its stores will do, and unicorn stopped after a
//   store goes on from the block's start, running its first part again. It
//   comes no later than the branch or the ISB after the write; the NVIC
//   times the pend from the write all the same.
// - RAM starts with a fixed pseudo-random pattern, the same in every run,
//   where the chip's cells settle to values of their own.
// - In the idle hint (platform_idle_hint, where the image has one) the board
//   skips to the next event that can change what the firmware waits on,
//   instead of emulating the spin; in WFI and WFE likewise, to the next
//   interrupt or write into memory by DMA (a spurious wake-up, which the
//   architecture allows for WFE, is possible after WFI too).
// - A bus error escalates straight to HardFault (BusFault is never taken as
//   itself); an INVSTATE UsageFault (a vector without the Thumb bit) is taken
//   as UsageFault where SHCSR enables it, else escalated to HardFault. No
//   other UsageFault (undefined instruction, division by zero, unaligned
//   access traps, an invalid EXC_RETURN) is raised: those are findings or
//   unicorn's errors.
// - Thread mode runs on the main or the process stack (CONTROL.SPSEL), as
//   EXC_RETURN says; unprivileged thread mode is left to unicorn and not
//   checked. The stack's bounds and depth are the main stack's.
// - BASEPRI keeps the four implemented bits: unicorn keeps eight, so each
//   MRS of it is hooked to drop the rest first.
// - A store to flash is a bus error: the flash takes writes only as its
//   programming sequence, which the board does not model.
// - The SRAM and peripheral bit-band aliases are the core's: a bit-band
//   write into SRAM is not seen by unicorn's write hooks, only by the
//   watches of watch_writes().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "elf/elf_image.hpp"
#include "emu/core_observer.hpp"
#include "emu/cpu_timing.hpp"
#include "emu/progress_observer.hpp"
#include "sim/board.hpp"

namespace emu {

// The core's registers, numbered as GDB numbers them for an M-profile core,
// then the stack pointers by name and the mask and control registers.
enum class CoreRegister : std::uint8_t {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC, XPSR,
    MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL,
};
inline constexpr unsigned CORE_REGISTER_COUNT = 23;

// Why execution came back to its caller.
enum class Halt : std::uint8_t {
    Reached,     // the address it was to run to, or its count of instructions
    Breakpoint,  // the PC is at a breakpoint, its instruction not yet run
    Watchpoint,  // an access to a watched range, its instruction run; `watch_hit()` says which
    Requested,   // request_halt()
};

enum class Access : std::uint8_t { Read, Write, Either };

struct WatchHit {
    std::uint32_t address = 0;
    unsigned size = 0;
    bool write = false;
};

// What the core measures of any image: its work and its stack.
struct CoreMeasurements {
    std::uint64_t instructions = 0;
    std::uint64_t busy_cycles = 0;  // cycles the core executed, idle spins skipped
    std::uint32_t stack_used = 0;   // the deepest the main stack went, in bytes
    std::uint32_t stack_size = 0;   // the image's .stack section, or from the end of static storage to the initial SP
    std::uint8_t flash_wait_states = 0;  // FLASH_ACR as the run left it
    bool prefetch = false;
};

class CortexM3 {
public:
    CortexM3(const elf::Image& image, sim::Board& board, CpuTiming timing = {});
    ~CortexM3();
    CortexM3(const CortexM3&) = delete;
    CortexM3& operator=(const CortexM3&) = delete;

    // ---- Running -------------------------------------------------------

    // From reset until the board ends the run; never returns.
    [[noreturn]] void run();
    // Reset: SP and PC from the vector table at address 0.
    void reset();
    // Runs from the PC until a breakpoint, a watchpoint or a halt request.
    // The board may end the run inside, as in run().
    Halt resume();
    // One instruction (an interrupt due before it is entered first).
    Halt step();
    // Stops a resume() at the next block boundary; safe from any hook.
    void request_halt();
    // Ends the run where the core stands, as the board ends it: the stop
    // hooks, then the board's finish, while every instrument still lives.
    [[noreturn]] void end_run(sim::StopReason reason);

    // ---- Calls into the image ------------------------------------------

    // Each call runs on a fresh stack until the code returns, taking
    // interrupts as they come, and returns r1:r0.
    std::uint64_t call(const std::string& function, const std::vector<std::uint32_t>& arguments = {});
    std::uint64_t call_at(std::uint32_t address, const std::vector<std::uint32_t>& arguments = {});
    // With `exception` forced in just before instruction number `before`.
    std::uint64_t call_with_exception(const std::string& function, std::size_t before, int exception);
    // What the start-up does before main: static storage gets its initial
    // values. Calls into the image need it; a run from reset does it itself.
    void start_up_static_storage();

    // ---- Debug access --------------------------------------------------

    std::uint32_t read_register(CoreRegister r) const;
    void write_register(CoreRegister r, std::uint32_t value);
    // False where the core has no memory (peripherals are read with side
    // effects through the bus, so they are left out).
    bool read_memory(std::uint32_t address, void* bytes, std::size_t size) const;
    bool write_memory(std::uint32_t address, const void* bytes, std::size_t size);
    void write_memory(const std::string& object, const void* bytes, std::size_t size);
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    void add_watchpoint(std::uint32_t address, std::uint32_t size, Access access);
    void remove_watchpoint(std::uint32_t address, std::uint32_t size, Access access);
    const WatchHit& watch_hit() const;

    std::uint32_t address_of(const std::string& symbol) const;
    // An upper bound on the instructions a function's code holds.
    std::size_t instructions_of(const std::string& function) const;

    // ---- Hooks for instruments -----------------------------------------

    // Writes by the core into [first, last] of its memory, before the next
    // instruction; `value` as written. An unaligned store into the image's
    // static storage or stack may come as its single bytes (emu/sram_mapping.hpp).
    using MemoryWatch = std::function<void(std::uint32_t address, unsigned size, std::uint32_t value)>;
    void watch_writes(std::uint32_t first, std::uint32_t last, MemoryWatch watch);
    // Before each instruction, or each translated block, at its address.
    using CodeHook = std::function<void(std::uint32_t address)>;
    void before_instruction(CodeHook hook);
    void before_block(CodeHook hook);
    // A register write to a peripheral, before the bus sees it.
    void before_peripheral_write(MemoryWatch hook);
    // Exception entry (after the frame is stacked) and return (before unstacking).
    using ExceptionHook = std::function<void(int exception)>;
    void on_exception_entry(ExceptionHook hook);
    void on_exception_return(ExceptionHook hook);
    // The firmware enters the idle hint, called from `caller`.
    void on_idle(CodeHook hook);
    // The run is about to end: the last chance to report what was seen.
    using StopHook = std::function<void(sim::StopReason)>;
    void on_stop(StopHook hook);
    // One observer of the core's time (a profile); attached before the
    // core runs, as code translated before it would not call it.
    void observe(CoreObserver& observer);
    // One display of the run's progress; without one the core shows none.
    void observe_progress(ProgressObserver& progress);

    // ---- Time and state ------------------------------------------------

    // Core cycles so far, exceptions included.
    std::uint64_t cycles() const;
    // Brings the board to the core's time: every event due by now runs.
    void sync_board();
    // The board time the core's count stands at, without running the
    // board's events up to it.
    sim::Time time_now() const;
    CoreMeasurements measurements() const;
    // Reports what must not happen into the board's findings.
    void find(std::string what);
    // "function+offset" of a code address, for findings.
    std::string describe(std::uint32_t address) const;
    sim::Board& board();
    const elf::Image& image() const;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;

    // The core's side of the calls into the image (image_calls.cpp): a
    // fresh start at `function` on the image's stack, returning to
    // `return_address`; a run from the PC until it reaches `until` or, with
    // `steps`, has run that many instructions; the exception due, if any,
    // entered.
    std::uint64_t call_code(std::uint32_t function, const std::vector<std::uint32_t>& arguments, std::size_t before,
                            int exception);
    void begin_call(std::uint32_t function, std::uint32_t return_address);
    void run_until(std::uint32_t until, std::size_t steps);
    bool take_exception();
};

}  // namespace emu
