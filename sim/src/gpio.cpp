#include "sim/gpio.hpp"

namespace sim {

namespace {

constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18;
constexpr std::uint32_t LCKR_LCKK = 1U << 16;
constexpr std::uint32_t SWJ_CFG_SHIFT = 24;
constexpr std::uint32_t SWJ_CFG = 0x7U << SWJ_CFG_SHIFT;
constexpr std::uint32_t EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, EXTICR4 = 0x14, MAPR2 = 0x1C;

}  // namespace

unsigned GpioPort::config_code(unsigned pin) const {
    const std::uint32_t reg = pin < 8 ? crl_ : crh_;
    return (reg >> (4U * (pin % 8U))) & 0xFU;
}

std::uint32_t GpioPort::register_at(std::uint32_t word) const {
    switch (word) {
    case CRL: return crl_;
    case CRH: return crh_;
    case IDR: return levels_;
    case ODR: return odr_;
    case LCKR: return lckr_;
    default: return 0;  // BSRR and BRR read as zero
    }
}

std::string GpioPort::name() const { return std::string("GPIO") + static_cast<char>('A' + port_); }

std::uint32_t GpioPort::peek(std::uint32_t offset, unsigned size) {
    return narrow_read(register_at(offset & ~3U), offset, size);
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned size) {
    if ((offset & ~3U) > LCKR) {
        report(name() + " offset " + hex(offset & ~3U) + ": read where no register is");
    }
    return peek(offset, size);
}

// GPIO sits behind the APB2 bridge. The manual asks for word accesses; a
// halfword at a 16-bit register's own address (ODR, BRR: the DMA streams'
// way) reaches it whole, and any other narrow write reaches the whole
// register with its data repeated in every byte lane: a finding.
void GpioPort::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word = offset & ~3U;
    static constexpr const char* NAMES[] = {"CRL", "CRH", "IDR", "ODR", "BSRR", "BRR", "LCKR"};
    static constexpr unsigned WIDTHS[] = {32, 32, 16, 16, 32, 16, 17};
    if (word > LCKR) {
        report(name() + " offset " + hex(word) + ": written where no register is");
        return;
    }
    const ApbWrite access = apb_write(offset, size, value, WIDTHS[word / 4U]);
    if (!access.as_addressed) {
        report(widened_write(name() + "." + NAMES[word / 4U], offset, size));
    }
    const std::uint32_t v = access.word;
    switch (word) {
    case CRL:
        crl_ = v;
        reconfigure();
        return;
    case CRH:
        crh_ = v;
        reconfigure();
        return;
    case IDR: report(name() + ".IDR: written, but it is read-only"); return;
    case ODR: odr_ = v & 0xFFFFU; break;
    case BSRR: odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFFU); break;  // set wins over reset
    case BRR: odr_ &= ~(v & 0xFFFFU); break;
    default:
        if ((v & LCKR_LCKK) != 0U) {
            report(name() + ".LCKR.LCKK: set, but port locking is not modelled");
        }
        lckr_ = v & 0x1FFFFU;
        return;
    }
    update();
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
        const unsigned mode = code & 0x3U;
        const unsigned cnf = code >> 2;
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

void GpioPort::update() {
    const auto odr = static_cast<std::uint16_t>(odr_);
    const std::uint16_t open_drain_low = static_cast<std::uint16_t>(
        (gpio_open_drain_ & ~odr) | (alternate_open_drain_ & ~alternate_levels_));
    const auto levels = static_cast<std::uint16_t>((gpio_push_pull_ & odr) | (alternate_push_pull_ & alternate_levels_) |
                                                   (pulled_inputs_ & odr));
    const auto driven = static_cast<std::uint16_t>(gpio_push_pull_ | alternate_push_pull_ | open_drain_low);
    if (levels == levels_ && driven == driven_) {
        return;  // a write that changes no pin, such as the same word again
    }
    levels_ = levels;
    driven_ = driven;
    analyser_.record(port_, scheduler_.now(), levels_, driven_);
}

std::uint32_t Afio::register_at(std::uint32_t word) const {
    switch (word) {
    case EVCR: return evcr_;
    case MAPR: return mapr_ & ~SWJ_CFG;
    case MAPR2: return mapr2_;
    default: return word >= EXTICR1 && word <= EXTICR4 ? exticr_[(word - EXTICR1) / 4U] : 0U;
    }
}

std::uint32_t Afio::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t word = offset & ~3U;
    if (word > MAPR2 || word == MAPR2 - 4U) {
        report("AFIO offset " + hex(word) + ": read where no register is");
    }
    return narrow_read(register_at(word), offset, size);
}

std::uint32_t Afio::peek(std::uint32_t offset, unsigned size) {
    const std::uint32_t word = offset & ~3U;
    return narrow_read(word == MAPR ? mapr_ : register_at(word), offset, size);
}

void Afio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t word = offset & ~3U;
    if (word > MAPR2 || word == MAPR2 - 4U) {
        report("AFIO offset " + hex(word) + ": written where no register is");
        return;
    }
    static constexpr const char* NAMES[] = {"EVCR", "MAPR", "EXTICR1", "EXTICR2", "EXTICR3", "EXTICR4", "", "MAPR2"};
    static constexpr unsigned WIDTHS[] = {8, 32, 16, 16, 16, 16, 0, 32};
    const ApbWrite access = apb_write(offset, size, value, WIDTHS[word / 4U]);
    if (!access.as_addressed) {
        report(widened_write(std::string("AFIO.") + NAMES[word / 4U], offset, size));
    }
    const std::uint32_t v = access.word;
    switch (word) {
    case EVCR:
        if ((v & (1U << 7)) != 0U) {
            report("AFIO.EVCR.EVOE: set, but the event output is not modelled");
        }
        evcr_ = v & 0xFFU;
        break;
    case MAPR:
        // Only the debug port's pins are modelled; a remap would move a
        // peripheral to pins the models do not wire.
        if ((v & ~SWJ_CFG & 0x001FFFFFU) != 0U) {
            report("AFIO.MAPR: remap bits " + hex(v & ~SWJ_CFG & 0x001FFFFFU) + " set, but remaps are not modelled");
        }
        mapr_ = v;
        apply_debug_pins();
        break;
    case MAPR2: mapr2_ = v; break;
    default: exticr_[(word - EXTICR1) / 4U] = v & 0xFFFFU; break;
    }
}

// Full SWJ owns PA13, PA14 (SW-DP) and PA15, PB3, PB4 (JTAG); 001 frees
// NJTRST (PB4); 010 leaves only SW-DP; 100 frees them all.
void Afio::apply_debug_pins() {
    const std::uint32_t swj = (mapr_ & SWJ_CFG) >> SWJ_CFG_SHIFT;
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    switch (swj) {
    case 0b000:
        a = (1U << 13) | (1U << 14) | (1U << 15);
        b = (1U << 3) | (1U << 4);
        break;
    case 0b001:
        a = (1U << 13) | (1U << 14) | (1U << 15);
        b = 1U << 3;
        break;
    case 0b010: a = (1U << 13) | (1U << 14); break;
    default: break;
    }
    port_a_.set_debug_owned(a);
    port_b_.set_debug_owned(b);
}

}  // namespace sim
