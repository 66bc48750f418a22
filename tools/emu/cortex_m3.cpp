// The core's execution and time: unicorn's hooks, each block's cost, the
// cuts where an interrupt becomes due, exception entry and return, the
// peripheral windows and bit-banding. What a debugger asked for is
// debug_state.*, the tests' calls into the image image_calls.cpp; progress
// goes to whoever observes it (emu/progress_observer.hpp).
#include "emu/cortex_m3.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "debug_state.hpp"
#include "emu/loadable.hpp"
#include "emu/progress_observer.hpp"
#include "emu/sram_mapping.hpp"
#include "platform/memory_map.hpp"
#include "platform/stm32f103.hpp"
#include "sim/chip_registers.hpp"
#include "sim/exception_timing.hpp"

namespace emu {

namespace {

using platform::memory_map::DWT_UNIT;
using platform::memory_map::FLASH;
using platform::memory_map::PERIPHERALS;
using platform::memory_map::SRAM;
using platform::memory_map::SYSTEM_CONTROL_SPACE;

constexpr std::uint32_t SCB_VTOR = platform::SCB.address + offsetof(platform::SCB_Type, VTOR);
// The bit-band alias regions of SRAM and of the peripherals (Cortex-M3 TRM 4.2).
constexpr std::uint32_t SRAM_BIT_BAND = 0x22000000;
constexpr std::uint32_t PERIPHERAL_BIT_BAND = 0x42000000;
constexpr std::uint32_t SCB_CCR = platform::SCB.address + offsetof(platform::SCB_Type, CCR);
// EXC_RETURN (ARMv7-M B1.5.8): back to handler mode, to thread mode on the
// main stack, to thread mode on the process stack.
constexpr std::uint32_t EXC_RETURN_HANDLER = 0xFFFFFFF1;
constexpr std::uint32_t EXC_RETURN_THREAD = 0xFFFFFFF9;
constexpr std::uint32_t EXC_RETURN_THREAD_PROCESS = 0xFFFFFFFD;
constexpr std::uint32_t CONTROL_SPSEL = 1U << 1;
// The F103 implements the top 4 bits of every priority, BASEPRI's included.
constexpr std::uint32_t BASEPRI_IMPLEMENTED = 0xF0;
constexpr std::uint32_t XPSR_FLAGS = 0xF8000000;  // N Z C V Q
constexpr std::uint32_t XPSR_THUMB = 1U << 24;
constexpr std::uint32_t XPSR_REALIGNED = 1U << 9;
constexpr std::uint32_t NEVER_EXECUTED = 0xFFFFFFFE;
constexpr std::uint32_t FLASH_ACR = sim::chip::FLASH::BASE + sim::chip::FLASH::ACR::OFFSET;
constexpr std::uint32_t FLASH_ACR_LATENCY = sim::chip::FLASH::ACR::LATENCY.mask;
constexpr std::uint32_t FLASH_ACR_PRFTBS = sim::chip::FLASH::ACR::PRFTBS.mask;
constexpr std::uint32_t RCC_CFGR = sim::chip::RCC::BASE + sim::chip::RCC::CFGR::OFFSET;
constexpr sim::chip::Field CFGR_PPRE1 = sim::chip::RCC::CFGR::PPRE1;
constexpr sim::chip::Field CFGR_PPRE2 = sim::chip::RCC::CFGR::PPRE2;

// An APB prescaler's divider: 0xx passes HCLK, 100..111 divide it by 2..16.
unsigned apb_divider(std::uint32_t cfgr, const sim::chip::Field& field) {
    const std::uint32_t ppre = field.get(cfgr);
    return (ppre & 4U) == 0U ? 1U : 2U << (ppre & 3U);
}

// Code at the boot alias at 0 is the flash's, as are its wait states.
bool in_flash(std::uint32_t address) { return address < FLASH.size || FLASH.contains(address); }

// SRAM holds no zeros at power-on: whatever the cells settle to. A fixed
// pseudo-random fill stands for it, so that a start-up that leaves static
// storage uncleared fails, and every run still fails the same way.
std::vector<std::uint8_t> power_on_ram(std::size_t size) {
    std::vector<std::uint8_t> ram(size);
    std::uint32_t state = 0x2F6B3A91U;
    for (std::size_t i = 0; i < size; i += 4) {
        state ^= state << 13;  // xorshift32
        state ^= state >> 17;
        state ^= state << 5;
        std::memcpy(ram.data() + i, &state, std::min<std::size_t>(4, size - i));
    }
    return ram;
}

enum class Pause : std::uint8_t {
    None, Interrupt, Idle, ExceptionReturn, Error, Breakpoint, Watchpoint, Halt, Stepped, Retranslate, Sleep, Yield,
    CodeInIo, Cut
};

// The hints, 16-bit encodings, and WFI's 32-bit one.
constexpr std::uint16_t WFI = 0xBF30;
constexpr std::uint16_t WFE = 0xBF20;
constexpr std::uint16_t YIELD = 0xBF10;
constexpr std::uint32_t WFI_WIDE = 0x8003F3AF;  // as two halfwords in memory order

// The eight words the core stacks on exception entry, in stack order.
constexpr int FRAME_REGISTERS[8] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                    UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

// Unicorn's numbers of the registers in CoreRegister's order.
constexpr int UNICORN_REGISTERS[CORE_REGISTER_COUNT] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR,
    UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

}  // namespace

struct CortexM3::Engine {
    const elf::Image& image;
    sim::Board& board;
    CpuTiming timing;
    std::uint64_t cpi_milli;  // with a flat figure
    uc_engine* uc = nullptr;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(FLASH.size, 0xFF);
    std::vector<std::uint8_t> sram = power_on_ram(SRAM.size);
    std::unique_ptr<SramMapping> sram_mapping;
    std::uint32_t code_in_io = 0;  // where the core went to fetch code from an I/O page of SRAM
    std::vector<uc_hook> hooks;

    std::uint32_t idle_hint = 0;
    std::uint32_t stack_bottom = 0, stack_top = 0;
    std::uint32_t lowest_sp = 0;

    // Time: instructions and exception overheads, in thousandths of a cycle.
    std::uint64_t instructions = 0;
    std::uint64_t cycles_milli = 0;
    std::uint64_t synced_cycles = 0;

    // Each block's cost, decoded once: flash by the block's halfword, the
    // rest (code a test or a debugger put in RAM) by address and size.
    BlockDecoder decoder;
    struct FlashBlock {
        bool known = false;
        BlockCost cost;
    };
    std::vector<FlashBlock> flash_blocks = std::vector<FlashBlock>(FLASH.size / 2);
    std::unordered_map<std::uint64_t, BlockCost> other_blocks;
    // Where the last block ended: a block that starts elsewhere was reached
    // by a taken branch. NEVER_EXECUTED after an exception's entry or
    // return, whose cycles hold the refill.
    std::uint32_t previous_end = NEVER_EXECUTED;
    // Whether that block ended in a branch taken whatever its target.
    bool previous_ends_taken = false, charged_ends_taken = false;
    bool stack_moved = true;
    // What is left of a block that was charged when it started and then
    // left part-way (a count of instructions, a breakpoint, a watchpoint):
    // when it goes on, it is not charged again. A debugger's halt then
    // leaves the board's time as it would have been without it.
    struct Range {
        std::uint32_t start = NEVER_EXECUTED;
        std::uint32_t end = NEVER_EXECUTED;
    };
    Range charged_block, prepaid;

    Pause pause = Pause::None;
    bool allow_idle_block = false;
    std::string error;

    // Instruments.
    struct Watch {
        CortexM3::MemoryWatch watch;
        std::uint32_t first, last;
        Engine* engine;
        bool hooked = false;  // unicorn's write hook serves it outside SRAM's I/O pages
    };
    std::vector<std::unique_ptr<Watch>> watches;
    std::vector<std::unique_ptr<CodeHook>> code_hooks;
    std::vector<MemoryWatch> peripheral_write_hooks;
    std::vector<ExceptionHook> entry_hooks, return_hooks;
    std::vector<CodeHook> idle_hooks;
    std::vector<StopHook> stop_hooks;
    CoreObserver* observer = nullptr;
    ProgressObserver* progress = nullptr;

    // Debugging. Breakpoints and watchpoint stops are checked before an
    // instruction is charged: a stop there leaves it unrun, and it is charged
    // once, when it runs.
    DebugState debug;
    // The block running now, and where a debugger's resume continues one the
    // core was stopped inside: unicorn starts a block there, but it is no
    // boundary of the code's own blocks, and interrupts are not taken at it,
    // so that a stop leaves the run exactly as it would have been.
    std::uint32_t block_start = NEVER_EXECUTED;
    bool block_continues = false;
    std::uint32_t continue_at = NEVER_EXECUTED;
    // Where the block hook stopped the core: at that block's start, not yet
    // run. Unicorn's PC there may still be the instruction before (a
    // conditional branch not taken into the block): resumed from it, that
    // instruction would run, and be charged, twice.
    std::uint32_t halted_at_block = NEVER_EXECUTED;

    Engine(const elf::Image& img, sim::Board& b, CpuTiming t)
        : image(img), board(b), timing(t), cpi_milli(static_cast<std::uint64_t>(t.flat_cpi * 1000.0 + 0.5)) {}

    ~Engine() {
        if (uc != nullptr) {
            uc_close(uc);
        }
    }

    std::uint64_t cycles() const { return cycles_milli / 1000; }

