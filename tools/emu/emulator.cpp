#include "emu/emulator.hpp"

#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "emu/measurements.hpp"
#include "sim/run.hpp"

namespace emu {

namespace {

constexpr std::uint32_t FLASH_BASE = 0x08000000;
constexpr std::uint32_t FLASH_SIZE = 64 * 1024;
constexpr std::uint32_t SRAM_BASE = 0x20000000;
constexpr std::uint32_t SRAM_SIZE = 20 * 1024;
constexpr std::uint32_t PERIPHERAL_BASE = 0x40000000;
constexpr std::uint32_t PERIPHERAL_SIZE = 0x24000;
constexpr std::uint32_t DWT_BASE = 0xE0001000;
constexpr std::uint32_t DWT_SIZE = 0x1000;
constexpr std::uint32_t CORE_BASE = 0xE000E000;
constexpr std::uint32_t CORE_SIZE = 0x1000;
constexpr std::uint32_t SCB_VTOR = 0xE000ED08;
constexpr std::uint32_t SCB_CCR = 0xE000ED14;
constexpr std::uint32_t CCR_STKALIGN = 1U << 9;
constexpr std::uint32_t EXC_RETURN_THREAD = 0xFFFFFFF9;
constexpr std::uint32_t EXC_RETURN_HANDLER = 0xFFFFFFF1;
constexpr std::uint32_t XPSR_FLAGS = 0xF8000000;  // N Z C V Q
constexpr std::uint32_t XPSR_THUMB = 1U << 24;
constexpr std::uint32_t XPSR_REALIGNED = 1U << 9;
constexpr std::uint32_t NEVER_EXECUTED = 0xFFFFFFFE;
constexpr std::uint64_t ENTRY_CYCLES = 12;
constexpr std::uint64_t RETURN_CYCLES = 10;
constexpr std::uint64_t TAIL_CHAIN_CYCLES = 6;
constexpr int TIM2_EXCEPTION = 16 + 28;
constexpr std::size_t FINDINGS_KEPT = 20;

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

enum class Pause : std::uint8_t { None, Interrupt, Idle, ExceptionReturn, Error };

// The eight words the core stacks on exception entry, in stack order.
constexpr int FRAME_REGISTERS[8] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                    UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

}  // namespace

struct Emulator::Engine {
    const elf::Image& image;
    sim::Board& board;
    std::uint64_t cpi_milli;
    uc_engine* uc = nullptr;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(FLASH_SIZE, 0xFF);
    std::vector<std::uint8_t> sram = power_on_ram(SRAM_SIZE);
    std::vector<uc_hook> hooks;

    // Addresses the emulator watches, from the image's symbols.
    std::uint32_t idle_hint = 0;
    std::uint32_t cue_wait = 0, cue_wait_end = 0;
    std::uint32_t frame_buffer = 0, frame_buffer_size = 0;
    std::uint32_t ready_flag = 0;
    std::uint32_t cue_index = 0;
    std::uint32_t stack_bottom = 0, stack_top = 0;

    // Time: instructions and exception overheads, in thousandths of a cycle.
    std::uint64_t instructions = 0;
    std::uint64_t cycles_milli = 0;
    std::uint64_t synced_cycles = 0;

    Pause pause = Pause::None;
    bool allow_idle_block = false;
    std::string error;

    Measurements m;
    bool show_began = false;
    std::uint64_t tim2_entered_at = 0;
    bool in_tim2 = false;
    std::uint64_t flag_rose_at = 0;
    bool flag_rose = false;

    Engine(const elf::Image& img, sim::Board& b, double cpi)
        : image(img), board(b), cpi_milli(static_cast<std::uint64_t>(cpi * 1000.0 + 0.5)) {}

    ~Engine() {
        if (uc != nullptr) {
            uc_close(uc);
        }
    }

    std::uint64_t cycles() const { return cycles_milli / 1000; }

    std::uint32_t reg(int id) {
        std::uint32_t value = 0;
        uc_reg_read(uc, id, &value);
        return value;
    }
    void set_reg(int id, std::uint32_t value) { uc_reg_write(uc, id, &value); }

    std::uint32_t word(std::uint32_t address) {
        std::uint32_t value = 0;
        uc_mem_read(uc, address, &value, 4);
        return value;
    }
    void put_word(std::uint32_t address, std::uint32_t value) { uc_mem_write(uc, address, &value, 4); }

