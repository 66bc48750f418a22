#include "emu/cpu_timing.hpp"

#include <capstone/capstone.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/stm32f103_wiring.hpp"

namespace emu {

namespace {

// An APB transfer takes two APB clocks, its setup and access phases (AMBA
// APB protocol), and the AHB-to-APB bridge one more AHB clock to hand it
// over and resynchronise; the load or store already pays one data cycle.
// An APB clock is as many core clocks as the bus's prescaler divides HCLK
// by (RCC_CFGR PPRE1, PPRE2). The figures are our estimate from the bus
// protocol; RM0008 gives none. A store is charged like a load: the core's
// write buffer, which can hide a store's wait, is not modelled.
constexpr unsigned apb_access_cycles(unsigned divider) { return 2 * divider - 1 + 1; }

// Table 18-1 (instruction timings), by row. N is the number of registers
// moved; P the refill, charged when the branch is seen taken.
constexpr unsigned LOAD_STORE_CYCLES = 2;        // LDR, STR and their byte, halfword and exclusive forms
constexpr unsigned PIPELINED_ACCESS_CYCLES = 1;  // note b: after a neighbouring load, see pipelines()
constexpr unsigned DOUBLE_CYCLES = 1 + 2;        // LDRD, STRD: 1 + N with N = 2
// TBB, TBH: the table gives 2 + P, but the branch waits on the table
// entry's load, whose address comes from the instruction's own registers:
// taken as a load (2) and the add of the offset (1) besides the branch
// (1), then P; the core adds the table read's wait states where the table
// is in flash. Our estimate, on the slow side of the table.
constexpr unsigned TABLE_BRANCH_CYCLES = 4;
// LDR PC: the load, then the branch on its data: 2 + 1, then P.
constexpr unsigned LOAD_PC_CYCLES = LOAD_STORE_CYCLES + 1;
// A load or store whose address register the instruction just before wrote
// waits a cycle for it: the address is formed in the decode stage, before
// that instruction's result is written ("Load/store timings": after any
// data-processing operation, which the ARMv7-M ARM's A4.4 takes to include
// the multiplies and divides; no forwarding path).
constexpr unsigned ADDRESS_INTERLOCK_CYCLES = 1;
constexpr unsigned MULTIPLY_ACCUMULATE_CYCLES = 2;  // MLA, MLS
// UMULL, SMULL take 3 to 5 cycles and UMLAL, SMLAL 4 to 7, ending early
// on small operands; without the operands, the longest.
constexpr unsigned LONG_MULTIPLY_CYCLES = 5;
constexpr unsigned LONG_MULTIPLY_ACCUMULATE_CYCLES = 7;
// SDIV, UDIV: 2 to 12 cycles, ending early by the operands' leading zeros
// and ones (note d); without the operands, the longest.
constexpr unsigned DIVIDE_CYCLES = 12;
// MRS, MSR, CPSID, CPSIE: 1 or 2; the longer.
constexpr unsigned SYSTEM_REGISTER_CYCLES = 2;
// ISB: 1 + B, B at least a pipeline refill. DMB and DSB: 1 + B with B at
// least 0, which is what they cost with the write buffer empty.
constexpr unsigned ISB_CYCLES = 1 + REFILL_CYCLES;

bool is_load_single(unsigned id) {
    switch (id) {
    case ARM_INS_LDR: case ARM_INS_LDRB: case ARM_INS_LDRH: case ARM_INS_LDRSB: case ARM_INS_LDRSH:
    case ARM_INS_LDRT: case ARM_INS_LDRBT: case ARM_INS_LDRHT: case ARM_INS_LDRSBT: case ARM_INS_LDRSHT:
    case ARM_INS_LDREX: case ARM_INS_LDREXB: case ARM_INS_LDREXH:
        return true;
    default:
        return false;
    }
}

bool is_store_single(unsigned id) {
    switch (id) {
    case ARM_INS_STR: case ARM_INS_STRB: case ARM_INS_STRH: case ARM_INS_STRT: case ARM_INS_STRBT:
    case ARM_INS_STRHT: case ARM_INS_STREX: case ARM_INS_STREXB: case ARM_INS_STREXH:
        return true;
    default:
        return false;
    }
}

// The registers a load or store moves, for LDM, STM, PUSH and POP: 1 + N.
unsigned registers_moved(const cs_arm& arm, bool has_base) {
    unsigned n = 0;
    for (std::uint8_t i = has_base ? 1 : 0; i < arm.op_count; ++i) {
        n += arm.operands[i].type == ARM_OP_REG ? 1U : 0U;
    }
    return n;
}

const cs_arm_op* memory_operand(const cs_arm& arm) {
    for (std::uint8_t i = 0; i < arm.op_count; ++i) {
        if (arm.operands[i].type == ARM_OP_MEM) {
            return &arm.operands[i];
        }
    }
    return nullptr;
}

// Load/store timings: a load or store after a load single pipelines its
// address phase with the load's data phase and costs one cycle less,
// unless it needs the loaded register for its address. Nothing pipelines
// after a store.
struct Pipeline {
    bool after_load = false;
    int loaded = ARM_REG_INVALID;
    // The registers the instruction before wrote, if it was no load: a long
    // multiply writes two.
    int written = ARM_REG_INVALID;
    int written_high = ARM_REG_INVALID;

