// What an instrument that follows the core's time sees: each block as it is
// charged, each instruction before it runs (if it asks), each exception's
// entry and exit with what they cost. Cycles are the core's running count in
// thousandths of a cycle (a flat figure per instruction can be fractional),
// so that an observer can tell which part of the count each event added:
// what the count grew by between two events, and was not added by the
// later one, belongs to the instruction that ran in between (a bus's wait,
// a data read's flash wait states).
#pragma once

#include <cstdint>

namespace emu {

class CoreObserver {
public:
    virtual ~CoreObserver() = default;

    // Whether instruction() is to be called: a hook on every instruction
    // costs time that block-level observers need not pay.
    virtual bool wants_instructions() const { return false; }
    // The block at [address, address + size) is about to run, charged
    // from `before` to `after`.
    virtual void block(std::uint32_t address, std::uint32_t size, std::uint64_t before, std::uint64_t after) = 0;
    // The instruction at `address` is about to run; `now` is the count.
    virtual void instruction(std::uint32_t /*address*/, std::uint64_t /*now*/) {}
    // The exception's handler at `handler` is about to run; entry (or the
    // tail-chain from the handler that just left) was charged from
    // `before` to `after`.
    virtual void exception_entry(int exception, std::uint32_t handler, bool tail_chain, std::uint64_t before,
                                 std::uint64_t after) = 0;
    // The handler of `exception` has returned, charged from `before` to
    // `after` (nothing where it tail-chains into the next).
    virtual void exception_exit(int exception, std::uint64_t before, std::uint64_t after) = 0;
    // The run ends with the count at `now`.
    virtual void finish(std::uint64_t now) = 0;
};

}  // namespace emu