    std::uint32_t symbol(const std::string& name) {
        const auto s = image.symbol(name);
        if (!s) {
            throw std::runtime_error("the image has no symbol " + name);
        }
        return s->address;
    }

    // Progress on standard error, once a run has taken a second of wall time.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    sim::Time next_progress = sim::UNITS_PER_SECOND;
    bool progress_shown = false;

    void show_progress() {
        next_progress = board.now() + sim::UNITS_PER_SECOND;
        if (isatty(STDERR_FILENO) == 0 || std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
            return;
        }
        std::fprintf(stderr, "\r  %.0f s of board time", sim::to_ms(static_cast<std::int64_t>(board.now())) / 1000.0);
        progress_shown = true;
    }

    [[noreturn]] void stop(sim::StopReason reason, std::uint32_t pc) {
        if (progress_shown) {
            std::fprintf(stderr, "\n");
        }
        report();
        board.stop(reason, image.symbol_at(pc) ? image.symbol_at(pc)->name : fmt::format("0x{:08x}", pc));
    }

    void find(std::string what) {
        if (m.findings.size() < FINDINGS_KEPT) {
            m.findings.push_back(std::move(what));
        }
        ++m.finding_count;
    }

    // Brings the board to the image's time: every event due by now runs.
    void sync() {
        const std::uint64_t now_cycles = cycles();
        const sim::Time target = board.now() + (now_cycles - synced_cycles) * board.rcc.core_cycle();
        synced_cycles = now_cycles;
        if (target >= board.cpu.horizon()) {
            board.scheduler.run_until(board.cpu.horizon());
            stop(sim::StopReason::Horizon, reg(UC_ARM_REG_PC));
        }
        board.scheduler.run_until(target);
        if (board.now() >= next_progress) {
            show_progress();
        }
    }

    // Exception entry and return take the core's cycles, not instructions.
    void charge(std::uint64_t cycles_to_add) { cycles_milli += cycles_to_add * 1000; }

    // ---- Exceptions --------------------------------------------------------

    std::uint32_t peek_core(std::uint32_t address) {
        std::uint32_t value = 0;
        board.bus.peek(address, 4, value);
        return value;
    }

