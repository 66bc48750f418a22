#include "native/native_cpu.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "platform/register.hpp"
#include "sim/exception_timing.hpp"

namespace native {

using namespace sim;

std::string symbol_at(const void* code_address) {
    Dl_info info{};
    if (dladdr(code_address, &info) == 0 || info.dli_sname == nullptr) {
        return "?";
    }
    std::string name = info.dli_sname;
    int status = 0;
    if (char* readable = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status); status == 0) {
        name = readable;
        std::free(readable);
        name = name.substr(0, name.find('('));  // the function's name, without its parameters
    }
    // The firmware's main is renamed in the PC build; report it as itself.
    return name == "firmware_main" ? "main" : name;
}

// Most accesses pass no event: time moves on without a look at the sources.
void NativeCpu::charge(Time cycles, const void* caller) {
    const Time target = scheduler_.now() + cycles * rcc_.core_cycle();
    if (target < control_.horizon() && scheduler_.pass_idle_to(target)) {
        return;
    }
    if (!control_.advance_to(target)) {
        stop(StopReason::Horizon, caller);
    }
}

std::uint32_t NativeCpu::read(std::uint32_t address, unsigned size, const void* caller) {
    charge(ACCESS_CYCLES, caller);
    std::uint32_t value = 0;
    if (!bus_.core_read(address, size, value)) {
        bus_error(address, caller);
    }
    take_pending();
    return value;
}

void NativeCpu::write(std::uint32_t address, unsigned size, std::uint32_t value, const void* caller) {
    charge(ACCESS_CYCLES, caller);
    if (!bus_.core_write(address, size, value)) {
        bus_error(address, caller);
    }
    take_pending();
}

std::uint32_t NativeCpu::read_mask(platform::CoreMask mask) const {
    switch (mask) {
    case platform::CoreMask::Primask: return nvic_.primask() ? 1U : 0U;
    case platform::CoreMask::Faultmask: return nvic_.faultmask() ? 1U : 0U;
    case platform::CoreMask::Basepri:
    case platform::CoreMask::BasepriMax: return nvic_.basepri();
    }
    return 0;
}

void NativeCpu::write_mask(platform::CoreMask mask, std::uint32_t value) {
    switch (mask) {
    case platform::CoreMask::Primask: nvic_.set_primask((value & 1U) != 0U); break;
    case platform::CoreMask::Faultmask: nvic_.set_faultmask((value & 1U) != 0U); break;
    case platform::CoreMask::Basepri: nvic_.set_basepri(static_cast<std::uint8_t>(value)); break;
    case platform::CoreMask::BasepriMax: nvic_.set_basepri_max(static_cast<std::uint8_t>(value)); break;
    }
    take_pending();
}

// Nothing answers at the address: a bus fault, which escalates to HardFault
// since the configurable faults are never enabled.
void NativeCpu::bus_error(std::uint32_t address, const void* caller) {
    char text[96];
    std::snprintf(text, sizeof text, "bus error at 0x%08X in %s", static_cast<unsigned>(address),
                  symbol_at(caller).c_str());
    bus_errors_.emplace_back(text);
    nvic_.pend(EXCEPTION_HARDFAULT);
}

void NativeCpu::idle(const void* caller) {
    if (idle_observer_ != nullptr) {
        idle_observer_(scheduler_.now(), caller);
    }
    if (const std::optional<StopReason> end = control_.run_until_attention()) {
        stop(*end, caller);
    }
    take_pending();
}

void NativeCpu::take_pending() {
    for (int exception = nvic_.exception_to_take(); exception != 0; exception = nvic_.exception_to_take()) {
        run_handler(exception);
    }
}

void NativeCpu::run_handler(int exception) {
    // A return straight into another pending exception chains to it without
    // unstacking and stacking again.
    charge(tail_chaining_ ? TAIL_CHAIN_CYCLES : EXCEPTION_ENTRY_CYCLES, nullptr);
    tail_chaining_ = false;
    if (vectors_ == nullptr) {
        control_.stop(StopReason::Fault, "an exception with no vector table");
    }
    nvic_.activate(exception);
    vectors_[exception - 1]();
    nvic_.deactivate(exception);
    if (nvic_.exception_to_take() != 0) {
        tail_chaining_ = true;
    } else {
        charge(EXCEPTION_RETURN_CYCLES, nullptr);
    }
}

void NativeCpu::stop(StopReason reason, const void* where) {
    control_.stop(reason, where == nullptr ? std::string("?") : symbol_at(where));
}

}  // namespace native

// ---- The firmware's side of the seam --------------------------------------

namespace {
native::NativeCpu* active_cpu = nullptr;
}

namespace native {

void activate(NativeCpu& cpu) { active_cpu = &cpu; }

NativeCpu::~NativeCpu() {
    if (active_cpu == this) {
        active_cpu = nullptr;
    }
}

}  // namespace native

namespace platform::host {

std::uint32_t bus_read(std::uint32_t address, unsigned size) noexcept {
    return active_cpu->read(address, size, __builtin_return_address(0));
}

void bus_write(std::uint32_t address, unsigned size, std::uint32_t value) noexcept {
    active_cpu->write(address, size, value, __builtin_return_address(0));
}

std::uint32_t mask_read(CoreMask mask) noexcept { return active_cpu->read_mask(mask); }

void mask_write(CoreMask mask, std::uint32_t value) noexcept { active_cpu->write_mask(mask, value); }

}  // namespace platform::host

extern "C" void platform_idle_hint() { active_cpu->idle(__builtin_return_address(0)); }
