// What the emulated core's instructions cost, in core cycles: the
// Cortex-M3's own instruction timings (ARM DDI 0337, "Cortex-M3 Technical
// Reference Manual", table 18-1 "Cortex-M3 instruction timings" in r1p1, the
// same as table 3-1 in r2p0, and its "Load/store timings" notes) on the
// STM32F103's memory system (RM0008: 3.3.3 "Embedded flash memory" for the
// wait states and the prefetch buffer, 3.1 "System architecture" for the
// buses). Each figure below names its row.
//
// Code runs in blocks (straight runs that end at a branch); each block is
// decoded once and its cost cached, so that counting time costs one lookup
// a block. What only run time can tell is settled where the core sees it:
// - A taken branch: the next block does not start where the last one ended,
//   or the last one ended in a branch taken whatever its target, so the
//   core adds the pipeline refill and the flash's wait states then.
// - A peripheral access: the core adds the bus's cycles when it happens,
//   by the APB prescalers RCC_CFGR holds then.
// - A data read from flash (literal, table, through a register, each word of
//   a load multiple): the core adds the flash's wait states when it happens.
// Approximated on the slow side, each noted where it is made: the divide's
// and the long multiplies' early termination, an IT folded into the
// instruction before it, a store's early completion into the write buffer,
// the branch speculation that can save a refill cycle, a conditional branch
// to the next instruction (charged as taken), TBB and TBH, the 64-bit flash
// line that can serve two words of one load multiple, and the bridges' and
// the bit-band's cycles (our estimates from the bus protocols).
// An unaligned load or store of a halfword or a word (to SRAM or a
// peripheral, or a load from flash) is charged a cycle for each aligned
// transfer it is split into after the first, when it happens; to a
// peripheral, each transfer also pays its bridge's cycles.
// The prefetch buffer is taken as on, as reset leaves it and the firmware
// keeps it: code run with it off is charged as if it were on, and the
// report says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

// How the core counts its cycles: by default the tables below; a flat figure
// per instruction (`--cpi`) as a cross-check of what the show's timing
// needs.
struct CpuTiming {
    double flat_cpi = 0;  // 0: the Cortex-M3's tables

    bool tables() const { return flat_cpi == 0; }
    // One line for the report, e.g. "Cortex-M3 tables, flash 2 WS with
    // prefetch", with the flash interface's setting at the end of the run.
    std::string describe(unsigned flash_wait_states, bool prefetch) const;
};

// P, the pipeline refill after a taken branch (table 18-1, note on P: 1 to 3
// cycles by the target's alignment and width and by whether the core
// speculated the branch early). Taken as 2, and 3 for a 32-bit target that
// straddles two words and needs two fetches; the 1-cycle case of an early
// speculated branch is not modelled.
inline constexpr unsigned REFILL_CYCLES = 2;
inline constexpr unsigned REFILL_CYCLES_STRADDLING = 3;

// The flash reads 64 bits per access (RM0008 3.3.3, "Read interface"):
// behind the prefetch buffer, sequential code arrives 8 bytes per 1 + wait
// states cycles, which hides the wait states for 16-bit code but not for a
// run of 32-bit instructions.
inline constexpr unsigned FLASH_LINE_BYTES = 8;

// What one block costs, decoded from its bytes.
struct BlockCost {
    std::uint32_t bytes = 0;
    std::uint16_t instructions = 0;
    // At zero wait states, the branch at its end counted as not taken.
    std::uint16_t cycles = 0;
    // P for a branch into this block.
    std::uint8_t refill = REFILL_CYCLES;
    // Some instruction writes SP: the stack's depth is worth a look after it.
    bool writes_sp = false;
    // It ends in a branch that is always taken, or that goes to the next
    // instruction: the block after it pays the refill even where it starts
    // at this block's end.
    bool ends_taken = false;

    // Its cycles when the code's memory has `wait_states` (0 for SRAM),
    // entered by a taken branch or not.
    std::uint32_t cycles_with(unsigned wait_states, bool after_taken_branch) const;
};

// Decodes Thumb-2 blocks of the Cortex-M3 (ARMv7-M) into their costs.
class BlockDecoder {
public:
    BlockDecoder();
    ~BlockDecoder();
    BlockDecoder(const BlockDecoder&) = delete;
    BlockDecoder& operator=(const BlockDecoder&) = delete;

    // Where an instruction of a block ends, and the block's cycles up to
    // there (at zero wait states, as BlockCost::cycles).
    struct InstructionEnd {
        std::uint32_t address;
        std::uint16_t cycles;
    };

    // With `basepri_reads`, also where the block reads BASEPRI with MRS:
    // the core must see those before they run (see CortexM3). With `ends`,
    // where each of its instructions ends.
    BlockCost decode(std::uint32_t address, const std::uint8_t* code, std::size_t size,
                     std::vector<std::uint32_t>* basepri_reads = nullptr,
                     std::vector<InstructionEnd>* ends = nullptr) const;

    // Which instruction of the code at `address` accessed data at
    // `accessed`: the first whose address operand, formed from the
    // registers as they stand now (`value_of` r0..r15 by number), reaches
    // it; NONE if no instruction's does.
    static constexpr std::uint32_t NONE = 0xFFFFFFFF;
    std::uint32_t accessing_instruction(std::uint32_t address, const std::uint8_t* code, std::size_t size,
                                        std::uint32_t accessed,
                                        const std::function<std::uint32_t(unsigned)>& value_of) const;

private:
    std::size_t handle_ = 0;  // capstone's csh
};

// Extra core cycles of one access to a peripheral register at `address`,
// over what the load or store costs at zero wait states, with APB1 and APB2
// running at HCLK divided by `apb1_divider` and `apb2_divider` (RCC_CFGR's
// PPRE1 and PPRE2: 1, 2, 4, 8 or 16).
unsigned peripheral_access_cycles(std::uint32_t address, unsigned apb1_divider, unsigned apb2_divider);

}  // namespace emu