    void enter(int exception, bool tail_chain) {
        if (tail_chain) {
            charge(TAIL_CHAIN_CYCLES);
        } else {
            charge(ENTRY_CYCLES);
            std::uint32_t sp = reg(UC_ARM_REG_SP);
            std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
            // The F103's core leaves STKALIGN at 0: 4-byte frames unless the firmware asks.
            if ((peek_core(SCB_CCR) & CCR_STKALIGN) != 0U && (sp & 4U) != 0U) {
                sp -= 4;
                xpsr |= XPSR_REALIGNED;
            } else {
                xpsr &= ~XPSR_REALIGNED;
            }
            sp -= 32;
            for (int i = 0; i < 8; ++i) {
                put_word(sp + 4U * static_cast<std::uint32_t>(i), i == 7 ? xpsr : reg(FRAME_REGISTERS[i]));
            }
            set_reg(UC_ARM_REG_SP, sp);
            set_reg(UC_ARM_REG_LR, board.nvic.active_exception() == 0 ? EXC_RETURN_THREAD : EXC_RETURN_HANDLER);
            track_stack(sp);
        }
        board.nvic.activate(exception);
        const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
        set_reg(UC_ARM_REG_XPSR, (xpsr & XPSR_FLAGS) | XPSR_THUMB | static_cast<std::uint32_t>(exception));
        // Makes unicorn see handler mode, or the handler's return is a plain branch.
        set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));
        const std::uint32_t handler = word(peek_core(SCB_VTOR) + 4U * static_cast<std::uint32_t>(exception));
        set_reg(UC_ARM_REG_PC, handler | 1U);
        if (exception == TIM2_EXCEPTION) {
            in_tim2 = true;
            tim2_entered_at = cycles();
        }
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
        if (leaving == TIM2_EXCEPTION && in_tim2) {
            m.tim2_handler.add(cycles() - tim2_entered_at);
            in_tim2 = false;
        }
        sync_masks();
        board.nvic.deactivate(leaving);
        set_reg(UC_ARM_REG_FAULTMASK, board.nvic.faultmask() ? 1U : 0U);
        const bool to_thread = exc_return == EXC_RETURN_THREAD;
        if (to_thread != (board.nvic.active_exception() == 0)) {
            find(fmt::format("exception {} returned with 0x{:08x} to the wrong mode", leaving, exc_return));
        }
        sync();
        if (board.nvic.exception_to_take() != 0) {
            set_reg(UC_ARM_REG_LR, exc_return);
            take_pending(true);
            return;
        }
        charge(RETURN_CYCLES);
        const std::uint32_t sp = reg(UC_ARM_REG_SP);
        std::uint32_t frame[8];
        uc_mem_read(uc, sp, frame, sizeof frame);
        for (int i = 0; i < 7; ++i) {
            set_reg(FRAME_REGISTERS[i], frame[i]);
        }
        set_reg(UC_ARM_REG_SP, sp + 32U + ((frame[7] & XPSR_REALIGNED) != 0U ? 4U : 0U));
        set_reg(UC_ARM_REG_XPSR, frame[7] & ~XPSR_REALIGNED);
        set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));
        set_reg(UC_ARM_REG_PC, frame[6] | 1U);
    }

    // ---- The idle hint ---------------------------------------------------

    // The firmware waits on RAM that only a handler or a DMA write can change.
    void idle() {
        const std::uint32_t caller = reg(UC_ARM_REG_LR) & ~1U;
        const bool waiting_for_cue = caller >= cue_wait && caller < cue_wait_end;
        if (waiting_for_cue) {
            flag_rose = false;  // the next frame waits for its cue, not for its drawing
        }
        if (!show_began && waiting_for_cue) {
            show_began = true;
            show::report_show_began(board);
        }
        sync_masks();
        if (const std::optional<sim::StopReason> end = board.cpu.run_until_attention()) {
            stop(*end, caller);
        }
        // The board has moved on while the spin was skipped; the next sync
        // counts only instructions from here, as it always counts from now.
        take_pending(false);
    }

    // ---- Watches ---------------------------------------------------------

    void track_stack(std::uint32_t sp) {
        if (sp < m.lowest_sp) {
            m.lowest_sp = sp;
        }
        if (sp < stack_bottom) {
            std::fprintf(stderr, "stack overflow into static storage: SP 0x%08x in %s\n", sp,
                         image.describe(reg(UC_ARM_REG_PC)).c_str());
            find(fmt::format("stack overflow into static storage: SP 0x{:08x} in {}", sp,
                             image.describe(reg(UC_ARM_REG_PC))));
            stop(sim::StopReason::Fault, reg(UC_ARM_REG_PC));
        }
    }

    void report() {
        sim::report("instructions", static_cast<std::int64_t>(instructions));
        sim::report("cycles", static_cast<std::int64_t>(cycles()));
        sim::report("stack_used", static_cast<std::int64_t>(stack_top - std::min(m.lowest_sp, stack_top)));
        sim::report("stack_size", static_cast<std::int64_t>(stack_top - stack_bottom));
        sim::report("tim2_handler_count", static_cast<std::int64_t>(m.tim2_handler.count));
        sim::report("tim2_handler_max", static_cast<std::int64_t>(m.tim2_handler.max));
        sim::report("tim2_handler_min", static_cast<std::int64_t>(m.tim2_handler.min));
        sim::report("tim2_handler_sum", static_cast<std::int64_t>(m.tim2_handler.sum));
        sim::report("drawing_count", static_cast<std::int64_t>(m.drawing.count));
        sim::report("drawing_max", static_cast<std::int64_t>(m.drawing.max));
        sim::report("drawing_min", static_cast<std::int64_t>(m.drawing.min));
        sim::report("drawing_sum", static_cast<std::int64_t>(m.drawing.sum));
        sim::report("finding_count", static_cast<std::int64_t>(m.finding_count));
        std::string findings;
        for (const std::string& f : m.findings) {
            findings += f + '\n';
        }
        sim::report_bytes("findings", findings.data(), findings.size());
        sim::report_bytes("flag_rises", m.flag_rises.data(), m.flag_rises.size() * sizeof(sim::Time));
        sim::report_bytes("cue_changes", m.cue_changes.data(), m.cue_changes.size() * sizeof(CueChange));
    }

    // ---- Unicorn's callbacks ---------------------------------------------

    static void on_code(uc_engine*, std::uint64_t, std::uint32_t, void* self) {
        auto* e = static_cast<Engine*>(self);
        ++e->instructions;
        e->cycles_milli += e->cpi_milli;
    }

    static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t, void* self) {
        auto* e = static_cast<Engine*>(self);
        e->sync();
        e->track_stack(e->reg(UC_ARM_REG_SP));
        if (address == e->idle_hint) {
            if (!e->allow_idle_block) {
                e->pause = Pause::Idle;
                uc_emu_stop(uc);
                return;
            }
        }
        e->allow_idle_block = false;
        // Only something pending is worth fetching the core's masks for.
        if (e->board.nvic.anything_pending()) {
            e->sync_masks();
            if (e->board.nvic.exception_to_take() != 0) {
                e->pause = Pause::Interrupt;
                uc_emu_stop(uc);
            }
        }
    }

    static void on_interrupt(uc_engine* uc, std::uint32_t number, void* self) {
        auto* e = static_cast<Engine*>(self);
        constexpr std::uint32_t EXCEPTION_EXIT = 8;
        if (number == EXCEPTION_EXIT) {
            e->pause = Pause::ExceptionReturn;
        } else {
            e->error = fmt::format("processor exception {} at {}", number, e->image.describe(e->reg(UC_ARM_REG_PC)));
            e->pause = Pause::Error;
        }
        uc_emu_stop(uc);
    }

    static bool on_bad_access(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                              void* self) {
        auto* e = static_cast<Engine*>(self);
        const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        e->error = fmt::format("{} of {} bytes at 0x{:08x}, outside flash, RAM and the peripherals, in {}",
                               write ? "write" : "read", size, address, e->image.describe(e->reg(UC_ARM_REG_PC)));
        e->pause = Pause::Error;
        return false;
    }

    static void on_watched_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value,
                                 void* self) {
        auto* e = static_cast<Engine*>(self);
        const auto a = static_cast<std::uint32_t>(address);
        if (a >= e->frame_buffer && a < e->frame_buffer + e->frame_buffer_size) {
            if (e->sram[e->ready_flag - SRAM_BASE] == 0) {
                e->find(fmt::format("write to the frame buffer at 0x{:08x} while a frame is in flight, in {}", a,
                                    e->image.describe(e->reg(UC_ARM_REG_PC))));
            }
        } else if (a == e->ready_flag && size == 1 && value == 1) {
            e->sync();
            e->m.flag_rises.push_back(e->board.now());
            e->flag_rose = true;
            e->flag_rose_at = e->cycles();
        } else if (a == e->cue_index && size == 4) {
            e->sync();
            e->m.cue_changes.push_back({e->board.now(), static_cast<std::uint32_t>(value)});
        }
    }

    static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* window_self) {
        auto* w = static_cast<Window*>(window_self);
        Engine& e = *w->engine;
        e.sync();
        std::uint32_t value = 0;
        const std::uint32_t address = w->base + static_cast<std::uint32_t>(offset);
        if (!e.board.bus.read(address, size, value)) {
            e.stray(address, false);
        }
        return value;
    }

    static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* window_self) {
        auto* w = static_cast<Window*>(window_self);
        Engine& e = *w->engine;
        e.sync();
        const std::uint32_t address = w->base + static_cast<std::uint32_t>(offset);
        constexpr std::uint32_t TIM2_CR1 = 0x40000000;
        if (address == TIM2_CR1 && (value & 1U) != 0U && e.flag_rose) {
            e.m.drawing.add(e.cycles() - e.flag_rose_at);  // the frame starts: drawing it is over
            e.flag_rose = false;
        }
        if (!e.board.bus.write(address, size, static_cast<std::uint32_t>(value))) {
            e.stray(address, true);
        }
    }

    // Nothing answers inside a peripheral window: a bus fault, taken as HardFault.
    void stray(std::uint32_t address, bool write) {
        find(fmt::format("{} at 0x{:08x}, where no peripheral answers, in {}", write ? "write" : "read", address,
                         image.describe(reg(UC_ARM_REG_PC))));
        board.nvic.pend(sim::EXCEPTION_HARDFAULT);
    }

    struct Window {
        Engine* engine;
        std::uint32_t base;
    };
    Window peripheral_window{this, PERIPHERAL_BASE};
    Window core_window{this, CORE_BASE};
    Window dwt_window{this, DWT_BASE};

    void check(uc_err err, const char* what) {
        if (err != UC_ERR_OK) {
            throw std::runtime_error(fmt::format("unicorn: {}: {}", what, uc_strerror(err)));
        }
    }

    void set_up() {
        check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
        check(uc_mem_map_ptr(uc, FLASH_BASE, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "flash");
        check(uc_mem_map_ptr(uc, 0, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "boot alias");
        check(uc_mem_map_ptr(uc, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL, sram.data()), "sram");
        check(uc_mmio_map(uc, PERIPHERAL_BASE, PERIPHERAL_SIZE, mmio_read, &peripheral_window, mmio_write,
                          &peripheral_window),
              "peripherals");
        check(uc_mmio_map(uc, CORE_BASE, CORE_SIZE, mmio_read, &core_window, mmio_write, &core_window), "core");
        check(uc_mmio_map(uc, DWT_BASE, DWT_SIZE, mmio_read, &dwt_window, mmio_write, &dwt_window), "DWT");
        // The board's DMA reads the same RAM and flash the image runs from.
        board.bus.add_memory(FLASH_BASE, FLASH_SIZE, false, flash.data());
        board.bus.add_memory(SRAM_BASE, SRAM_SIZE, true, sram.data());

        for (const elf::Segment& s : image.segments()) {
            if (s.bytes.empty()) {
                continue;  // zero-initialised RAM: start-up clears it
            }
            const bool in_flash = s.load_address >= FLASH_BASE && s.load_address + s.bytes.size() <= FLASH_BASE + FLASH_SIZE;
            if (!in_flash) {
                throw std::runtime_error(fmt::format("a segment loads at 0x{:08x}, outside flash", s.load_address));
            }
            std::memcpy(flash.data() + (s.load_address - FLASH_BASE), s.bytes.data(), s.bytes.size());
        }

        idle_hint = symbol("platform_idle_hint");
        const auto wait = image.symbol("waitForCue");
        cue_wait = wait ? wait->address : 0;
        cue_wait_end = wait ? wait->address + wait->size : 0;
        const auto buffer = image.symbol("WS2812_IO_framedata");
        frame_buffer = buffer ? buffer->address : 0;
        frame_buffer_size = buffer ? buffer->size : 0;
        ready_flag = symbol("WS2812_TX");
        cue_index = symbol("instrNum");
        stack_top = symbol("_estack");
        stack_bottom = stack_top - 1024;
        m.lowest_sp = stack_top;

        uc_hook h;
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, 1, 0), "code hook");
        hooks.push_back(h);
        check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0), "block hook");
        hooks.push_back(h);
        check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0), "interrupts");
        hooks.push_back(h);
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_bad_access), this, 1, 0),
              "bad accesses");
        hooks.push_back(h);
        const std::uint32_t watched_low = std::min({frame_buffer, ready_flag, cue_index});
        const std::uint32_t watched_high = std::max({frame_buffer + frame_buffer_size, ready_flag + 1, cue_index + 4});
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_watched_write), this, watched_low,
                          watched_high - 1),
              "watched writes");
        hooks.push_back(h);
    }

    [[noreturn]] void run() {
        // Reset: the core loads SP and PC from the table at address 0.
        set_reg(UC_ARM_REG_SP, word(0));
        execute(word(4), NEVER_EXECUTED, 0);
        stop(sim::StopReason::Fault, reg(UC_ARM_REG_PC));  // never reached: the run ends from inside
    }

    // Runs from `pc` until execution reaches `until` (in the thread mode it
    // started in), taking interrupts and skipping idle spins on the way. With
    // `steps`, stops after that many instructions instead.
    void execute(std::uint32_t pc, std::uint32_t until, std::size_t steps) {
        for (;;) {
            pause = Pause::None;
            allow_idle_block = (pc & ~1U) == idle_hint;
            const uc_err err = uc_emu_start(uc, pc | 1U, until, 0, steps);
            if (err != UC_ERR_OK && pause == Pause::None) {
                error = fmt::format("{} at {}", uc_strerror(err), image.describe(reg(UC_ARM_REG_PC)));
                pause = Pause::Error;
            }
            pc = reg(UC_ARM_REG_PC);
            switch (pause) {
            case Pause::Interrupt: take_pending(false); break;
            case Pause::ExceptionReturn: exception_return(); break;
            case Pause::Idle: idle(); break;
            case Pause::Error: fault(error); break;
            case Pause::None: return;  // reached `until`, or ran its steps
            }
            pc = reg(UC_ARM_REG_PC);
        }
    }

    // Calls code at `function` with up to four arguments and, unless
    // `before` is NO_EXCEPTION, `exception` forced in just before its
    // instruction number `before` (0 = its first); returns r1:r0.
    std::uint64_t call(std::uint32_t function, const std::vector<std::uint32_t>& arguments, std::size_t before,
                       int exception) {
        constexpr std::uint32_t RETURN_ADDRESS = FLASH_BASE + FLASH_SIZE - 4;  // never code: past the image
        constexpr int ARGUMENT_REGISTERS[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
        for (std::size_t i = 0; i < arguments.size() && i < 4; ++i) {
            set_reg(ARGUMENT_REGISTERS[i], arguments[i]);
        }
        set_reg(UC_ARM_REG_SP, stack_top);
        set_reg(UC_ARM_REG_LR, RETURN_ADDRESS | 1U);
        set_reg(UC_ARM_REG_PC, function | 1U);
        std::uint32_t pc = function;
        if (before != Emulator::NO_EXCEPTION) {
            if (before > 0) {
                // Code translated without the instruction count would run past it.
                uc_ctl_flush_tlb(uc);
                execute(pc, RETURN_ADDRESS, before);
                pc = reg(UC_ARM_REG_PC);
            }
            if ((pc & ~1U) != RETURN_ADDRESS) {
                board.nvic.pend(exception);
                take_pending(false);
                pc = reg(UC_ARM_REG_PC);
            }
        }
        for (;;) {
            while ((pc & ~1U) != RETURN_ADDRESS) {
                execute(pc, RETURN_ADDRESS, 0);
                pc = reg(UC_ARM_REG_PC);
            }
            // An exception raised by the last block (a bus fault) is still due.
            sync_masks();
            if (board.nvic.exception_to_take() == 0) {
                break;
            }
            take_pending(false);
            pc = reg(UC_ARM_REG_PC);
        }
        return (static_cast<std::uint64_t>(reg(UC_ARM_REG_R1)) << 32) | reg(UC_ARM_REG_R0);
    }

    void poke(std::uint32_t address, const void* bytes, std::size_t size) { uc_mem_write(uc, address, bytes, size); }

    // A fault the chip would take as HardFault; inside one, the core locks up.
    void fault(const std::string& what) {
        find(what);
        if (board.nvic.any_active_at_or_above(-1)) {
            stop(sim::StopReason::Fault, reg(UC_ARM_REG_PC));
        }
        enter(sim::EXCEPTION_HARDFAULT, false);
    }
};

