/*
 * Follows a running light show through hooks on the core: it times the TIM2 handler and the
 * drawing of frames, and notes rises of the ready flag and stores to the cue index. Drawing is
 * timed from the flag's rise to the start of TIM2, unless a wait for a cue comes between. The
 * hooks hold `this`, so the object must stay in place for as long as the core may call them.
 */
#include "emu/show_watch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/stm32f103.hpp"

namespace emu {

namespace {

constexpr int TIM2_EXCEPTION = platform::EXCEPTION_NUMBER_OF_IRQ0 + TIM2_IRQn;

}  // namespace

ShowWatch::ShowWatch(CortexM3& core) : core_(core) {
    const elf::Image& image = core.image();
    const auto wait = image.symbol("waitForCue");
    // Without the symbol both bounds are 0, an empty range that no caller falls in.
    cue_wait_ = wait ? wait->address : 0;
    cue_wait_end_ = wait ? wait->address + wait->size : 0;
    const auto buffer = image.symbol("WS2812_IO_framedata");
    frame_buffer_ = buffer ? buffer->address : 0;
    frame_buffer_size_ = buffer ? buffer->size : 0;
    ready_flag_ = core.address_of("WS2812_TX");
    cue_index_ = core.address_of("instrNum");

    // One watch over the three, so a store costs one call whichever it hits.
    const std::uint32_t first = std::min({frame_buffer_, ready_flag_, cue_index_});
    // The last address is inclusive: a four-byte index at 0x20000010 ends at 0x20000013. Other
    // variables may lie in the span, so on_write() checks the address again.
    const std::uint32_t last = std::max({frame_buffer_ + frame_buffer_size_, ready_flag_ + 1, cue_index_ + 4}) - 1;
    core.watch_writes(first, last,
                      [this](std::uint32_t address, unsigned size, std::uint32_t value) { on_write(address, size, value); });

    core.on_idle([this](std::uint32_t caller) {
        const bool waiting_for_cue = caller >= cue_wait_ && caller < cue_wait_end_;
        if (waiting_for_cue) {
            flag_rose_ = false;  // the next frame waits for its cue, not for its drawing
        }
        if (!show_began_ && waiting_for_cue) {
            show_began_ = true;
            show::report_show_began(core_.board());
        }
    });
    core.on_exception_entry([this](int exception) {
        if (exception == TIM2_EXCEPTION) {
            in_tim2_ = true;
            tim2_entered_at_ = core_.cycles();
        }
    });
    core.on_exception_return([this](int exception) {
        // A return counts only if its entry was seen. Handlers that interrupt TIM2 are included in
        // its time.
        if (exception == TIM2_EXCEPTION && in_tim2_) {
            m_.tim2_handler.add(core_.cycles() - tim2_entered_at_);
            in_tim2_ = false;
        }
    });
    // Starting TIM2 starts a frame: drawing it is over.
    core.before_peripheral_write([this](std::uint32_t address, unsigned, std::uint32_t value) {
        // CR1 is the timer's first register, so it has TIM2's own address. Clearing the flag makes
        // later writes to it in the same frame count for nothing.
        if (address == platform::TIM2.address && (value & platform::TIM_CR1_CEN) != 0U && flag_rose_) {
            m_.drawing.add(core_.cycles() - flag_rose_at_);
            flag_rose_ = false;
        }
    });
}

void ShowWatch::on_write(std::uint32_t address, unsigned size, std::uint32_t value) {
    if (address >= frame_buffer_ && address < frame_buffer_ + frame_buffer_size_) {
        // Starts at 1, so a finding is made only if the read brings back a 0.
        std::uint8_t ready = 1;
        core_.read_memory(ready_flag_, &ready, 1);
        if (ready == 0) {
            core_.find(fmt::format("write to the frame buffer at 0x{:08x} while a frame is in flight, in {}", address,
                                   core_.describe(core_.read_register(CoreRegister::PC))));
        }
    } else if (address == ready_flag_ && size == 1 && value == 1) {
        core_.sync_board();
        flag_rises_.push_back(core_.board().now());
        flag_rose_ = true;
        flag_rose_at_ = core_.cycles();
    } else if (address == cue_index_ && size == 4) {
        core_.sync_board();
        // A store that repeats the old value is noted too.
        cue_changes_.push_back({core_.board().now(), value});
    }
}

}  // namespace emu
