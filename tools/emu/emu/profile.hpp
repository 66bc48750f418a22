// Where the core's cycles go: each instruction's cycles under the core's
// timing and its count, by the calling context it ran in (calls and returns
// followed from BL and BLX and the addresses they return to, each exception
// handler the root of a context of its own). Written out as a callgrind
// profile (per function and source line, with the call graph), as folded
// stacks for flame graphs, and as an lcov tracefile of the lines and
// functions that ran.
//
// Every cycle the core counts lands on one instruction, so the profile's
// total is the run's busy cycles:
// - a block's cycles are split over its instructions by their rows of the
//   timing tables at zero wait states; the rest of the block's charge (the
//   refill of the branch into it and the flash's wait states) goes to its
//   first instruction, and with a flat figure per instruction each gets
//   its share;
// - what an instruction adds while it runs (a bus's cycles, a data read's
//   wait states) goes to it;
// - an exception's entry or tail-chain goes to its handler's first
//   instruction, its return to the handler's last.
// A jump into another function that is no call (a tail call) is counted as
// a call from the function that jumped, at the jump.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "emu/core_observer.hpp"
#include "emu/cortex_m3.hpp"
#include "emu/source_lines.hpp"

namespace emu {

class Profile : public CoreObserver {
public:
    // Attaches to the core, which must not have run yet.
    Profile(CortexM3& core, const std::string& image_path, CpuTiming timing);
    ~Profile() override;

    struct Cost {
        std::uint64_t cycles_milli = 0;
        std::uint64_t instructions = 0;
        void add(const Cost& c) {
            cycles_milli += c.cycles_milli;
            instructions += c.instructions;
        }
    };

    // Self costs by function name (an address without a symbol is named by
    // the entry its code was called at, "0x08008000").
    std::map<std::string, Cost> by_function() const;
    Cost total() const { return total_; }

    std::string callgrind(const std::string& command) const;
    std::string folded() const;
    std::string lcov(const std::string& test_name) const;

    // ---- CoreObserver ---------------------------------------------------
    bool wants_instructions() const override { return true; }
    void block(std::uint32_t address, std::uint32_t size, std::uint64_t before, std::uint64_t after) override;
    void instruction(std::uint32_t address, std::uint64_t now) override;
    void exception_entry(int exception, std::uint32_t handler, bool tail_chain, std::uint64_t before,
                         std::uint64_t after) override;
    void exception_exit(int exception, std::uint64_t before, std::uint64_t after) override;
    void finish(std::uint64_t now) override;

private:
    static constexpr std::uint32_t NONE = 0xFFFFFFFF;

    struct Function {
        std::string name;
        std::uint32_t entry;
    };
    // A calling context: one function called from a call site in its parent's.
    struct Node {
        std::uint32_t parent;
        std::uint32_t function;
        std::uint32_t call_site;
        std::uint64_t calls = 0;
        Cost self;
    };
    struct Frame {
        std::uint32_t node;
        std::uint32_t return_address;  // where the caller goes on
    };
    // The main flow, or one exception's handler, with its calls.
    struct Context {
        std::vector<Frame> frames;
        bool call_pending = false;  // its last block ended in a call
        std::uint32_t call_site = 0, return_address = 0;
    };
    struct Block {
        std::vector<std::uint32_t> addresses;
        std::vector<std::uint32_t> weights;  // cycles by the tables at zero wait states
        std::uint64_t weight_sum = 0;
        std::uint32_t function = NONE;  // by the symbol it lies in
        bool ends_in_call = false;
        std::uint32_t call_site = 0;
        std::uint32_t end = 0;
    };
    struct Spent {
        Cost cost;
        std::uint32_t function = NONE;
    };

    const Block& block_at(std::uint32_t address, std::uint32_t size);
    std::uint32_t function_at(std::uint32_t address);
    std::uint32_t function_entered_at(std::uint32_t address);
    std::uint32_t node(std::uint32_t parent, std::uint32_t function, std::uint32_t call_site);
    void enter_block(Context& context, const Block& block, std::uint32_t address);
    static void finish_block(Context& context, const Block& block);
    void spend(std::uint32_t address, std::uint32_t node, std::uint64_t cycles_milli, std::uint64_t instructions);
    void flush(std::uint64_t now);
    std::vector<Cost> inclusive() const;

    CortexM3& core_;
    CpuTiming timing_;
    std::unique_ptr<BlockDecoder> decoder_;
    SourceLines lines_;
    std::vector<Function> functions_;
    std::unordered_map<std::uint32_t, std::uint32_t> function_by_entry_;
    std::vector<Node> nodes_;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t> children_;  // (parent, call site, function)
    std::vector<Context> contexts_;
    std::unordered_map<std::uint64_t, Block> blocks_;
    // By instruction address: flash by its halfword, the rest (code in RAM) by address.
    std::vector<Spent> spent_in_flash_;
    std::map<std::uint32_t, Spent> spent_elsewhere_;
    Spent& spent_at(std::uint32_t address);
    template <typename Visit>
    void each_spent(Visit visit) const;
    std::uint32_t current_address_ = 0, current_node_ = NONE;
    std::uint64_t last_ = 0;
    Cost total_;
};

}  // namespace emu