    bool pipelines(const cs_arm_op& memory) const {
        return after_load && static_cast<int>(memory.mem.base) != loaded && static_cast<int>(memory.mem.index) != loaded;
    }
    unsigned interlock(const cs_arm_op& memory) const {
        const auto uses = [&memory](int r) {
            return r != ARM_REG_INVALID &&
                   (static_cast<int>(memory.mem.base) == r || static_cast<int>(memory.mem.index) == r);
        };
        return uses(written) || uses(written_high) ? ADDRESS_INTERLOCK_CYCLES : 0U;
    }
};

// The register a data-processing instruction writes: its first operand.
int written_register(const cs_arm& arm) {
    if (arm.op_count == 0 || arm.operands[0].type != ARM_OP_REG || (arm.operands[0].access & CS_AC_WRITE) == 0U) {
        return ARM_REG_INVALID;
    }
    return arm.operands[0].reg;
}

// Whether the branch that ends a block at `end` is always taken, or goes to
// `end`, where taken or not cannot be told from where the next block starts:
// charged as taken, which errs slow when it was not.
bool ends_taken(const cs_insn& insn, std::uint64_t end) {
    const cs_arm& arm = insn.detail->arm;
    const bool unconditional = arm.cc == ARM_CC_AL || arm.cc == ARM_CC_INVALID;
    switch (insn.id) {
    case ARM_INS_B: case ARM_INS_BL:
        return unconditional || (arm.op_count > 0 && arm.operands[0].type == ARM_OP_IMM &&
                                 static_cast<std::uint64_t>(static_cast<std::uint32_t>(arm.operands[0].imm)) == end);
    case ARM_INS_CBZ: case ARM_INS_CBNZ:
        return arm.op_count > 1 && static_cast<std::uint64_t>(static_cast<std::uint32_t>(arm.operands[1].imm)) == end;
    case ARM_INS_BX: case ARM_INS_BLX: case ARM_INS_TBB: case ARM_INS_TBH:
        return unconditional;
    default:  // a load, POP or data-processing instruction into PC
        for (std::uint8_t i = 0; i < arm.op_count; ++i) {
            const cs_arm_op& op = arm.operands[i];
            if (op.type == ARM_OP_REG && op.reg == ARM_REG_PC && (op.access & CS_AC_WRITE) != 0U) {
                return unconditional;
            }
        }
        return false;
    }
}

bool writes_sp(const cs_insn& insn) {
    const cs_arm& arm = insn.detail->arm;
    for (std::uint8_t i = 0; i < insn.detail->regs_write_count; ++i) {
        if (insn.detail->regs_write[i] == ARM_REG_SP) {
            return true;
        }
    }
    for (std::uint8_t i = 0; i < arm.op_count; ++i) {
        const cs_arm_op& op = arm.operands[i];
        if (op.type == ARM_OP_REG && op.reg == ARM_REG_SP && (op.access & CS_AC_WRITE) != 0U) {
            return true;
        }
        if (op.type == ARM_OP_MEM && op.mem.base == ARM_REG_SP && arm.writeback) {
            return true;
        }
    }
    return false;
}

// MRS Rd, BASEPRI or BASEPRI_MAX (SYSm 17, 18): encoding T1, F3EF 8dss.
bool reads_basepri(const cs_insn& insn) {
    if (insn.size != 4) {
        return false;
    }
    const unsigned first = insn.bytes[0] | (insn.bytes[1] << 8U);
    const unsigned second = insn.bytes[2] | (insn.bytes[3] << 8U);
    const unsigned sysm = second & 0xFFU;
    return first == 0xF3EFU && (second & 0xF000U) == 0x8000U && (sysm == 17 || sysm == 18);
}

}  // namespace

std::string CpuTiming::describe(unsigned flash_wait_states, bool prefetch) const {
    if (!tables()) {
        return fmt::format("flat CPI {:.2f}", flat_cpi);
    }
    return fmt::format("Cortex-M3 tables, flash {} WS {}", flash_wait_states,
                       prefetch ? "with prefetch" : "with prefetch off, charged as if on");
}

std::uint32_t BlockCost::cycles_with(unsigned wait_states, bool after_taken_branch) const {
    const std::uint32_t fetched = (bytes * (1 + wait_states) + FLASH_LINE_BYTES - 1) / FLASH_LINE_BYTES;
    return std::max<std::uint32_t>(cycles, fetched) + (after_taken_branch ? refill + wait_states : 0U);
}

BlockDecoder::BlockDecoder() {
    csh handle = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle) != CS_ERR_OK) {
        throw std::runtime_error("capstone: cannot open a Thumb-2 decoder");
    }
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    handle_ = handle;
}

