#include "sim/dwt.hpp"

#include <cstdio>

namespace sim {

namespace {

constexpr std::uint32_t CTRL_CYCCNTENA = 1U << 0;
constexpr std::uint32_t CTRL_NUMCOMP = 4U << 28;  // the Cortex-M3 has four comparators
constexpr std::uint32_t CTRL_WRITABLE = 0x0FFFFFFFU;
constexpr std::uint32_t DEMCR_TRCENA = 1U << 24;
constexpr std::uint32_t DEMCR_WRITABLE = 0x010F07F1U;  // TRCENA, the monitor bits, the vector catches
constexpr std::uint32_t DEMCR_OFFSET = 0x0C;

}  // namespace

bool Dwt::counting() const { return (demcr_ & DEMCR_TRCENA) != 0U && (ctrl_ & CTRL_CYCCNTENA) != 0U; }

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
    case 0x0: word = ctrl_ | CTRL_NUMCOMP; break;
    case 0x4: word = cycle_count(); break;
    default: break;
    }
    return size == 4 ? word : (word >> (8U * (offset & 3U))) & (size == 1 ? 0xFFU : 0xFFFFU);
}

void Dwt::write_dwt(std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (offset & ~3U) {
    case 0x0: {
        hold();
        ctrl_ = merge_narrow_write(ctrl_, offset, size, value) & CTRL_WRITABLE;
        if ((ctrl_ & ~CTRL_CYCCNTENA) != 0U) {
            char text[96];
            std::snprintf(text, sizeof text, "DWT_CTRL: bits 0x%07X set, which the board does not model",
                          static_cast<unsigned>(ctrl_ & ~CTRL_CYCCNTENA));
            findings_.report(scheduler_.now(), text);
        }
        break;
    }
    case 0x4:
        hold();
        held_ = merge_narrow_write(held_, offset, size, value);
        break;
    default: break;
    }
}

std::uint32_t Dwt::read_debug(std::uint32_t offset, unsigned size) {
    const std::uint32_t word = (offset & ~3U) == DEMCR_OFFSET ? demcr_ : 0U;
    return size == 4 ? word : (word >> (8U * (offset & 3U))) & (size == 1 ? 0xFFU : 0xFFFFU);
}

void Dwt::write_debug(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if ((offset & ~3U) == DEMCR_OFFSET) {
        hold();
        demcr_ = merge_narrow_write(demcr_, offset, size, value) & DEMCR_WRITABLE;
    }
}

}  // namespace sim