    std::uint32_t reg(int id) const {
        std::uint32_t value = 0;
        uc_reg_read(uc, id, &value);
        return value;
    }
    void set_reg(int id, std::uint32_t value) { uc_reg_write(uc, id, &value); }

    // The core's own accesses to its memory, as the stacking and the vector
    // fetch make them: straight into the bytes unicorn runs on, which also
    // spares unicorn's check for code written over on every word.
    void read_words(std::uint32_t address, std::uint32_t* words, std::size_t count) {
        if (const std::uint8_t* bytes = host_bytes(address, 4 * count)) {
            std::memcpy(words, bytes, 4 * count);
        } else {
            uc_mem_read(uc, address, words, 4 * count);
        }
    }
    void write_words(std::uint32_t address, const std::uint32_t* words, std::size_t count) {
        if (std::uint8_t* bytes = host_bytes(address, 4 * count); bytes != nullptr && SRAM.contains(address)) {
            std::memcpy(bytes, words, 4 * count);
        } else {
            uc_mem_write(uc, address, words, 4 * count);
        }
    }
    std::uint32_t word(std::uint32_t address) {
        std::uint32_t value = 0;
        read_words(address, &value, 1);
        return value;
    }

    std::uint32_t symbol(const std::string& name) const {
        const auto s = image.symbol(name);
        if (!s) {
            throw std::runtime_error("the image has no symbol " + name);
        }
        return s->address;
    }

    // The progress observer hears from the run each second of board time:
    // out of the way of the block hook, which checks for it on every block.
    sim::Time next_progress = sim::UNITS_PER_SECOND;

    [[gnu::cold, gnu::noinline]] void report_progress() {
        next_progress = board.now() + sim::UNITS_PER_SECOND;
        if (progress != nullptr) {
            progress->board_time(board.now());
        }
    }

    [[noreturn]] void stop(sim::StopReason reason, std::uint32_t pc) {
        if (progress != nullptr) {
            progress->run_ends();
        }
        for (const StopHook& hook : stop_hooks) {
            hook(reason);
        }
        if (observer != nullptr) {
            observer->finish(cycles_milli);
        }
        board.stop(reason, image.symbol_at(pc) ? image.symbol_at(pc)->name : fmt::format("0x{:08x}", pc));
    }

    void find(std::string what) { board.findings.report(board.now(), std::move(what)); }

    void sync() {
        const std::uint64_t now_cycles = cycles();
        const sim::Time target = board.now() + (now_cycles - synced_cycles) * board.rcc.core_cycle();
        synced_cycles = now_cycles;
        if (!board.control.advance_to(target)) {
            stop(sim::StopReason::Horizon, reg(UC_ARM_REG_PC));
        }
        if (board.now() >= next_progress) {
            report_progress();
        }
    }

    // Exception entry and return take the core's cycles, not instructions.
    void charge(std::uint64_t cycles_to_add) { cycles_milli += cycles_to_add * 1000; }

    // ---- Time of the code --------------------------------------------------

    // FLASH_ACR, read again whenever it may have changed: each run, and
    // after each write to it.
    std::uint32_t flash_acr = 0;
    void read_flash_acr() { board.bus.peek(FLASH_ACR, 4, flash_acr); }
    // The APB prescalers, likewise from RCC_CFGR.
    unsigned apb1_divider = 1, apb2_divider = 1;
    void read_apb_dividers() {
        std::uint32_t cfgr = 0;
        board.bus.peek(RCC_CFGR, 4, cfgr);
        apb1_divider = apb_divider(cfgr, CFGR_PPRE1);
        apb2_divider = apb_divider(cfgr, CFGR_PPRE2);
    }

    unsigned wait_states(std::uint32_t code_address) const {
        return in_flash(code_address) ? flash_acr & FLASH_ACR_LATENCY : 0U;
    }

    const BlockCost& cost_of(std::uint32_t address, std::uint32_t size) {
        if (in_flash(address)) {
            FlashBlock& block = flash_blocks[(address < FLASH.size ? address : address - FLASH.base) / 2];
            if (!block.known || block.cost.bytes != size) {
                block.cost = decode(address, size);
                block.known = true;
            }
            return block.cost;
        }
        const std::uint64_t key = (static_cast<std::uint64_t>(size) << 32) | address;
        auto it = other_blocks.find(key);
        if (it == other_blocks.end()) {
            it = other_blocks.emplace(key, decode(address, size)).first;
        }
        return it->second;
    }

    BlockCost decode(std::uint32_t address, std::uint32_t size) {
        const std::uint8_t* code = host_bytes(address, size);
        if (code == nullptr) {
            BlockCost unknown;
            unknown.bytes = size;
            unknown.instructions = unknown.cycles = static_cast<std::uint16_t>(size / 2);
            return unknown;
        }
        std::vector<std::uint32_t> basepri_reads;
        BlockCost cost = decoder.decode(address, code, size, &basepri_reads);
        for (const std::uint32_t at : basepri_reads) {
            if (basepri_hooks.insert(at).second) {
                add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(on_basepri_read), this, at, at, "BASEPRI read");
                retranslate = {address, address + size};
            }
        }
        return cost;
    }

    // Unicorn keeps all 8 bits an MSR writes to BASEPRI; the chip keeps the
    // implemented ones. The priority logic masks them itself (sim::Nvic), so
    // only an MRS can tell: each gets a hook that drops the bits first. A
    // hook takes effect in code translated after it, so the block that
    // showed the MRS is translated again before it runs.
    std::set<std::uint32_t> basepri_hooks;
    Range retranslate;

    static void on_basepri_read(uc_engine*, std::uint64_t, std::uint32_t, void* self) {
        static_cast<Engine*>(self)->mask_basepri();
    }

    void mask_basepri() {
        const std::uint32_t basepri = reg(UC_ARM_REG_BASEPRI);
        if ((basepri & ~BASEPRI_IMPLEMENTED) != 0U) {
            set_reg(UC_ARM_REG_BASEPRI, basepri & BASEPRI_IMPLEMENTED);
        }
    }

    // Code may have changed under the decoded costs.
    void forget_blocks(std::uint32_t written) {
        if (in_flash(written)) {
            std::fill(flash_blocks.begin(), flash_blocks.end(), FlashBlock{});
            if (alias_used) {
                uc_ctl_remove_cache(uc, 0, FLASH.size);
            }
        }
        other_blocks.clear();
        block_ends.clear();
    }

    // The block at `address` runs; false if it must first be translated
    // again, uncharged.
    bool charge_block(std::uint32_t address, std::uint32_t size) {
        const std::uint32_t end = address + size;
        if (address == prepaid.start && end == prepaid.end) {
            prepaid = {};
            previous_end = end;
            previous_ends_taken = charged_ends_taken;
            return true;
        }
        const bool looked_up = address == block_looked_up.address && size == block_looked_up.cost->bytes;
        const BlockCost& cost = looked_up ? *block_looked_up.cost : cost_of(address, size);
        if (retranslate.start != NEVER_EXECUTED) {
            return false;
        }
        charge_run(address, cost, looked_up ? block_looked_up.milli : run_milli(address, cost));
        return true;
    }

    // The block hook looks a block's cost up to see whether an event falls
    // inside it, and then charges that same cost.
    struct LookedUp {
        std::uint32_t address = NEVER_EXECUTED;
        const BlockCost* cost = nullptr;
        std::uint64_t milli = 0;
    };
    LookedUp block_looked_up;

    // What the code at `address` with `cost` takes, in thousandths of a cycle.
    std::uint64_t run_milli(std::uint32_t address, const BlockCost& cost) const {
        if (!timing.tables()) {
            return cost.instructions * cpi_milli;
        }
        const bool after_taken_branch =
            previous_end != NEVER_EXECUTED && (address != previous_end || previous_ends_taken);
        return 1000ULL * cost.cycles_with(wait_states(address), after_taken_branch);
    }

    void charge_run(std::uint32_t address, const BlockCost& cost, std::uint64_t milli) {
        const std::uint32_t end = address + cost.bytes;
        instructions += cost.instructions;
        const std::uint64_t before = cycles_milli;
        cycles_milli += milli;
        if (observer != nullptr) {
            observer->block(address, cost.bytes, before, cycles_milli);
        }
        charged_block = {address, end};
        charged_ends_taken = previous_ends_taken = cost.ends_taken;
        previous_end = end;
        stack_moved = cost.writes_sp;
    }

    // ---- Interrupts inside a block -----------------------------------------

    // The core takes an interrupt at the instruction during which it became
    // due; unicorn runs whole blocks. Where the board's next event falls
    // inside the block about to run, the events up to the block's end run
    // first, one at a time. If none makes an exception due, the block runs
    // whole, as any other. If one does, the block is cut after the
    // instruction during which it did: unicorn runs it again only to there
    // (its `until`, which takes effect in code translated with it), and the
    // exception is entered at that instruction's end.
    std::uint32_t cut_at = NEVER_EXECUTED;
    Range cut_block;
    bool counting = false;  // a run by unicorn's instruction count, which cuts blocks itself
    // Where each instruction of a block ends, decoded at its first cut: the
    // same few blocks are cut again and again.
    using Ends = std::vector<BlockDecoder::InstructionEnd>;
    std::unordered_map<std::uint64_t, Ends> block_ends;

