#include "sim/gpio.hpp"

#include <algorithm>

#include "sim/chip_registers.hpp"
#include "sim/register_map.hpp"

namespace sim {

namespace {

namespace gpio = chip::GPIO;  // every port has the same layout
// A pin's CNF:MODE code in CRL (pins 0..7) or CRH (8..15), one group of bits
// a pin; MODE the low half of it, CNF the high.
constexpr unsigned CONFIG_BITS = gpio::CRL::MODE1.lsb - gpio::CRL::MODE0.lsb;
constexpr std::uint32_t CONFIG_CODE = (gpio::CRL::MODE0.mask | gpio::CRL::CNF0.mask) >> gpio::CRL::MODE0.lsb;
static_assert(gpio::CRL::MODE0.lsb == 0 && gpio::CRL::CNF0.lsb == gpio::CRL::MODE0.width &&
              gpio::CRH::MODE8.lsb == 0);
constexpr std::uint32_t PINS = gpio::ODR::ODR.mask;

constexpr RegisterDecl<GpioPort> reg(std::uint32_t offset) { return {gpio::BLOCK, offset}; }
}  // namespace

unsigned GpioPort::config_code(unsigned pin) const {
    const std::uint32_t reg = pin < 8 ? crl_ : crh_;
    return (reg >> (CONFIG_BITS * (pin % 8U))) & CONFIG_CODE;
}

// GPIO sits behind the APB2 bridge. The manual asks for word accesses; a
// halfword at a 16-bit register's own address (ODR, BRR: the DMA streams'
// way) reaches it whole, and any other narrow write reaches the whole
// register with its data repeated in every byte lane: a finding.
struct GpioRegisters {
    static constexpr RegisterMap MAP{
        gpio::BLOCK,
        {
            reg(gpio::CRL::OFFSET).in<&GpioPort::crl_>().then(&GpioPort::crl_written),
            reg(gpio::CRH::OFFSET).in<&GpioPort::crh_>().then(&GpioPort::crh_written),
            reg(gpio::IDR::OFFSET).reads(&GpioPort::idr).then(&GpioPort::idr_written),
            reg(gpio::ODR::OFFSET).in<&GpioPort::odr_>().then(&GpioPort::odr_written),
            // Write-only: they read as zero.
            reg(gpio::BSRR::OFFSET).then(&GpioPort::bsrr_written),
            reg(gpio::BRR::OFFSET).then(&GpioPort::brr_written),
            reg(gpio::LCKR::OFFSET).reads(&GpioPort::lckr).then(&GpioPort::lckr_written),
        },
    };
};

GpioPort::GpioPort(Port port, Scheduler& scheduler, Findings& findings, LogicAnalyser& analyser)
    : port_(port), name_{'G', 'P', 'I', 'O', static_cast<char>('A' + port), '\0'}, scheduler_(scheduler),
      report_(findings, scheduler), analyser_(analyser) {
    GpioRegisters::MAP.reset(*this);
}

std::uint32_t GpioPort::peek(std::uint32_t offset, unsigned size) {
    return GpioRegisters::MAP.peek(*this, offset, size);
}

// The read that ends the lock sequence returns LCKK still clear and sets it
// after: the step is taken once the value is.
std::uint32_t GpioPort::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t value = GpioRegisters::MAP.read(*this, report_, name_, offset, size);
    if ((offset & ~3U) == gpio::LCKR::OFFSET) {
        read_lckr();
    }
    return value;
}

void GpioPort::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    GpioRegisters::MAP.write(*this, report_, name_, offset, size, value);
}

void GpioPort::crl_written(std::uint32_t old_crl, std::uint32_t written) {
    crl_ = locked_configuration(old_crl, written, 0, gpio::BLOCK.at(gpio::CRL::OFFSET)->name);
    reconfigure();
}

void GpioPort::crh_written(std::uint32_t old_crh, std::uint32_t written) {
    crh_ = locked_configuration(old_crh, written, 8, gpio::BLOCK.at(gpio::CRH::OFFSET)->name);
    reconfigure();
}

void GpioPort::idr_written(std::uint32_t /*old_idr*/, std::uint32_t /*written*/) {
    report_(std::string(name_) + ".IDR: written, but it is read-only");
}