BlockDecoder::~BlockDecoder() {
    csh handle = handle_;
    cs_close(&handle);
}

BlockCost BlockDecoder::decode(std::uint32_t address, const std::uint8_t* code, std::size_t size,
                               std::vector<std::uint32_t>* basepri_reads, std::vector<InstructionEnd>* ends) const {
    BlockCost cost;
    cost.bytes = static_cast<std::uint32_t>(size);
    cs_insn* insns = nullptr;
    const std::size_t count = cs_disasm(handle_, code, size, address, 0, &insns);
    Pipeline pipeline;
    std::size_t decoded_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const cs_insn& insn = insns[i];
        const cs_arm& arm = insn.detail->arm;
        const unsigned id = insn.id;
        const cs_arm_op* memory = memory_operand(arm);
        unsigned cycles = 1;  // data processing, MUL, branches before their refill, everything else
        Pipeline next;
        const unsigned interlock = memory != nullptr ? pipeline.interlock(*memory) : 0U;
        if (is_load_single(id) && memory != nullptr) {
            cycles = pipeline.pipelines(*memory) ? PIPELINED_ACCESS_CYCLES : LOAD_STORE_CYCLES;
            if (arm.operands[0].reg == ARM_REG_PC) {
                cycles = LOAD_PC_CYCLES;
            }
            next.after_load = true;
            next.loaded = arm.operands[0].reg;
        } else if (is_store_single(id) && memory != nullptr) {
            cycles = pipeline.pipelines(*memory) ? PIPELINED_ACCESS_CYCLES : LOAD_STORE_CYCLES;
        } else {
            switch (id) {
            case ARM_INS_LDRD: case ARM_INS_STRD: case ARM_INS_LDREXD: case ARM_INS_STREXD:
                cycles = DOUBLE_CYCLES;
                break;
            case ARM_INS_LDM: case ARM_INS_LDMDB: case ARM_INS_STM: case ARM_INS_STMDB:
                cycles = 1 + registers_moved(arm, true);
                break;
            case ARM_INS_PUSH: case ARM_INS_POP:
                cycles = 1 + registers_moved(arm, false);
                break;
            case ARM_INS_TBB: case ARM_INS_TBH:
                cycles = TABLE_BRANCH_CYCLES;
                break;
            case ARM_INS_MLA: case ARM_INS_MLS:
                cycles = MULTIPLY_ACCUMULATE_CYCLES;
                next.written = written_register(arm);
                break;
            case ARM_INS_UMULL: case ARM_INS_SMULL: case ARM_INS_UMLAL: case ARM_INS_SMLAL:
                cycles = id == ARM_INS_UMULL || id == ARM_INS_SMULL ? LONG_MULTIPLY_CYCLES
                                                                    : LONG_MULTIPLY_ACCUMULATE_CYCLES;
                next.written = written_register(arm);
                next.written_high = arm.op_count > 1 ? static_cast<int>(arm.operands[1].reg) : ARM_REG_INVALID;
                break;
            case ARM_INS_SDIV: case ARM_INS_UDIV:
                cycles = DIVIDE_CYCLES;
                next.written = written_register(arm);
                break;
            case ARM_INS_MRS: case ARM_INS_MSR: case ARM_INS_CPS: cycles = SYSTEM_REGISTER_CYCLES; break;
            case ARM_INS_ISB: cycles = ISB_CYCLES; break;
            // IT: 1, or 0 when folded onto the 16-bit instruction before it
            // (note e); folding is not guaranteed, so 1.
            default: next.written = written_register(arm); break;
            }
        }
        cycles += interlock;
        if (i + 1 == count) {
            cost.ends_taken = ends_taken(insn, address + size);
        }
        if (i == 0 && insn.size == 4 && (insn.address & 2U) != 0U) {
            cost.refill = REFILL_CYCLES_STRADDLING;
        }
        cost.writes_sp = cost.writes_sp || writes_sp(insn);
        if (basepri_reads != nullptr && reads_basepri(insn)) {
            basepri_reads->push_back(static_cast<std::uint32_t>(insn.address));
        }
        cost.cycles = static_cast<std::uint16_t>(cost.cycles + cycles);
        ++cost.instructions;
        decoded_bytes += insn.size;
        if (ends != nullptr) {
            ends->push_back({static_cast<std::uint32_t>(insn.address) + insn.size, cost.cycles});
        }
        pipeline = next;
    }
    cs_free(insns, count);
    // What the decoder does not know (the core would fault on it): a cycle
    // a halfword, so that nothing runs for free.
    const std::size_t rest = (size - std::min(size, decoded_bytes)) / 2;
    cost.instructions = static_cast<std::uint16_t>(cost.instructions + rest);
    cost.cycles = static_cast<std::uint16_t>(cost.cycles + rest);
    return cost;
}

