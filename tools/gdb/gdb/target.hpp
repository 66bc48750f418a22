// What a debugger needs from a halted Cortex-M3, whatever runs it: the
// remote serial protocol is spoken against this, never against the
// emulator's insides, so that it can be tested on its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace gdb {

// In the order of the target description, which is also the order of the
// `g` packet and the register numbers of `p` and `P`.
enum class Register : std::uint8_t {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
    SP, LR, PC, XPSR,
    MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL,
};
inline constexpr std::size_t REGISTER_COUNT = 23;
inline constexpr std::array<std::string_view, REGISTER_COUNT> REGISTER_NAMES = {
    "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12",
    "sp", "lr", "pc", "xpsr",
    "msp", "psp", "primask", "basepri", "faultmask", "control",
};

enum class BreakKind : std::uint8_t { Software, Hardware };
enum class WatchKind : std::uint8_t { Write, Read, Access };

// Why the target stopped running.
struct Stop {
    enum class Reason : std::uint8_t {
        Trap,         // a step ended, a breakpoint or a stop the target chose (a show time, a cue)
        Interrupted,  // the client asked (Ctrl-C)
        Watchpoint,   // `address` was accessed as `watch` says; as on the core, the access is done
        Fault,        // the core locked up: it cannot go on
        Exited,       // the program ended with `exit_code`: nothing left to run
    };
    Reason reason = Reason::Trap;
    WatchKind watch = WatchKind::Write;
    std::uint32_t address = 0;
    int exit_code = 0;
};

// Asked now and then while the target runs: true stops it (Stop::Interrupted).
using InterruptCheck = std::function<bool()>;

// A run `monitor` asked for: where the target stopped, or, without running,
// why it will not make that run (one line for a person, no newline).
using MonitorRun = std::variant<Stop, std::string>;

class Target {
public:
    virtual ~Target() = default;

    // nullopt when the register cannot be read at this moment.
    virtual std::optional<std::uint32_t> read_register(Register r) = 0;
    virtual bool write_register(Register r, std::uint32_t value) = 0;

    // A debugger's look: a read never changes anything, not even a
    // peripheral's read-to-clear flag. Returns how many bytes from the
    // start could be read: a range that runs into nothing gives its part
    // before that.
    virtual std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> bytes) = 0;
    // As the core's own stores would: peripherals act on them.
    virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;

    // False when the target has no room for another, or cannot set one there.
    virtual bool insert_breakpoint(BreakKind kind, std::uint32_t address) = 0;
    virtual bool remove_breakpoint(BreakKind kind, std::uint32_t address) = 0;
    virtual bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) = 0;
    virtual bool remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) = 0;

    // Runs until a breakpoint, a watchpoint, the end, or `interrupted`.
    virtual Stop resume(const InterruptCheck& interrupted) = 0;
    // Runs one instruction, and an exception's entry if the core takes one there.
    virtual Stop step(const InterruptCheck& interrupted) = 0;

    // ---- What `monitor` offers ----
    // The board's time and the show clock, for a person to read.
    virtual std::string describe_time() = 0;
    // Runs on until the show clock reads `ms`; refused where the run would
    // end before that, so that the session goes on.
    virtual MonitorRun run_until_show_time(std::uint64_t ms, const InterruptCheck& interrupted) = 0;
    // Runs on until the show's cue `cue` begins; refused when no such cue
    // lies ahead before the run's end.
    virtual MonitorRun run_to_cue(std::uint32_t cue, const InterruptCheck& interrupted) = 0;
    // A peripheral's registers by name and field, read without side effects;
    // nullopt when there is no such peripheral.
    virtual std::optional<std::string> describe_peripheral(std::string_view name) = 0;
    // Back to reset, halted before the first instruction.
    virtual void reset() = 0;

    // The client leaves: killed, or detached to run on by itself.
    virtual void kill() = 0;
    virtual void detach() = 0;
};

}  // namespace gdb