void GpioPort::odr_written(std::uint32_t /*old_odr*/, std::uint32_t /*written*/) { update(); }

void GpioPort::bsrr_written(std::uint32_t /*old_bsrr*/, std::uint32_t written) {
    // set wins over reset
    odr_ = (odr_ & ~gpio::BSRR::BR.get(written)) | gpio::BSRR::BS.get(written);
    update();
}

void GpioPort::brr_written(std::uint32_t /*old_brr*/, std::uint32_t written) {
    odr_ &= ~gpio::BRR::BR.get(written);
    update();
}

void GpioPort::lckr_written(std::uint32_t /*old_lckr*/, std::uint32_t written) { write_lckr(written); }

StreamPort* GpioPort::stream_port(std::uint32_t offset, unsigned size) {
    // What write() takes whole and without a finding: see apb_write.
    const bool whole = size == 4 || (size == 2 && gpio::ODR::WIDTH <= 16);
    return offset == gpio::ODR::OFFSET && whole ? this : nullptr;
}

void GpioPort::store(std::uint32_t value) {
    odr_ = value & PINS;
    update();
}

// RM0008 9.2.7: "LOCK key writing sequence: Write 1, Write 0, Write 1, Read
// 0, Read 1"; "during the LOCK Key Writing sequence, the value of LCK[15:0]
// must not change. Any error in the lock sequence will abort the lock."
// LCKy "can only be written when the LCKK bit is 0"; once set, LCKK stays
// until the next reset.
void GpioPort::write_lckr(std::uint32_t v) {
    if ((lckr_ & gpio::LCKR::LCKK.mask) != 0U) {
        report_(std::string(name_) + ".LCKR: written while the port is locked (LCKK); the chip ignores it");
        return;
    }
    const bool key = (v & gpio::LCKR::LCKK.mask) != 0U;
    const std::uint32_t pins = v & PINS;
    const bool next_key = lock_step_ == 2;  // after the 1 and the 0, a 1 again
    if ((lock_step_ == 1 || lock_step_ == 2) && key == next_key && pins == (lckr_ & PINS)) {
        ++lock_step_;
    } else {
        lock_step_ = key ? 1U : 0U;  // a 1 written begins the sequence afresh
    }
    lckr_ = pins;
}

void GpioPort::read_lckr() {
    if (lock_step_ == 3) {
        lckr_ |= gpio::LCKR::LCKK.mask;  // this read returns 0; the next reads 1
    }
    lock_step_ = 0;
}

// A locked pin keeps its CNF:MODE code: "the port bit configuration cannot
// be modified until the next reset".
std::uint32_t GpioPort::locked_configuration(std::uint32_t old, std::uint32_t wanted, unsigned first_pin,
                                             const char* reg_name) {
    if ((lckr_ & gpio::LCKR::LCKK.mask) == 0U) {
        return wanted;
    }
    std::uint32_t kept = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if ((lckr_ >> (first_pin + i) & 1U) != 0U) {
            kept |= CONFIG_CODE << (CONFIG_BITS * i);
        }
    }
    if (((old ^ wanted) & kept) != 0U) {
        report_(std::string(name_) + "." + reg_name + ": a locked pin's configuration written (LCKR); the chip keeps it");
    }
    return (wanted & ~kept) | (old & kept);
}

void GpioPort::set_alternate_level(unsigned pin, bool high) {
    const auto bit = static_cast<std::uint16_t>(1U << pin);
    alternate_levels_ = static_cast<std::uint16_t>(high ? (alternate_levels_ | bit) : (alternate_levels_ & ~bit));
    update();
}

void GpioPort::set_debug_owned(std::uint16_t pins) {
    debug_owned_ = pins;
    reconfigure();
}