    const Ends& ends_of(std::uint32_t address, const std::uint8_t* code, std::uint32_t size) {
        const auto [it, added] = block_ends.try_emplace((static_cast<std::uint64_t>(size) << 32) | address);
        if (added) {
            decoder.decode(address, code, size, nullptr, &it->second);
        }
        return it->second;
    }

    // A cut stops the core before the block and starts it again for the
    // block's first part: two starts of unicorn where an interrupt between
    // blocks takes none (goes_on_in_hook). A block in flash is cut through the flash's boot
    // alias at 0 instead: the block hook sends the core to the block's
    // copy there, without stopping it, and the alias's instruction hook
    // stops it at the cut point. The block's own translation stays as it
    // is, and the image's code at its own addresses has no hook to pass.
    // Only while nothing else hooks blocks or instructions (a debugger, a
    // profile, a test's hook hears them at their own addresses), while
    // the image itself never runs code at the alias, and only for a first
    // part that does not read the PC as a value (it would read the
    // alias's).
    bool cut_by_alias = false;
    bool alias_run = false;    // the core runs a block's first part at the alias
    bool alias_used = false;   // translations at the alias exist
    bool alias_taken = false;  // by the image itself: no cuts there
    bool instructions_hooked = false;
    uc_hook alias_hook = 0;

    static std::uint32_t alias_of(std::uint32_t address) { return address - FLASH.base; }

