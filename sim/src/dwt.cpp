#include "sim/dwt.hpp"

#include <cstdio>

#include "sim/chip_registers.hpp"

namespace sim {

namespace {

namespace ctrl = chip::DWT::CTRL;
namespace demcr = chip::CoreDebug::DEMCR;
// NUMCOMP is read-only: the Cortex-M3 has four comparators, as the reset
// value shows.
constexpr std::uint32_t CTRL_NUMCOMP = ctrl::RESET & ctrl::NUMCOMP.mask;
constexpr std::uint32_t CTRL_WRITABLE = ~ctrl::NUMCOMP.mask;
// Vector catch and the debug monitor act on halting debug, which no CPU
// side models.
constexpr std::uint32_t DEMCR_UNMODELLED = demcr::WRITABLE & ~demcr::TRCENA.mask;

}  // namespace

bool Dwt::counting() const { return (demcr_ & demcr::TRCENA.mask) != 0U && (ctrl_ & ctrl::CYCCNTENA.mask) != 0U; }

std::uint32_t Dwt::cycle_count() const {
    if (!counting()) {
        return held_;
    }
    return held_ + static_cast<std::uint32_t>(rcc_.core_cycles() - held_at_);  // wraps as the chip's does
}

void Dwt::hold() {
    held_ = cycle_count();
    held_at_ = rcc_.core_cycles();
}

std::uint32_t Dwt::read_dwt(std::uint32_t offset, unsigned size) {
    std::uint32_t word = 0;
    switch (offset & ~3U) {
    case ctrl::OFFSET: word = ctrl_ | CTRL_NUMCOMP; break;
    case chip::DWT::CYCCNT::OFFSET: word = cycle_count(); break;
    default: report_.no_register("DWT", offset & ~3U, false); break;
    }
    return narrow_read(word, offset, size);
}

void Dwt::write_dwt(std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (offset & ~3U) {
    case ctrl::OFFSET: {
        hold();
        ctrl_ = merge_narrow_write(ctrl_, offset, size, value) & CTRL_WRITABLE;
        if ((ctrl_ & ~ctrl::CYCCNTENA.mask) != 0U) {
            // The comparators, the other profiling counters and the trace
            // events: bits the reference does not name one by one.
            char text[96];
            std::snprintf(text, sizeof text, "DWT_CTRL: bits 0x%07X set, which the board does not model",
                          static_cast<unsigned>(ctrl_ & ~ctrl::CYCCNTENA.mask));
            report_(text);
        }
        break;
    }
    case chip::DWT::CYCCNT::OFFSET:
        hold();
        held_ = merge_narrow_write(held_, offset, size, value);
        break;
    default: report_.no_register("DWT", offset & ~3U, true); break;
    }
}

std::uint32_t Dwt::read_debug(std::uint32_t offset, unsigned size) {
    // The halting debug registers read as 0: no debugger is attached.
    const std::uint32_t word = (offset & ~3U) == demcr::OFFSET ? demcr_ : 0U;
    return narrow_read(word, offset, size);
}

void Dwt::write_debug(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const chip::Register* reg = chip::CoreDebug::BLOCK.at(offset & ~3U);
    if ((offset & ~3U) != demcr::OFFSET) {
        report_(std::string("CoreDebug.") + reg->name + ": written, but halting debug is not modelled");
        return;
    }
    hold();
    const std::uint32_t merged = merge_narrow_write(demcr_, offset, size, value);
    report_.unmodelled("CoreDebug", *reg, merged & ~demcr_, DEMCR_UNMODELLED);
    demcr_ = merged & demcr::WRITABLE;
}

}  // namespace sim