void GpioPort::reconfigure() {
    gpio_push_pull_ = gpio_open_drain_ = alternate_push_pull_ = alternate_open_drain_ = pulled_inputs_ = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        const auto bit = static_cast<std::uint16_t>(1U << pin);
        if ((debug_owned_ & bit) != 0) {
            continue;
        }
        const unsigned code = config_code(pin);
        const unsigned mode = gpio::CRL::MODE0.get(code);
        const unsigned cnf = gpio::CRL::CNF0.get(code);
        std::uint16_t* group = nullptr;
        if (mode == 0) {
            group = cnf == 2 ? &pulled_inputs_ : nullptr;
        } else {
            static constexpr std::uint16_t GpioPort::* outputs[] = {
                &GpioPort::gpio_push_pull_, &GpioPort::gpio_open_drain_, &GpioPort::alternate_push_pull_,
                &GpioPort::alternate_open_drain_};
            group = &(this->*outputs[cnf]);
        }
        if (group != nullptr) {
            *group = static_cast<std::uint16_t>(*group | bit);
        }
    }
    update();
}

// Every pin change of a stream passes here, a batch at a time: kept inline in store_run.
[[gnu::always_inline]] inline void GpioPort::settle(Time now) {
    const auto odr = static_cast<std::uint16_t>(odr_);
    const std::uint16_t levels = levels_for(odr);
    const std::uint16_t driven = driven_for(odr);
    if (levels == levels_ && driven == driven_) {
        return;  // a write that changes no pin, such as the same word again
    }
    levels_ = levels;
    driven_ = driven;
    analyser_.record(port_, now, levels_, driven_);
}

void GpioPort::update() { settle(scheduler_.now()); }

void GpioPort::store_run(std::span<const TimedStore> stores) {
    for (const TimedStore& s : stores) {
        odr_ = s.value & PINS;
        settle(s.time);
    }
}

// Where no open-drain output follows ODR, the driven pins stand while the
// configuration does, and each store's levels follow from its value alone:
// the stores reach the record as runs of levels, a piece at a time.
void GpioPort::store_periods(const PeriodicStores& stores) {
    static_assert(PeriodicStores::MAX_SLOTS <= PinRun::MAX_SLOTS);
    if (gpio_open_drain_ != 0 || stores.periods == 0 || stores.slots == 0) {
        store_one_by_one(stores);
        return;
    }
    PinRun run;
    run.period = stores.period;
    run.slots = stores.slots;
    run.driven = driven_for(0);
    for (unsigned j = 0; j < stores.slots; ++j) {
        run.offset[j] = stores.slot[j].offset;
        if (stores.slot[j].step == 0) {
            run.held[j] = levels_for(static_cast<std::uint16_t>(stores.item(0, j)));
        } else {
            run.varying |= 1U << j;
        }
    }
    const unsigned varying = run.varying_count();
    run_levels_.resize(std::size_t{RUN_PIECE} * varying);
    // levels_for, taken apart: ODR's pins that reach the levels, and the rest.
    const auto through = static_cast<std::uint16_t>(gpio_push_pull_ | pulled_inputs_);
    const std::uint16_t others = levels_for(0);
    for (std::uint64_t first = 0; first < stores.periods; first += RUN_PIECE) {
        const std::uint64_t periods = std::min<std::uint64_t>(RUN_PIECE, stores.periods - first);
        for (unsigned j = 0, rank = 0; j < stores.slots; ++j) {
            if ((run.varying >> j & 1U) == 0U) {
                continue;
            }
            const PeriodicStores::Slot& slot = stores.slot[j];
            const std::uint8_t* from = slot.source + first * slot.step;
            std::uint16_t* to = run_levels_.data() + rank++;
            const auto each = [&](auto load) {
                for (std::uint64_t k = 0; k < periods; ++k, from += slot.step, to += varying) {
                    *to = static_cast<std::uint16_t>((load(from) & through) | others);
                }
            };
            switch (slot.size) {
            case 1: each([](const std::uint8_t* at) { return std::uint16_t{*at}; }); break;
            case 2: each([](const std::uint8_t* at) { return static_cast<std::uint16_t>(load_item(at, 2)); }); break;
            default: each([](const std::uint8_t* at) { return static_cast<std::uint16_t>(load_item(at, 4)); }); break;
            }
        }
        run.start = stores.start + first * stores.period;
        run.varied = run_levels_.data();
        run.begin = 0;
        run.end = static_cast<std::size_t>(periods) * stores.slots;
        analyser_.record_run(port_, run);
    }
    odr_ = stores.item(stores.periods - 1, stores.slots - 1) & PINS;
    levels_ = levels_for(static_cast<std::uint16_t>(odr_));
    driven_ = run.driven;
}

}  // namespace sim