    bool can_cut_by_alias(std::uint32_t address, const Ends& ends, std::size_t count) {
        if (instructions_hooked || alias_taken || !FLASH.contains(address)) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t first = i == 0 ? address : ends[i - 1].address;
            if (reads_pc(code_halfword(first), code_halfword(first + 2))) {
                return false;
            }
        }
        return true;
    }

    // Whether the instruction uses the PC's value other than as the base
    // of a load (which reads the same bytes at the alias). Wider than the
    // instructions that do: any that might, is taken as reading it.
    static bool reads_pc(std::uint16_t first, std::uint16_t second) {
        if ((first >> 11) < 0x1DU) {
            const bool adr = (first & 0xF800U) == 0xA000U;
            const bool high_registers = (first & 0xFC00U) == 0x4400U &&
                                        (((first >> 3) & 0xFU) == 0xFU || (first & 0x87U) == 0x87U);
            return adr || high_registers;
        }
        const bool data_processing = (first & 0xF800U) == 0xF000U && (second & 0x8000U) == 0U;
        const bool shifted_register = (first & 0xFE00U) == 0xEA00U;
        return ((data_processing || shifted_register) && (first & 0xFU) == 0xFU) ||
               (shifted_register && (second & 0xFU) == 0xFU);
    }

    std::uint32_t unaliased(std::uint32_t pc) const {
        return alias_run && pc < FLASH.size ? pc + FLASH.base : pc;
    }

    // From the block hook of the block at `address`: the core goes on at
    // its copy at the alias, charged already.
    void cut_at_alias(std::uint32_t address) {
        prepaid = {alias_of(cut_block.start), alias_of(cut_block.end)};
        continue_at = alias_of(address);
        alias_run = alias_used = true;
        set_reg(UC_ARM_REG_PC, alias_of(address) | 1U);
    }

    static void on_alias_instruction(uc_engine* uc, std::uint64_t address, std::uint32_t, void* self) {
        auto* e = static_cast<Engine*>(self);
        if (e->alias_run && address == alias_of(e->cut_at)) {
            uc_emu_stop(uc);  // before the instruction at the cut point, with the PC there
        }
    }

    // Back from a run at the alias: the state as if the first part had run
    // at the block's own address.
    void leave_alias() {
        alias_run = false;
        const std::uint32_t pc = reg(UC_ARM_REG_PC);
        if (pc < FLASH.size) {
            set_reg(UC_ARM_REG_PC, pc + FLASH.base);
        }
        if (previous_end < FLASH.size) {
            previous_end = cut_at != NEVER_EXECUTED ? cut_at : previous_end + FLASH.base;
        }
        if (block_start < FLASH.size) {
            block_start += FLASH.base;
        }
        if (prepaid.start < FLASH.size) {
            prepaid = {};
        }
    }

    // The image runs code at the alias: the cut runs' translations there
    // would stop it, and go.
    void give_up_alias() {
        alias_taken = true;
        uc_hook_del(uc, alias_hook);
        retranslate = {0, FLASH.size};
    }

    // True if it charged the block (all or its first part): an event falls
    // inside. Part of the block hook, which asks it on every block.
    [[gnu::always_inline]] bool cut_for_interrupt(std::uint32_t address, std::uint32_t size) {
        block_looked_up.address = NEVER_EXECUTED;
        const bool prepaid_block = address == prepaid.start && address + size == prepaid.end;
        if (counting || cut_at != NEVER_EXECUTED || block_continues || prepaid_block) {
            return false;
        }
        const std::uint8_t* code = host_bytes(address, size);
        const BlockCost& cost = cost_of(address, size);
        if (code == nullptr || retranslate.start != NEVER_EXECUTED) {
            return false;
        }
        const sim::Time start = board.now();
        const sim::Time cycle = board.rcc.core_cycle();
        const auto time_after_milli = [&](std::uint64_t milli) {
            return start + ((cycles_milli + milli) / 1000 - synced_cycles) * cycle;
        };
        const auto time_after = [&](const BlockCost& run) { return time_after_milli(run_milli(address, run)); };
        const std::uint64_t milli = run_milli(address, cost);
        block_looked_up = {address, &cost, milli};
        const sim::Time end = time_after_milli(milli);
        // The block hook's sync has just looked for the next event, and
        // nothing between has run the board or written to it.
        if (board.scheduler.seen_next_due() >= end || end >= board.control.horizon() || synced_cycles != cycles()) {
            return false;
        }
        sync_masks();
        sim::Time due_at = sim::NEVER;
        while (board.scheduler.run_next(end - 1)) {
            if (board.nvic.exception_to_take() != 0) {
                due_at = board.scheduler.now();
                break;
            }
        }
        BlockCost run = cost;
        const Ends* ends = nullptr;
        if (due_at != sim::NEVER) {
            ends = &ends_of(address, code, size);
            unsigned in_it_block = 0;  // unicorn never stops inside an IT block
            for (std::size_t i = 0; i + 1 < ends->size(); ++i) {
                const std::uint32_t first = i == 0 ? address : (*ends)[i - 1].address;
                const std::uint16_t halfword = code_halfword(first);
                if (in_it_block > 0) {
                    --in_it_block;
                } else if ((halfword & 0xFF00U) == 0xBF00U && (halfword & 0xFU) != 0U) {
                    in_it_block = 4U - static_cast<unsigned>(std::countr_zero(halfword & 0xFU));
                }
                BlockCost part = cost;
                part.bytes = (*ends)[i].address - address;
                part.cycles = (*ends)[i].cycles;
                part.instructions = static_cast<std::uint16_t>(i + 1);
                part.ends_taken = false;
                if (in_it_block == 0 && time_after(part) >= due_at) {
                    run = part;
                    break;
                }
            }
        }
        charge_run(address, run, run.bytes == size ? milli : run_milli(address, run));
        board.control.advance_to(start + (cycles() - synced_cycles) * cycle);
        synced_cycles = cycles();
        if (run.bytes != size) {
            cut_at = address + run.bytes;
            cut_block = {address, address + size};
            prepaid = {address, cut_at};
            cut_by_alias = can_cut_by_alias(address, *ends, run.instructions);
        }
        return true;
    }

    // The code translated from `address` on: the block that starts there.
    // Only its first halfword, so that the block at the cut, translated
    // once, stays.
    void drop_block_at(std::uint32_t address) { uc_ctl_remove_cache(uc, address, address + 2); }

    void forget_cut() {
        if (cut_at != NEVER_EXECUTED) {
            if (!cut_by_alias) {
                drop_block_at(cut_block.start);
            }
            cut_at = NEVER_EXECUTED;
            cut_by_alias = false;
        }
    }

    // Execution was left at `pc`, perhaps inside the block charged last.
    void left_at(std::uint32_t pc) {
        if (pc >= charged_block.start && pc < charged_block.end) {
            prepaid = {pc, charged_block.end};
        }
    }

    // An exception's entry, return or chaining fetches from flash: its
    // vector and the first instruction it goes to, each a flash read with
    // the wait states (the core's figures are for memory without them).
    void charge_exception(std::uint64_t core_cycles, unsigned flash_fetches) {
        charge(core_cycles);
        if (timing.tables()) {
            charge(std::uint64_t{flash_fetches} * wait_states(FLASH.base));
        }
        previous_end = NEVER_EXECUTED;
    }

    // ---- Exceptions --------------------------------------------------------

    std::uint32_t peek_core(std::uint32_t address) {
        std::uint32_t value = 0;
        board.bus.peek(address, 4, value);
        return value;
    }

    void enter(int exception, bool tail_chain) {
        const std::uint64_t before = cycles_milli;
        if (tail_chain) {
            charge_exception(sim::TAIL_CHAIN_CYCLES, 2);
        } else {
            charge_exception(sim::EXCEPTION_ENTRY_CYCLES, 2);
            // Thread mode may run on the process stack (CONTROL.SPSEL);
            // the frame goes onto the stack the code was on.
            const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
            const bool process = board.nvic.active_exception() == 0 && (control & CONTROL_SPSEL) != 0U;
            std::uint32_t sp = reg(process ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
            std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
            // The F103's core leaves STKALIGN at 0: 4-byte frames unless the firmware asks.
            if ((peek_core(SCB_CCR) & platform::SCB_CCR_STKALIGN) != 0U && (sp & 4U) != 0U) {
                sp -= 4;
                xpsr |= XPSR_REALIGNED;
            } else {
                xpsr &= ~XPSR_REALIGNED;
            }
            sp -= 32;
            std::uint32_t frame[8];
            for (int i = 0; i < 7; ++i) {
                frame[i] = reg(FRAME_REGISTERS[i]);
            }
            frame[7] = invalid_state ? xpsr & ~XPSR_THUMB : xpsr;
            write_words(sp, frame, 8);
            if (process) {
                // The handler runs on the main stack: entry clears SPSEL,
                // in thread mode still, where unicorn swaps the stacks.
                set_reg(UC_ARM_REG_PSP, sp);
                set_reg(UC_ARM_REG_CONTROL, control & ~CONTROL_SPSEL);
                set_reg(UC_ARM_REG_LR, EXC_RETURN_THREAD_PROCESS);
            } else {
                set_reg(UC_ARM_REG_MSP, sp);
                set_reg(UC_ARM_REG_LR, board.nvic.active_exception() == 0 ? EXC_RETURN_THREAD : EXC_RETURN_HANDLER);
                track_stack(sp);
            }
        }
        board.nvic.activate(exception);
        const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
        set_reg(UC_ARM_REG_XPSR, (xpsr & XPSR_FLAGS) | XPSR_THUMB | static_cast<std::uint32_t>(exception));
        // Makes unicorn see handler mode, or the handler's return is a plain branch.
        set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));
        const std::uint32_t handler = word(peek_core(SCB_VTOR) + 4U * static_cast<std::uint32_t>(exception));
        set_reg(UC_ARM_REG_PC, handler | 1U);
        if (observer != nullptr) {
            observer->exception_entry(exception, handler & ~1U, tail_chain, before, cycles_milli);
        }
        for (const ExceptionHook& hook : entry_hooks) {
            hook(exception);
        }
        if ((handler & 1U) == 0U) {
            invalid_vector(handler, fmt::format("the vector of exception {}", exception));
        }
    }

    // A vector without the Thumb bit clears EPSR.T; the core cannot run its
    // first instruction: an INVSTATE UsageFault (ARMv7-M B1.5.6, B1.4.2),
    // stacked with that address as the return address and T clear.
    bool invalid_state = false;
    void invalid_vector(std::uint32_t target, const std::string& what) {
        set_reg(UC_ARM_REG_PC, target | 1U);
        invalid_state = true;
        usage_fault(fmt::format("{} is 0x{:08x}, without the Thumb bit: an INVSTATE UsageFault", what, target));
        invalid_state = false;
    }

    // The masks live in the core: the board learns them before it decides
    // what to take, and hands back what an exception return changes.
    void sync_masks() {
        const bool primask = (reg(UC_ARM_REG_PRIMASK) & 1U) != 0U;
        const bool faultmask = (reg(UC_ARM_REG_FAULTMASK) & 1U) != 0U;
        const auto basepri = static_cast<std::uint8_t>(reg(UC_ARM_REG_BASEPRI));
        sim::Nvic& nvic = board.nvic;
        if (primask != nvic.primask() || faultmask != nvic.faultmask() || basepri != nvic.basepri()) {
            nvic.set_primask(primask);
            nvic.set_faultmask(faultmask);
            nvic.set_basepri(basepri);
        }
    }

    void take_pending(bool tail_chain) {
        sync_masks();
        const int exception = board.nvic.exception_to_take();
        if (exception != 0) {
            enter(exception, tail_chain);
        }
    }

    void exception_return() {
        const std::uint32_t pc = reg(UC_ARM_REG_PC);
        const std::uint32_t exc_return = (pc & 0xFFFFFFF0U) == 0xFFFFFFF0U ? (pc | 1U) : reg(UC_ARM_REG_LR);
        const int leaving = board.nvic.active_exception();
        for (const ExceptionHook& hook : return_hooks) {
            hook(leaving);
        }
        sync_masks();
        board.nvic.deactivate(leaving);
        set_reg(UC_ARM_REG_FAULTMASK, board.nvic.faultmask() ? 1U : 0U);
        const bool process = exc_return == EXC_RETURN_THREAD_PROCESS;
        const bool to_thread = exc_return == EXC_RETURN_THREAD || process;
        if (!to_thread && exc_return != EXC_RETURN_HANDLER) {
            find(fmt::format("exception {} returned with 0x{:08x}, no EXC_RETURN value", leaving, exc_return));
        } else if (to_thread != (board.nvic.active_exception() == 0)) {
            find(fmt::format("exception {} returned with 0x{:08x} to the wrong mode", leaving, exc_return));
        }
        sync();
        const std::uint64_t before = cycles_milli;
        if (board.nvic.exception_to_take() != 0) {
            if (observer != nullptr) {
                observer->exception_exit(leaving, before, before);
            }
            set_reg(UC_ARM_REG_LR, exc_return);
            take_pending(true);
            return;
        }
        charge_exception(sim::EXCEPTION_RETURN_CYCLES, 1);
        if (observer != nullptr) {
            observer->exception_exit(leaving, before, cycles_milli);
        }
        const int stack = process ? UC_ARM_REG_PSP : UC_ARM_REG_MSP;
        const std::uint32_t sp = reg(stack);
        std::uint32_t frame[8];
        read_words(sp, frame, 8);
        for (int i = 0; i < 7; ++i) {
            set_reg(FRAME_REGISTERS[i], frame[i]);
        }
        set_reg(UC_ARM_REG_XPSR, frame[7] & ~XPSR_REALIGNED);
        set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));
        if (to_thread) {
            // SPSEL follows EXC_RETURN; written in thread mode, where unicorn swaps the stacks.
            const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
            set_reg(UC_ARM_REG_CONTROL, process ? control | CONTROL_SPSEL : control & ~CONTROL_SPSEL);
        }
        set_reg(stack, sp + 32U + ((frame[7] & XPSR_REALIGNED) != 0U ? 4U : 0U));
        set_reg(UC_ARM_REG_PC, frame[6] | 1U);
    }

    // ---- The idle hint ---------------------------------------------------

    // The firmware waits on RAM that only a handler or a DMA write can change.
    void idle() {
        const std::uint32_t caller = reg(UC_ARM_REG_LR) & ~1U;
        for (const CodeHook& hook : idle_hooks) {
            hook(caller);
        }
        sync_masks();
        if (const std::optional<sim::StopReason> end = board.control.run_until_attention()) {
            stop(*end, caller);
        }
        // The board has moved on while the spin was skipped; the next sync
        // counts only instructions from here, as it always counts from now.
        take_pending(false);
    }

    // ---- Sleep -------------------------------------------------------------

    bool after_wfi(std::uint32_t pc) {
        if (code_halfword(pc - 2) == WFI) {
            return true;
        }
        const std::uint8_t* wide = host_bytes(pc - 4, 4);
        std::uint32_t word_before = 0;
        if (wide != nullptr) {
            std::memcpy(&word_before, wide, 4);
        }
        return word_before == WFI_WIDE;
    }

    // WFI and WFE: the core sleeps until an interrupt is pending, whatever
    // PRIMASK says (or, for WFE, an event, which only an interrupt or a DMA
    // write into memory can be here); the board skips to it as it does
    // in the idle hint. A spurious wake-up is one the firmware's loop
    // around the hint must take anyway.
    void sleep() {
        sync_masks();
        sync();
        if (!board.nvic.anything_pending()) {
            if (const std::optional<sim::StopReason> end = board.control.run_until_attention()) {
                stop(*end, reg(UC_ARM_REG_PC));
            }
        }
        take_pending(false);
    }

    // ---- The stack -------------------------------------------------------

    void track_stack(std::uint32_t sp) {
        if (sp >= lowest_sp) {
            return;
        }
        // The bounds are the main stack's; thread code on the process
        // stack is on a stack of its own making.
        if (board.nvic.active_exception() == 0 && (reg(UC_ARM_REG_CONTROL) & CONTROL_SPSEL) != 0U) {
            return;
        }
        lowest_sp = sp;
        if (sp < stack_bottom) {
            std::fprintf(stderr, "stack overflow into static storage: SP 0x%08x in %s\n", sp,
                         image.describe(reg(UC_ARM_REG_PC)).c_str());
            find(fmt::format("stack overflow into static storage: SP 0x{:08x} in {}", sp,
                             image.describe(reg(UC_ARM_REG_PC))));
            stop(sim::StopReason::Fault, reg(UC_ARM_REG_PC));
        }
    }

    // ---- Unicorn's callbacks ---------------------------------------------

    // A debugger stops between instructions; a run without one is charged
    // and checked a block at a time, without this hook's cost on every
    // instruction. Code translated before it was added would not call it.
    bool instruction_hook = false;
    void watch_instructions() {
        if (!instruction_hook) {
            add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, 1, 0, "debugger's instruction hook");
            instructions_hooked = true;
            // Only the code's own memory: unicorn 2.0.1's whole flush
            // touches every page of its gigabyte of translation buffer and
            // takes seconds.
            for (const auto& [base, size] : {std::pair{0U, FLASH.size}, std::pair{FLASH.base, FLASH.size},
                                             std::pair{SRAM.base, SRAM.size}}) {
                uc_ctl_remove_cache(uc, base, std::uint64_t{base} + size);
            }
            instruction_hook = true;
        }
    }

    static void on_code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self) {
        auto* e = static_cast<Engine*>(self);
        if (e->pause == Pause::Cut) {
            return;  // the block hook stopped the core before the block; nothing of it runs now
        }
        if (e->debug.active() && e->debug_stop(static_cast<std::uint32_t>(address), size)) {
            uc_emu_stop(uc);
        }
    }

    // Before the instruction at `address` runs: whether the debugger stops it.
    bool debug_stop(std::uint32_t address, std::uint32_t size) {
        switch (debug.before_instruction(address, size, [this](std::uint32_t at) { return code_halfword(at); })) {
        case DebugState::Stop::InItBlock: return false;
        case DebugState::Stop::None: pause = Pause::None; return false;
        case DebugState::Stop::Breakpoint: pause = Pause::Breakpoint; return true;
        case DebugState::Stop::Watchpoint: pause = Pause::Watchpoint; return true;
        case DebugState::Stop::Stepped: pause = Pause::Stepped; return true;
        }
        return false;
    }

    std::uint16_t code_halfword(std::uint32_t address) {
        const std::uint8_t* code = host_bytes(address, 2);
        return code == nullptr ? 0 : static_cast<std::uint16_t>(code[0] | (code[1] << 8));
    }

    // An exception's entry and return and the idle hint's skip set the PC
    // where the core goes on: from inside the hook that meets them, unicorn
    // goes on there in the same start, as it would after a stop and a new
    // start, which cost more than the rest of an interrupt together. Only
    // where nothing else hears the core stop: no debugger, no hook on
    // instructions, no count of them and no cut block under way.
    bool goes_on_in_hook() const {
        return !instructions_hooked && !debug.active() && !counting && cut_at == NEVER_EXECUTED && !alias_run;
    }
    // What a new start does first.
    void going_on() { allow_idle_block = (reg(UC_ARM_REG_PC) & ~1U) == idle_hint; }

    // Whether the core, halted at `pc`, stands inside one of the code's blocks.
    bool inside_block(std::uint32_t pc) const { return pc != block_start || block_continues; }

    static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self) {
        auto* e = static_cast<Engine*>(self);
        if (address < FLASH.size && !e->alias_run && !e->alias_taken) {
            e->give_up_alias();
            e->pause = Pause::Retranslate;
            e->halted_at_block = static_cast<std::uint32_t>(address);
            uc_emu_stop(uc);
            return;
        }
        e->sync();
        if (e->stack_moved) {
            e->track_stack(e->reg(UC_ARM_REG_SP));
        }
        e->block_continues = address == e->continue_at;
        e->block_start = static_cast<std::uint32_t>(address);
        e->continue_at = NEVER_EXECUTED;
        if (address == e->idle_hint) {
            if (!e->allow_idle_block && e->goes_on_in_hook()) {
                e->set_reg(UC_ARM_REG_PC, e->block_start | 1U);
                e->idle();
                e->going_on();
                return;
            }
            if (!e->allow_idle_block) {
                e->pause = Pause::Idle;
                e->halted_at_block = e->block_start;
                uc_emu_stop(uc);
                return;
            }
        }
        e->allow_idle_block = false;
        if (e->debug.take_watch_hit()) {
            e->pause = Pause::Watchpoint;
            e->halted_at_block = e->block_start;
            uc_emu_stop(uc);
            return;
        }
        // Only something pending is worth fetching the core's masks for.
        bool due = false;
        if (!e->block_continues && e->board.nvic.anything_pending()) {
            e->sync_masks();
            due = e->board.nvic.exception_to_take() != 0;
        }
        if (due && e->goes_on_in_hook()) {
            e->set_reg(UC_ARM_REG_PC, e->block_start | 1U);
            e->take_pending(false);
            e->going_on();
        } else if (due) {
            e->pause = Pause::Interrupt;
            e->halted_at_block = e->block_start;
            uc_emu_stop(uc);
        } else if (e->debug.take_halt_request()) {
            e->pause = Pause::Halt;
            e->halted_at_block = e->block_start;
            uc_emu_stop(uc);
        } else if (e->cut_for_interrupt(static_cast<std::uint32_t>(address), size)) {
            if (e->cut_at != NEVER_EXECUTED && e->cut_by_alias) {
                e->cut_at_alias(static_cast<std::uint32_t>(address));
            } else if (e->cut_at != NEVER_EXECUTED) {
                e->pause = Pause::Cut;
                e->halted_at_block = e->block_start;
                uc_emu_stop(uc);
            }
        } else if (!e->charge_block(static_cast<std::uint32_t>(address), size)) {
            e->pause = Pause::Retranslate;
            e->halted_at_block = e->block_start;
            uc_emu_stop(uc);
        }
    }

    // A data read from flash (a literal, a table, a constant through a
    // register, each word of an LDM) waits for the flash's wait states, as a
    // fetch after a branch does: the prefetch buffer serves only code.
    static void on_flash_read(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* self) {
        auto* e = static_cast<Engine*>(self);
        e->cycles_milli += 1000ULL * ((e->flash_acr & FLASH_ACR_LATENCY) + unaligned_cycles(address, size));
    }

    // An unaligned load or store of a halfword or a word is split into
    // aligned transfers by the bus interface (Cortex-M3 TRM 3.4.2), each
    // after the first a cycle more: a halfword at an odd address into two
    // bytes, a word at a halfword boundary into two halfwords, any other
    // unaligned word into a byte, a halfword and a byte (the largest aligned
    // transfers that cover it: our reading, the TRM gives only the two bytes
    // of a halfword).
    static unsigned unaligned_cycles(std::uint64_t address, int size) {
        const auto misalignment = static_cast<unsigned>(address) & static_cast<unsigned>(size - 1);
        if (misalignment == 0U) {
            return 0;
        }
        return size == 4 && misalignment != 2U ? 2U : 1U;
    }

    static void on_ram_access(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* self) {
        if ((address & static_cast<unsigned>(size - 1)) != 0U) {
            static_cast<Engine*>(self)->cycles_milli += 1000ULL * unaligned_cycles(address, size);
        }
    }

    static void on_observed_instruction(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
        auto* e = static_cast<Engine*>(self);
        e->observer->instruction(static_cast<std::uint32_t>(address), e->cycles_milli);
    }

    static void on_user_code(uc_engine*, std::uint64_t address, std::uint32_t, void* hook) {
        (*static_cast<CodeHook*>(hook))(static_cast<std::uint32_t>(address));
    }

    static void on_interrupt(uc_engine* uc, std::uint32_t number, void* self) {
        auto* e = static_cast<Engine*>(self);
        constexpr std::uint32_t EXCEPTION_EXIT = 8;
        if (number == EXCEPTION_EXIT && e->goes_on_in_hook()) {
            e->exception_return();
            e->going_on();
            return;
        }
        if (number == EXCEPTION_EXIT) {
            e->pause = Pause::ExceptionReturn;
        } else {
            e->error = fmt::format("processor exception {} at {}", number,
                                   e->image.describe(e->unaliased(e->reg(UC_ARM_REG_PC))));
            e->pause = Pause::Error;
        }
        uc_emu_stop(uc);
    }

    // Unicorn reports a bad access with the PC at its block's start, having
    // run the instructions before it: the fault is stacked at the one that
    // made the access, as the chip's precise bus error is, and the run
    // goes on from there, not again from the block's start.
    std::uint32_t fault_pc = NEVER_EXECUTED;
    std::uint32_t accessing_instruction(std::uint32_t accessed) {
        const std::uint32_t start = unaliased(reg(UC_ARM_REG_PC));
        const std::uint32_t end = start >= charged_block.start && start < charged_block.end ? charged_block.end
                                                                                             : start + 64U;
        const std::uint8_t* code = host_bytes(start, end - start);
        if (code == nullptr) {
            return start;
        }
        const std::uint32_t found = decoder.accessing_instruction(
            start, code, end - start, accessed, [this](unsigned r) { return reg(UNICORN_REGISTERS[r]); });
        return found == BlockDecoder::NONE ? start : found;
    }

    static bool on_bad_access(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                              void* self) {
        auto* e = static_cast<Engine*>(self);
        if (type == UC_MEM_FETCH_PROT && SRAM.contains(static_cast<std::uint32_t>(address)) &&
            e->sram_mapping->io(static_cast<std::uint32_t>(address))) {
            e->code_in_io = static_cast<std::uint32_t>(address);
            e->pause = Pause::CodeInIo;
            return false;
        }
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        e->fault_pc = e->accessing_instruction(static_cast<std::uint32_t>(address));
        const std::string where = e->image.describe(e->fault_pc);
        if (write && in_flash(static_cast<std::uint32_t>(address))) {
            // The flash takes writes only as its programming sequence
            // (FLASH_CR.PG, half-words), which the board does not model.
            e->error = fmt::format("write of {} bytes to flash at 0x{:08x}, which the flash interface answers with "
                                   "a bus error outside programming, in {}",
                                   size, address, where);
        } else {
            e->error = fmt::format("{} of {} bytes at 0x{:08x}, outside flash, RAM and the peripherals, in {}",
                                   write ? "write" : "read", size, address, where);
        }
        e->pause = Pause::Error;
        return false;
    }

    // Unicorn's hooks see the I/O pages' stores too, which notify_watches
    // has already reported.
    static void on_watched_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value,
                                 void* watch) {
        auto* w = static_cast<Watch*>(watch);
        const auto at = static_cast<std::uint32_t>(address);
        if (!w->engine->on_io_page(at)) {
            w->watch(at, static_cast<unsigned>(size), static_cast<std::uint32_t>(value));
        }
    }

    bool on_io_page(std::uint32_t address) const { return SRAM.contains(address) && sram_mapping->io(address); }

    void notify_watches(std::uint32_t address, unsigned size, std::uint32_t value) {
        for (const auto& watch : watches) {
            if (address <= watch->last && address + size - 1 >= watch->first) {
                watch->watch(address, size, value);
            }
        }
    }

    // A watch over RAM pages needs unicorn's write hook, which slows every
    // load and store of the core while it exists; one over I/O pages does
    // not.
    void hook_watch(Watch& watch) {
        const bool in_sram = SRAM.contains(watch.first, watch.last - watch.first + 1);
        if (!watch.hooked && (!in_sram || sram_mapping->any_ram(watch.first, watch.last))) {
            add_hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_watched_write), &watch, watch.first, watch.last,
                     "watched writes");
            watch.hooked = true;
        }
    }

    // The image's static storage and its stack start on I/O pages.
    void map_sram() {
        std::uint32_t busy_end = stack_top;
        for (const elf::Segment& s : image.segments()) {
            if (SRAM.contains(s.address)) {
                busy_end = std::max(busy_end, s.address + s.memory_size);
            }
        }
        sram_mapping = std::make_unique<SramMapping>(
            uc, SRAM.base, sram.data(), SRAM.size, busy_end,
            [](void* self, std::uint32_t address, unsigned size, std::uint32_t value) {
                static_cast<Engine*>(self)->notify_watches(address, size, value);
            },
            this);
    }

    void run_code_in_io() {
        sram_mapping->make_runnable(code_in_io);
        for (const auto& watch : watches) {
            hook_watch(*watch);
        }
    }

    struct Window {
        Engine* engine;
        std::uint32_t base;
    };
    // ---- Bit-banding -------------------------------------------------------

    // A word of an alias region stands for one bit of its region (Cortex-M3
    // TRM 4.2): a read gives the bit as 0 or 1; a write sets it from bit 0
    // of the value by a locked read-modify-write of the target, in an access
    // of the same size as the alias access. The extra read of a write is
    // charged as one more cycle on SRAM and as a whole bus access on the
    // peripherals: our estimate, the TRM gives no figure.
    struct BitBand {
        std::uint32_t address;  // of the target unit
        unsigned bit;
    };
    static BitBand bit_band(std::uint32_t region, std::uint64_t offset, unsigned size) {
        const auto n = static_cast<std::uint32_t>(offset / 4);  // the alias word: one bit of the region
        const unsigned unit_bits = 8 * size;
        return {region + n / unit_bits * size, n % unit_bits};
    }

    std::uint32_t read_target(std::uint32_t address, unsigned size) {
        if (SRAM.contains(address, size)) {
            std::uint32_t value = 0;
            std::memcpy(&value, sram.data() + (address - SRAM.base), size);
            return value;
        }
        return static_cast<std::uint32_t>(mmio_read(uc, address - PERIPHERALS.base, size, &peripheral_window));
    }

    static std::uint64_t bit_band_read(uc_engine*, std::uint64_t offset, unsigned size, void* window_self) {
        auto* w = static_cast<Window*>(window_self);
        const BitBand target = bit_band(w->base, offset, size);
        return (w->engine->read_target(target.address, size) >> target.bit) & 1U;
    }

    static void bit_band_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                               void* window_self) {
        auto* w = static_cast<Window*>(window_self);
        Engine& e = *w->engine;
        const BitBand target = bit_band(w->base, offset, size);
        const std::uint32_t old_value = e.read_target(target.address, size);
        const std::uint32_t mask = 1U << target.bit;
        const std::uint32_t new_value = (value & 1U) != 0U ? old_value | mask : old_value & ~mask;
        if (SRAM.contains(target.address, size)) {
            e.charge(1);
            std::memcpy(e.sram.data() + (target.address - SRAM.base), &new_value, size);
            e.notify_watches(target.address, size, new_value);
            return;
        }
        mmio_write(e.uc, target.address - PERIPHERALS.base, size, new_value, &e.peripheral_window);
    }

    Window peripheral_window{this, PERIPHERALS.base};
    Window sram_bit_band_window{this, SRAM.base};
    Window peripheral_bit_band_window{this, PERIPHERALS.base};
    Window core_window{this, SYSTEM_CONTROL_SPACE.base};
    Window dwt_window{this, DWT_UNIT.base};

    static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* window_self) {
        auto* w = static_cast<Window*>(window_self);
        Engine& e = *w->engine;
        e.sync();
        if (w == &e.core_window) {
            e.sync_masks();  // ICSR's VECTPENDING reads the masks as they are at this instruction
        }
        const std::uint32_t address = w->base + static_cast<std::uint32_t>(offset);
        if (e.unaligned.left != 0U) {
            return e.unaligned.part(address, size);
        }
        std::uint32_t value = 0;
        if (!e.board.bus.core_read(address, size, value)) {
            e.stray(address, false);
        }
        e.charge_bus(address);
        return value;
    }

    static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* window_self) {
        auto* w = static_cast<Window*>(window_self);
        Engine& e = *w->engine;
        const std::uint32_t address = w->base + static_cast<std::uint32_t>(offset);
        if (e.unaligned.left != 0U) {
            --e.unaligned.left;  // a byte of a store the core has made already
            return;
        }
        e.sync();
        for (const MemoryWatch& hook : e.peripheral_write_hooks) {
            hook(address, size, static_cast<std::uint32_t>(value));
        }
        if (!e.board.bus.core_write(address, size, static_cast<std::uint32_t>(value))) {
            e.stray(address, true);
        }
        if (address == FLASH_ACR) {
            e.read_flash_acr();
        } else if (address == RCC_CFGR) {
            e.read_apb_dividers();
        }
        e.charge_bus(address);
    }

    // ---- Unaligned accesses to the peripherals ------------------------------

    // Unicorn splits an unaligned load from an I/O window into two aligned
    // loads of its size, and a store into bytes, before the window hears of
    // it: not the transfers the core's bus interface makes. So the access is
    // made here, from the memory hook that sees it whole, as the core makes
    // it (the bus's core_read and core_write); the window then answers
    // unicorn's own parts from its result, and drops the bytes of a store.
    struct Unaligned {
        unsigned left = 0;          // unicorn's parts still to come
        std::uint32_t first = 0;    // a load's: the address of its first aligned part
        unsigned size = 0;          // a load's: the size of each part
        std::array<std::uint8_t, 8> bytes{};
        // An aligned access that is no part of the load: the parts will not come.
        bool stray_from(std::uint32_t address, unsigned access_size) const {
            return size == 0 || access_size != size || (address != first && address != first + size);
        }
        std::uint32_t part(std::uint32_t address, unsigned part_size) {
            --left;
            std::uint32_t value = 0;
            std::memcpy(&value, bytes.data() + (address - first), part_size);
            return value;
        }
    };
    Unaligned unaligned;

    static void on_peripheral_access(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                                     std::int64_t value, void* self) {
        const auto at = static_cast<std::uint32_t>(address);
        const auto bytes = static_cast<unsigned>(size);
        auto* e = static_cast<Engine*>(self);
        if ((at & (bytes - 1U)) == 0U) {
            if (e->unaligned.left != 0U && e->unaligned.stray_from(at, bytes)) {
                e->unaligned.left = 0;
            }
            return;
        }
        e->sync();
        if (SYSTEM_CONTROL_SPACE.contains(at)) {
            e->sync_masks();
        }
        const bool write = type == UC_MEM_WRITE;
        auto word = static_cast<std::uint32_t>(value);
        if (write) {
            for (const MemoryWatch& hook : e->peripheral_write_hooks) {
                hook(at, bytes, word);
            }
        }
        if (!(write ? e->board.bus.core_write(at, bytes, word) : e->board.bus.core_read(at, bytes, word))) {
            e->stray(at, write);
        }
        if (write) {
            e->read_flash_acr();
            e->read_apb_dividers();
            e->unaligned = {bytes, 0, 0, {}};
        } else {
            e->unaligned = {2, at & ~(bytes - 1U), bytes, {}};
            std::memcpy(e->unaligned.bytes.data() + (at - e->unaligned.first), &word, bytes);
        }
        const sim::Bus::Transfers transfers = sim::Bus::aligned_transfers(at, bytes);
        for (unsigned i = 0; i < transfers.count; ++i) {
            e->charge_bus(transfers.at[i].address);
        }
        if (e->timing.tables()) {
            e->charge(unaligned_cycles(address, size));
        }
    }

    void charge_bus(std::uint32_t address) {
        if (timing.tables()) {
            charge(peripheral_access_cycles(address, apb1_divider, apb2_divider));
        }
    }

    // Nothing answers inside a peripheral window: a bus fault, taken as HardFault.
    void stray(std::uint32_t address, bool write) {
        find(fmt::format("{} at 0x{:08x}, where no peripheral answers, in {}", write ? "write" : "read", address,
                         image.describe(reg(UC_ARM_REG_PC))));
        board.nvic.pend(sim::EXCEPTION_HARDFAULT);
    }

    void check(uc_err err, const char* what) {
        if (err != UC_ERR_OK) {
            throw std::runtime_error(fmt::format("unicorn: {}: {}", what, uc_strerror(err)));
        }
    }

    void add_hook(int type, void* callback, void* user, std::uint64_t begin, std::uint64_t end, const char* what) {
        uc_hook h;
        check(uc_hook_add(uc, &h, type, callback, user, begin, end), what);
        hooks.push_back(h);
    }

    void set_up() {
        check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
        check(uc_mem_map_ptr(uc, FLASH.base, FLASH.size, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "flash");
        check(uc_mem_map_ptr(uc, 0, FLASH.size, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "boot alias");
        check(uc_mmio_map(uc, PERIPHERALS.base, PERIPHERALS.size, mmio_read, &peripheral_window, mmio_write,
                          &peripheral_window),
              "peripherals");
        check(uc_mmio_map(uc, SYSTEM_CONTROL_SPACE.base, SYSTEM_CONTROL_SPACE.size, mmio_read, &core_window,
                          mmio_write, &core_window),
              "core");
        check(uc_mmio_map(uc, DWT_UNIT.base, DWT_UNIT.size, mmio_read, &dwt_window, mmio_write, &dwt_window), "DWT");
        check(uc_mmio_map(uc, SRAM_BIT_BAND, SRAM.size * 32, bit_band_read, &sram_bit_band_window, bit_band_write,
                          &sram_bit_band_window),
              "SRAM bit-band alias");
        check(uc_mmio_map(uc, PERIPHERAL_BIT_BAND, PERIPHERALS.size * 32, bit_band_read, &peripheral_bit_band_window,
                          bit_band_write, &peripheral_bit_band_window),
              "peripheral bit-band alias");
        // The board's DMA reads the same RAM and flash the image runs from.
        board.bus.add_memory(FLASH.base, FLASH.size, false, flash.data());
        board.bus.add_memory(SRAM.base, SRAM.size, true, sram.data());

        check_loadable(image);
        for (const elf::Segment& s : image.segments()) {
            if (s.bytes.empty()) {
                continue;  // zero-initialised RAM: start-up clears it
            }
            std::memcpy(flash.data() + (s.load_address - FLASH.base), s.bytes.data(), s.bytes.size());
        }

        const auto hint = image.symbol("platform_idle_hint");
        idle_hint = hint ? hint->address & ~1U : NEVER_EXECUTED;
        // The main stack: the image's .stack section, or else what lies
        // between the end of static storage and the initial SP.
        if (const elf::Section* stack = image.section(".stack"); stack != nullptr && stack->size != 0) {
            stack_bottom = stack->address;
            stack_top = stack->address + stack->size;
        } else {
            stack_top = word(0);
            stack_bottom = SRAM.base;
            for (const elf::Segment& s : image.segments()) {
                if (SRAM.contains(s.address) && s.address + s.memory_size <= stack_top) {
                    stack_bottom = std::max(stack_bottom, s.address + s.memory_size);
                }
            }
        }
        lowest_sp = stack_top;
        map_sram();

        add_hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0, "block hook");
        add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(on_alias_instruction), this, 0, FLASH.size - 1,
                 "cut points at the alias");
        alias_hook = hooks.back();
        if (timing.tables()) {
            add_hook(UC_HOOK_MEM_READ, reinterpret_cast<void*>(on_flash_read), this, FLASH.base, FLASH.end() - 1,
                     "flash reads");
            add_hook(UC_HOOK_MEM_READ, reinterpret_cast<void*>(on_flash_read), this, 0, FLASH.size - 1,
                     "boot alias reads");
            add_hook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_ram_access), this, SRAM.base,
                     SRAM.end() - 1, "unaligned accesses to SRAM");
        }
        for (const auto& window : {PERIPHERALS, SYSTEM_CONTROL_SPACE, DWT_UNIT}) {
            add_hook(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_peripheral_access), this,
                     window.base, window.end() - 1, "unaligned peripheral accesses");
        }
        add_hook(UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0, "interrupts");
        add_hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_bad_access), this, 1, 0, "bad accesses");
    }

    // Runs from `pc` until execution reaches `until` (in the thread mode it
    // started in), taking interrupts and skipping idle spins on the way. With
    // `steps`, stops after that many instructions instead. Returns early at
    // a breakpoint, a watchpoint or a halt request.
    Halt execute(std::uint32_t pc, std::uint32_t until, std::size_t steps) {
        read_flash_acr();
        read_apb_dividers();
        for (;;) {
            pause = Pause::None;
            allow_idle_block = (pc & ~1U) == idle_hint;
            counting = steps != 0;
            std::uint32_t run_until = until;
            if (cut_at != NEVER_EXECUTED) {
                // The block is translated again, to stop where it is cut.
                cut_by_alias = false;
                drop_block_at(pc & ~1U);
                continue_at = pc & ~1U;  // no boundary: the exception waits for the cut
                run_until = cut_at;
            }
            const uc_err err = uc_emu_start(uc, pc | 1U, run_until, 0, steps);
            if (alias_run) {
                leave_alias();
            }
            if (err != UC_ERR_OK && pause == Pause::None) {
                // Unicorn refuses WFE and YIELD, with the PC after them.
                const std::uint16_t hint = code_halfword(reg(UC_ARM_REG_PC) - 2);
                if (err == UC_ERR_INSN_INVALID && (hint == WFE || hint == YIELD)) {
                    pause = hint == WFE ? Pause::Sleep : Pause::Yield;
                } else {
                    error = fmt::format("{} at {}", uc_strerror(err), image.describe(reg(UC_ARM_REG_PC)));
                    pause = Pause::Error;
                }
            }
            if (halted_at_block != NEVER_EXECUTED) {
                set_reg(UC_ARM_REG_PC, halted_at_block | 1U);
                halted_at_block = NEVER_EXECUTED;
            }
            if (fault_pc != NEVER_EXECUTED) {
                set_reg(UC_ARM_REG_PC, fault_pc | 1U);
                fault_pc = NEVER_EXECUTED;
            }
            pc = reg(UC_ARM_REG_PC);
            if (cut_at != NEVER_EXECUTED && pause != Pause::Cut) {
                const bool reached = pause == Pause::None && (pc & ~1U) == cut_at;
                const bool debugger = pause == Pause::Breakpoint || pause == Pause::Watchpoint ||
                                      pause == Pause::Halt || pause == Pause::Stepped;
                if (reached || !debugger) {
                    forget_cut();
                }
                if (reached) {
                    sync();
                    take_pending(false);
                    pc = reg(UC_ARM_REG_PC);
                    continue;
                }
            }
            switch (pause) {
            case Pause::Interrupt: take_pending(false); break;
            case Pause::Cut: break;
            case Pause::ExceptionReturn: exception_return(); break;
            case Pause::Idle: idle(); break;
            case Pause::Error: fault(error); break;
            case Pause::Breakpoint: left_at(pc & ~1U); return Halt::Breakpoint;
            case Pause::Watchpoint: left_at(pc & ~1U); return Halt::Watchpoint;
            case Pause::Halt: return Halt::Requested;
            case Pause::Retranslate:
                uc_ctl_remove_cache(uc, retranslate.start, retranslate.end);
                retranslate = {};
                break;
            case Pause::Stepped: left_at(pc & ~1U); return Halt::Reached;
            case Pause::Sleep: sleep(); break;
            case Pause::Yield: break;
            case Pause::CodeInIo: run_code_in_io(); break;
            case Pause::None:  // reached `until`, ran its steps, or a WFI
                if (steps == 0 && (pc & ~1U) != until && after_wfi(pc & ~1U)) {
                    sleep();
                    break;
                }
                left_at(pc & ~1U);
                if (debug.take_watch_hit()) {
                    return Halt::Watchpoint;
                }
                return Halt::Reached;
            }
            pc = reg(UC_ARM_REG_PC);
        }
    }

    // A fault the chip would take as HardFault; inside one, the core locks up.
    void fault(const std::string& what) {
        find(what);
        if (board.nvic.any_active_at_or_above(-1)) {
            stop(sim::StopReason::Fault, reg(UC_ARM_REG_PC));
        }
        enter(sim::EXCEPTION_HARDFAULT, false);
    }

    // A UsageFault: taken as itself when SHCSR enables it and its priority
    // beats the current one, else escalated to HardFault (B1.5.9).
    void usage_fault(const std::string& what) {
        constexpr int EXCEPTION_USAGEFAULT = 6;
        sim::Nvic& nvic = board.nvic;
        sync_masks();
        const unsigned shift = nvic.priority_grouping() + 1U;
        const int priority = nvic.priority_byte(EXCEPTION_USAGEFAULT) >> shift << shift;
        const bool masked = nvic.primask() || nvic.faultmask() ||
                            (nvic.basepri() != 0 && priority >= (nvic.basepri() >> shift << shift));
        const bool can_take =
            nvic.enabled(EXCEPTION_USAGEFAULT) && !masked && !nvic.any_active_at_or_above(priority);
        if (!can_take) {
            fault(what + ", escalated to HardFault");
            return;
        }
        find(what);
        enter(EXCEPTION_USAGEFAULT, false);
    }

    // Memory the core holds itself: flash (and its boot alias) and SRAM.
    std::uint8_t* host_bytes(std::uint32_t address, std::size_t size) {
        const auto length = static_cast<std::uint32_t>(size);
        if (size <= FLASH.size && SRAM.contains(address, length)) {
            return sram.data() + (address - SRAM.base);
        }
        if (size <= FLASH.size && FLASH.contains(address, length)) {
            return flash.data() + (address - FLASH.base);
        }
        // The boot alias at 0; compared so that no sum wraps past 4 GB.
        if (size <= FLASH.size && address <= FLASH.size - length) {
            return flash.data() + address;
        }
        return nullptr;
    }
};

