#include "sim/dwt.hpp"

#include <cstdio>

#include "sim/chip_registers.hpp"

namespace sim {

namespace {

namespace dwt = chip::DWT;
namespace ctrl = chip::DWT::CTRL;
namespace debug = chip::CoreDebug;
namespace demcr = chip::CoreDebug::DEMCR;
// NUMCOMP is read-only: the Cortex-M3 has four comparators, as the reset
// value shows.
constexpr std::uint32_t CTRL_NUMCOMP = ctrl::RESET & ctrl::NUMCOMP.mask;
constexpr const char* NO_HALTING_DEBUG = "halting debug is not modelled";

}  // namespace

// Both blocks are on the core's private peripheral bus: a byte or halfword
// write reaches its own bytes. DWT_CTRL keeps every bit written, as the
// reference names only CYCCNTENA and NUMCOMP of its fields; the others are
// findings in its handler. Vector catch and the debug monitor act on halting
// debug, which no CPU side models.
struct DwtRegisters {
    static constexpr RegisterMap DWT{
        dwt::BLOCK,
        {
            RegisterDecl<Dwt>(dwt::BLOCK, ctrl::OFFSET).reads(&Dwt::ctrl_value).then(&Dwt::ctrl_written),
            RegisterDecl<Dwt>(dwt::BLOCK, dwt::CYCCNT::OFFSET)
                .reads(&Dwt::cycle_count)
                .then(&Dwt::cyccnt_written),
        },
    };
    static constexpr RegisterMap DEBUG{
        debug::BLOCK,
        {
            RegisterDecl<Dwt>(debug::BLOCK, debug::DHCSR::OFFSET).write_not_modelled(NO_HALTING_DEBUG),
            RegisterDecl<Dwt>(debug::BLOCK, debug::DCRSR::OFFSET).write_not_modelled(NO_HALTING_DEBUG),
            RegisterDecl<Dwt>(debug::BLOCK, debug::DCRDR::OFFSET).write_not_modelled(NO_HALTING_DEBUG),
            RegisterDecl<Dwt>(debug::BLOCK, demcr::OFFSET)
                .in<&Dwt::demcr_>()
                .then(&Dwt::demcr_written)
                .unimplemented_except(demcr::TRCENA)
                .reported_when_newly_set(),
        },
    };
};

Dwt::Dwt(Scheduler& scheduler, Rcc& rcc, Findings& findings)
    : rcc_(rcc), report_(findings, scheduler),
      dwt_device_(DeclaredBlock<Dwt>::of<DwtRegisters::DWT>(*this, report_, "DWT")),
      debug_device_(DeclaredBlock<Dwt>::of<DwtRegisters::DEBUG>(*this, report_, "CoreDebug")) {
    DwtRegisters::DWT.reset(*this);
    DwtRegisters::DEBUG.reset(*this);
}

bool Dwt::counting(std::uint32_t ctrl, std::uint32_t demcr) {
    return (demcr & demcr::TRCENA.mask) != 0U && (ctrl & ctrl::CYCCNTENA.mask) != 0U;
}

std::uint32_t Dwt::cycle_count() const {
    if (!counting(ctrl_, demcr_)) {
        return held_;
    }
    return held_ + static_cast<std::uint32_t>(rcc_.core_cycles() - held_at_);  // wraps as the chip's does
}

void Dwt::hold(std::uint32_t ctrl, std::uint32_t demcr) {
    if (counting(ctrl, demcr)) {
        held_ += static_cast<std::uint32_t>(rcc_.core_cycles() - held_at_);
    }
    held_at_ = rcc_.core_cycles();
}

std::uint32_t Dwt::ctrl_value() const { return ctrl_ | CTRL_NUMCOMP; }

void Dwt::ctrl_written(const LaneWrite& write) {
    hold(ctrl_, demcr_);
    ctrl_ = ((ctrl_ & ~write.lanes) | write.value) & ~ctrl::NUMCOMP.mask;
    if ((ctrl_ & ~ctrl::CYCCNTENA.mask) != 0U) {
        // The comparators, the other profiling counters and the trace
        // events: bits the reference does not name one by one.
        char text[96];
        std::snprintf(text, sizeof text, "DWT_CTRL: bits 0x%07X set, which the board does not model",
                      static_cast<unsigned>(ctrl_ & ~ctrl::CYCCNTENA.mask));
        report_(text);
    }
}

void Dwt::cyccnt_written(const LaneWrite& write) {
    hold(ctrl_, demcr_);
    held_ = (held_ & ~write.lanes) | write.value;
}

void Dwt::demcr_written(std::uint32_t old_demcr, std::uint32_t /*written*/) { hold(ctrl_, old_demcr); }

}  // namespace sim
