// GPIO ports.
//
// Where it departs from the chip:
// - A pin's level is what it would be driven to, instantly: no rise or fall
//   time, no output speed limit (the speed code is kept and checked by tests).
// - A floating or pulled input is recorded as not driven; its level is the
//   pull direction, low when floating (the board's pull-downs).
// - A halfword write at the address of a 16-bit register (ODR, BRR) is
//   taken whole, as the bridge delivers it, though the manual asks for word
//   accesses: the DMA streams write ODR so. Other narrow writes are findings
//   and reach the whole register, their data in every byte lane.
// - The lock sequence (LCKR) is followed write by write; any other access
//   to the port between its steps does not abort it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device.hpp"
#include "sim/logic_analyser.hpp"
#include "sim/scheduler.hpp"

namespace sim {

struct GpioRegisters;

class GpioPort : public Device, private StreamPort {
public:
    GpioPort(Port port, Scheduler& scheduler, Findings& findings, LogicAnalyser& analyser);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset, unsigned size) override;
    // ODR, written whole: a halfword at its address or a word.
    StreamPort* stream_port(std::uint32_t offset, unsigned size) override;

    // A peripheral's output for a pin in alternate-function mode.
    void set_alternate_level(unsigned pin, bool high);
    // Pins that belong to the debug port and are not GPIO.
    void set_debug_owned(std::uint16_t pins);

    std::uint16_t levels() const { return levels_; }
    std::uint16_t driven() const { return driven_; }
    // The 4-bit CNF:MODE code of a pin.
    unsigned config_code(unsigned pin) const;
    std::uint32_t odr() const { return odr_; }

private:
    friend struct GpioRegisters;

    // A write of ODR that stream_port gave out.
    void store(std::uint32_t value) override;
    void store_run(std::span<const TimedStore> stores) override;
    void store_periods(const PeriodicStores& stores) override;
    // The pins' levels and which are driven with ODR at `odr`, as the
    // configuration stands.
    std::uint16_t levels_for(std::uint16_t odr) const {
        return static_cast<std::uint16_t>((gpio_push_pull_ & odr) | (alternate_push_pull_ & alternate_levels_) |
                                          (pulled_inputs_ & odr));
    }
    std::uint16_t driven_for(std::uint16_t odr) const {
        return static_cast<std::uint16_t>(gpio_push_pull_ | alternate_push_pull_ | (gpio_open_drain_ & ~odr) |
                                          (alternate_open_drain_ & ~alternate_levels_));
    }
    std::uint32_t idr() const { return levels_; }
    std::uint32_t lckr() const { return lckr_; }
    void crl_written(std::uint32_t old_crl, std::uint32_t written);
    void crh_written(std::uint32_t old_crh, std::uint32_t written);
    void idr_written(std::uint32_t old_idr, std::uint32_t written);
    void odr_written(std::uint32_t old_odr, std::uint32_t written);
    void bsrr_written(std::uint32_t old_bsrr, std::uint32_t written);
    void brr_written(std::uint32_t old_brr, std::uint32_t written);
    void lckr_written(std::uint32_t old_lckr, std::uint32_t written);
    void reconfigure();
    void update();
    // update() at `now`, where the caller knows the time.
    void settle(Time now);
    void write_lckr(std::uint32_t v);
    void read_lckr();
    std::uint32_t locked_configuration(std::uint32_t old, std::uint32_t wanted, unsigned first_pin,
                                       const char* reg_name);

    Port port_;
    // "GPIOB": spelled once, as every write of a DMA stream passes it on.
    char name_[6];
    Scheduler& scheduler_;
    Reporter report_;
    LogicAnalyser& analyser_;
    std::uint32_t crl_ = 0;  // CRL, CRH, ODR: their reset values from the register map
    std::uint32_t crh_ = 0;
    std::uint32_t odr_ = 0;
    std::uint32_t lckr_ = 0;  // kept by the lock sequence, not by a plain store
    unsigned lock_step_ = 0;  // of the lock sequence: writes of 1, 0, 1 done, then the read of 0
    std::uint16_t alternate_levels_ = 0;
    std::uint16_t debug_owned_ = 0;
    // Derived from the configuration: which pins are pushed by what.
    std::uint16_t gpio_push_pull_ = 0;
    std::uint16_t gpio_open_drain_ = 0;
    std::uint16_t alternate_push_pull_ = 0;
    std::uint16_t alternate_open_drain_ = 0;
    std::uint16_t pulled_inputs_ = 0;
    std::uint16_t levels_ = 0;
    std::uint16_t driven_ = 0;
    // The levels of a run's varying stores, a piece of the run at a time:
    // a frame's row of bits or so, which the record hands on as one.
    static constexpr unsigned RUN_PIECE = 1024;
    std::vector<std::uint16_t> run_levels_;
};

}  // namespace sim