CortexM3::CortexM3(const elf::Image& image, sim::Board& board, CpuTiming timing)
    : engine_(std::make_unique<Engine>(image, board, timing)) {
    engine_->set_up();
}

CortexM3::~CortexM3() = default;

void CortexM3::reset() {
    Engine& e = *engine_;
    const std::uint32_t reset_vector = e.word(4);
    e.set_reg(UC_ARM_REG_SP, e.word(0));
    e.set_reg(UC_ARM_REG_PC, reset_vector | 1U);
    e.block_start = reset_vector & ~1U;
    e.block_continues = false;
    e.debug.reset();
    e.previous_end = NEVER_EXECUTED;
    e.prepaid = {};
    e.forget_cut();
    if ((reset_vector & 1U) == 0U) {
        e.invalid_vector(reset_vector, "the reset vector");
    }
}

void CortexM3::end_run(sim::StopReason reason) {
    engine_->sync();
    engine_->stop(reason, engine_->reg(UC_ARM_REG_PC));
}

void CortexM3::run() {
    reset();
    engine_->execute(engine_->reg(UC_ARM_REG_PC), NEVER_EXECUTED, 0);
    // Only a debugger's halt comes back here; with none attached the run ends inside.
    engine_->stop(sim::StopReason::Fault, engine_->reg(UC_ARM_REG_PC));
}

