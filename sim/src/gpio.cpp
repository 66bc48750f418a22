#include "sim/gpio.hpp"

namespace sim {

namespace {

constexpr std::uint32_t SWJ_CFG_SHIFT = 24;
constexpr std::uint32_t SWJ_CFG = 0x7U << SWJ_CFG_SHIFT;

}  // namespace

unsigned GpioPort::config_code(unsigned pin) const {
    const std::uint32_t reg = pin < 8 ? crl_ : crh_;
    return (reg >> (4U * (pin % 8U))) & 0xFU;
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned size) {
    static_cast<void>(size);
    switch (offset & ~3U) {
    case 0x00: return crl_;
    case 0x04: return crh_;
    case 0x08: return levels_;  // IDR
    case 0x0C: return odr_;
    case 0x18: return lckr_;
    default: return 0;  // BSRR and BRR read as zero
    }
}

void GpioPort::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    if (offset == 0x0C && size >= 2) {
        odr_ = value & 0xFFFFU;
        update();
        return;
    }
    switch (offset & ~3U) {
    case 0x00:
        crl_ = merge_narrow_write(crl_, offset, size, value);
        reconfigure();
        break;
    case 0x04:
        crh_ = merge_narrow_write(crh_, offset, size, value);
        reconfigure();
        break;
    case 0x0C: odr_ = merge_narrow_write(odr_, offset, size, value) & 0xFFFFU; break;
    case 0x10: {
        const std::uint32_t bsrr = merge_narrow_write(0, offset, size, value);
        odr_ = (odr_ & ~(bsrr >> 16)) | (bsrr & 0xFFFFU);  // set wins over reset
        break;
    }
    case 0x14: odr_ &= ~(value & 0xFFFFU); break;
    case 0x18: lckr_ = value & 0x1FFFFU; break;
    default: return;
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

std::uint32_t Afio::read(std::uint32_t offset, unsigned size) {
    static_cast<void>(size);
    switch (offset & ~3U) {
    case 0x00: return evcr_;
    case 0x04: return mapr_ & ~SWJ_CFG;
    case 0x08:
    case 0x0C:
    case 0x10:
    case 0x14: return exticr_[((offset & ~3U) - 0x08U) / 4U];
    case 0x1C: return mapr2_;
    default: return 0;
    }
}

std::uint32_t Afio::peek(std::uint32_t offset, unsigned size) {
    return (offset & ~3U) == 0x04 ? mapr_ : read(offset, size);
}

void Afio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
    switch (offset & ~3U) {
    case 0x00: evcr_ = value & 0xFFU; break;
    case 0x04:
        mapr_ = merge_narrow_write(mapr_, offset, size, value);
        apply_debug_pins();
        break;
    case 0x08:
    case 0x0C:
    case 0x10:
    case 0x14: exticr_[((offset & ~3U) - 0x08U) / 4U] = value & 0xFFFFU; break;
    case 0x1C: mapr2_ = value; break;
    default: break;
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