Emulator::Emulator(const elf::Image& image, sim::Board& board, double cpi)
    : engine_(std::make_unique<Engine>(image, board, cpi)) {
    engine_->set_up();
}

Emulator::~Emulator() = default;

void Emulator::run() { engine_->run(); }

std::uint64_t Emulator::call_with_exception(const std::string& function, std::size_t before, int exception) {
    return engine_->call(engine_->symbol(function), {}, before, exception);
}

std::uint64_t Emulator::call(const std::string& function, const std::vector<std::uint32_t>& arguments) {
    return engine_->call(engine_->symbol(function), arguments, NO_EXCEPTION, 0);
}

std::uint64_t Emulator::call_at(std::uint32_t address, const std::vector<std::uint32_t>& arguments) {
    return engine_->call(address, arguments, NO_EXCEPTION, 0);
}

void Emulator::write_memory(std::uint32_t address, const void* bytes, std::size_t size) {
    engine_->poke(address, bytes, size);
}

const std::vector<std::string>& Emulator::findings() const { return engine_->m.findings; }

void Emulator::start_up_static_storage() {
    for (const elf::Segment& segment : engine_->image.segments()) {
        if (segment.address >= SRAM_BASE && segment.address + segment.memory_size <= SRAM_BASE + SRAM_SIZE) {
            std::vector<std::uint8_t> bytes(segment.memory_size, 0);
            std::copy(segment.bytes.begin(), segment.bytes.end(), bytes.begin());
            engine_->poke(segment.address, bytes.data(), bytes.size());
        }
    }
}

void Emulator::write_memory(const std::string& object, const void* bytes, std::size_t size) {
    engine_->poke(engine_->symbol(object), bytes, size);
}

std::uint32_t Emulator::address_of(const std::string& symbol) { return engine_->symbol(symbol); }

std::size_t Emulator::instructions_of(const std::string& function) {
    const auto s = engine_->image.symbol(function);
    if (!s) {
        throw std::runtime_error("the image has no function " + function);
    }
    return s->size / 2;  // at most: Thumb instructions are 2 or 4 bytes
}

}  // namespace emu