Halt CortexM3::resume() {
    const std::uint32_t pc = engine_->reg(UC_ARM_REG_PC) & ~1U;
    engine_->debug.resume_from(pc);
    engine_->continue_at = engine_->inside_block(pc) ? pc : NEVER_EXECUTED;
    return engine_->execute(pc, NEVER_EXECUTED, 0);
}

// Stepped by the code hook, not by unicorn's instruction count: a count
// leaves every later run many times slower, and the count's stop cannot be
// told from the core's own.
Halt CortexM3::step() {
    Engine& e = *engine_;
    const std::uint32_t pc = e.reg(UC_ARM_REG_PC) & ~1U;
    e.continue_at = e.inside_block(pc) ? pc : NEVER_EXECUTED;
    e.watch_instructions();
    e.debug.begin_step();
    const Halt halt = e.execute(pc, NEVER_EXECUTED, 0);
    e.debug.end_step();
    return halt;
}

void CortexM3::request_halt() { engine_->debug.request_halt(); }

void CortexM3::begin_call(std::uint32_t function, std::uint32_t return_address) {
    Engine& e = *engine_;
    e.previous_end = NEVER_EXECUTED;  // a fresh start, not a branch
    e.prepaid = {};
    e.set_reg(UC_ARM_REG_SP, e.stack_top);
    e.set_reg(UC_ARM_REG_LR, return_address | 1U);
    e.set_reg(UC_ARM_REG_PC, function | 1U);
}