std::uint32_t BlockDecoder::accessing_instruction(std::uint32_t address, const std::uint8_t* code, std::size_t size,
                                                  std::uint32_t accessed,
                                                  const std::function<std::uint32_t(unsigned)>& value_of) const {
    // Capstone's register numbers to r0..r15.
    const auto value = [&value_of](unsigned r) {
        if (r >= ARM_REG_R0 && r <= ARM_REG_R12) {
            return value_of(r - ARM_REG_R0);
        }
        return value_of(r == ARM_REG_SP ? 13U : r == ARM_REG_LR ? 14U : 15U);
    };
    cs_insn* insns = nullptr;
    const std::size_t count = cs_disasm(handle_, code, size, address, 0, &insns);
    std::uint32_t found = NONE;
    for (std::size_t i = 0; i < count && found == NONE; ++i) {
        const cs_insn& insn = insns[i];
        const cs_arm& arm = insn.detail->arm;
        const auto at = static_cast<std::uint32_t>(insn.address);
        std::uint32_t first = 0, length = 0;
        if (const cs_arm_op* memory = memory_operand(arm)) {
            // PC reads as the instruction's address + 4, word-aligned for a load.
            const std::uint32_t base = memory->mem.base == ARM_REG_PC ? (at + 4U) & ~3U : value(memory->mem.base);
            const std::uint32_t index = memory->mem.index == ARM_REG_INVALID
                                            ? 0U
                                            : value(memory->mem.index) << static_cast<unsigned>(memory->mem.lshift);
            first = base + static_cast<std::uint32_t>(memory->mem.disp) + (memory->mem.scale < 0 ? 0U - index : index);
            length = 8;
        } else if (insn.id == ARM_INS_LDM || insn.id == ARM_INS_STM || insn.id == ARM_INS_LDMDB ||
                   insn.id == ARM_INS_STMDB || insn.id == ARM_INS_PUSH || insn.id == ARM_INS_POP) {
            const bool has_base = insn.id != ARM_INS_PUSH && insn.id != ARM_INS_POP;
            const std::uint32_t base = value(has_base ? arm.operands[0].reg : ARM_REG_SP);
            length = 4 * registers_moved(arm, has_base);
            const bool descending = insn.id == ARM_INS_LDMDB || insn.id == ARM_INS_STMDB || insn.id == ARM_INS_PUSH;
            first = descending ? base - length : base;
        } else {
            continue;
        }
        if (accessed - first < length) {
            found = at;
        }
    }
    cs_free(insns, count);
    return found;
}

// Only the APB bridges' share of the peripheral window (the board's bus
// windows) waits; the AHB (DMA, RCC, the flash interface, CRC) is as fast
// as SRAM, and so is the core's private bus (NVIC, SysTick, DWT).
unsigned peripheral_access_cycles(std::uint32_t address, unsigned apb1_divider, unsigned apb2_divider) {
    const std::optional<sim::chip::BusKind> bus = sim::wiring::bus_at(address);
    if (bus == sim::chip::BusKind::APB1) {
        return apb_access_cycles(apb1_divider);
    }
    if (bus == sim::chip::BusKind::APB2) {
        return apb_access_cycles(apb2_divider);
    }
    return 0;
}

}  // namespace emu