void CortexM3::run_until(std::uint32_t until, std::size_t steps) {
    if (steps != 0) {
        // Code translated without the instruction count would run past it.
        uc_ctl_flush_tlb(engine_->uc);
    }
    engine_->execute(engine_->reg(UC_ARM_REG_PC), until, steps);
}

bool CortexM3::take_exception() {
    Engine& e = *engine_;
    e.sync_masks();
    if (e.board.nvic.exception_to_take() == 0) {
        return false;
    }
    e.take_pending(false);
    return true;
}

std::uint32_t CortexM3::read_register(CoreRegister r) const {
    const std::uint32_t value = engine_->reg(UNICORN_REGISTERS[static_cast<unsigned>(r)]);
    if (r == CoreRegister::PC) {
        return engine_->unaliased(value);  // a hook's view during a cut block's first part
    }
    return r == CoreRegister::BASEPRI ? value & BASEPRI_IMPLEMENTED : value;
}

void CortexM3::write_register(CoreRegister r, std::uint32_t value) {
    if (r == CoreRegister::PC && (value & ~1U) != (engine_->reg(UC_ARM_REG_PC) & ~1U)) {
        engine_->prepaid = {};  // a jump: what was left of the block is not run
        engine_->forget_cut();
    }
    engine_->set_reg(UNICORN_REGISTERS[static_cast<unsigned>(r)], value);
}

bool CortexM3::read_memory(std::uint32_t address, void* bytes, std::size_t size) const {
    const std::uint8_t* from = engine_->host_bytes(address, size);
    if (from == nullptr) {
        return false;
    }
    std::memcpy(bytes, from, size);
    return true;
}

bool CortexM3::write_memory(std::uint32_t address, const void* bytes, std::size_t size) {
    if (engine_->host_bytes(address, size) == nullptr) {
        return false;
    }
    // Through unicorn, so that code translated from these bytes is dropped.
    engine_->forget_blocks(address);
    if (SRAM.contains(address, static_cast<std::uint32_t>(size))) {
        return engine_->sram_mapping->write(address, bytes, size);
    }
    return uc_mem_write(engine_->uc, address, bytes, size) == UC_ERR_OK;
}

void CortexM3::write_memory(const std::string& object, const void* bytes, std::size_t size) {
    write_memory(engine_->symbol(object), bytes, size);
}

void CortexM3::add_breakpoint(std::uint32_t address) {
    engine_->watch_instructions();
    engine_->debug.add_breakpoint(address);
}

void CortexM3::remove_breakpoint(std::uint32_t address) { engine_->debug.remove_breakpoint(address); }

void CortexM3::add_watchpoint(std::uint32_t address, std::uint32_t size, Access access) {
    engine_->watch_instructions();
    engine_->debug.add_watchpoint(engine_->uc, address, size, access);
}

void CortexM3::remove_watchpoint(std::uint32_t address, std::uint32_t size, Access access) {
    engine_->debug.remove_watchpoint(engine_->uc, address, size, access);
}

const WatchHit& CortexM3::watch_hit() const { return engine_->debug.watch_hit(); }

std::uint32_t CortexM3::address_of(const std::string& symbol) const { return engine_->symbol(symbol); }

void CortexM3::watch_writes(std::uint32_t first, std::uint32_t last, MemoryWatch watch) {
    engine_->watches.push_back(
        std::make_unique<Engine::Watch>(Engine::Watch{std::move(watch), first, last, engine_.get()}));
    engine_->hook_watch(*engine_->watches.back());
}

void CortexM3::before_instruction(CodeHook hook) {
    engine_->code_hooks.push_back(std::make_unique<CodeHook>(std::move(hook)));
    engine_->add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(Engine::on_user_code), engine_->code_hooks.back().get(),
                      1, 0, "instruction hook");
    engine_->instructions_hooked = true;
}

void CortexM3::before_block(CodeHook hook) {
    engine_->code_hooks.push_back(std::make_unique<CodeHook>(std::move(hook)));
    engine_->add_hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(Engine::on_user_code), engine_->code_hooks.back().get(),
                      1, 0, "block hook");
    engine_->instructions_hooked = true;  // it would hear blocks at the alias
}

void CortexM3::before_peripheral_write(MemoryWatch hook) { engine_->peripheral_write_hooks.push_back(std::move(hook)); }
void CortexM3::on_exception_entry(ExceptionHook hook) { engine_->entry_hooks.push_back(std::move(hook)); }
void CortexM3::on_exception_return(ExceptionHook hook) { engine_->return_hooks.push_back(std::move(hook)); }
void CortexM3::on_idle(CodeHook hook) { engine_->idle_hooks.push_back(std::move(hook)); }
void CortexM3::on_stop(StopHook hook) { engine_->stop_hooks.push_back(std::move(hook)); }

void CortexM3::observe_progress(ProgressObserver& progress) { engine_->progress = &progress; }

void CortexM3::observe(CoreObserver& observer) {
    engine_->observer = &observer;
    if (observer.wants_instructions()) {
        engine_->add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(Engine::on_observed_instruction), engine_.get(), 1, 0,
                          "observer's instruction hook");
        engine_->instructions_hooked = true;
    }
}

std::uint64_t CortexM3::cycles() const { return engine_->cycles(); }
void CortexM3::sync_board() { engine_->sync(); }
sim::Time CortexM3::time_now() const {
    const Engine& e = *engine_;
    return e.board.now() + (e.cycles() - e.synced_cycles) * e.board.rcc.core_cycle();
}

CoreMeasurements CortexM3::measurements() const {
    const Engine& e = *engine_;
    std::uint32_t acr = 0;
    e.board.bus.peek(FLASH_ACR, 4, acr);
    return {e.instructions,
            e.cycles(),
            e.stack_top - std::min(e.lowest_sp, e.stack_top),
            e.stack_top - e.stack_bottom,
            static_cast<std::uint8_t>(acr & FLASH_ACR_LATENCY),
            (acr & FLASH_ACR_PRFTBS) != 0U};
}

void CortexM3::find(std::string what) { engine_->find(std::move(what)); }
std::string CortexM3::describe(std::uint32_t address) const { return engine_->image.describe(address); }
sim::Board& CortexM3::board() { return engine_->board; }
const elf::Image& CortexM3::image() const { return engine_->image; }

}  // namespace emu
