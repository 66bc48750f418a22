#include "sim/host_cpu.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "platform/register.hpp"

namespace sim {

const char* to_string(StopReason reason) {
    switch (reason) {
    case StopReason::Horizon: return "horizon";
    case StopReason::Quiescent: return "quiescent";
    case StopReason::ScenarioDone: return "scenario done";
    case StopReason::Fault: return "fault";
    case StopReason::Watchdog: return "watchdog";
    case StopReason::Crashed: return "crashed";
    }
    return "?";
}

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

void HostCpu::charge(Time cycles, const void* caller) {
    const Time until = scheduler_.now() + cycles * rcc_.core_cycle();
    if (until >= horizon_) {
        scheduler_.run_until(horizon_);
        stop(StopReason::Horizon, caller);
    }
    scheduler_.run_until(until);
}

std::uint32_t HostCpu::read(std::uint32_t address, unsigned size, const void* caller) {
    charge(ACCESS_CYCLES, caller);
    std::uint32_t value = 0;
    if (!bus_.read(address, size, value)) {
        bus_error(address, caller);
    }
    take_pending();
    return value;
}

void HostCpu::write(std::uint32_t address, unsigned size, std::uint32_t value, const void* caller) {
    charge(ACCESS_CYCLES, caller);
    if (!bus_.write(address, size, value)) {
        bus_error(address, caller);
    }
    take_pending();
}

std::uint32_t HostCpu::read_mask(platform::CoreMask mask) const {
    switch (mask) {
    case platform::CoreMask::Primask: return nvic_.primask() ? 1U : 0U;
    case platform::CoreMask::Faultmask: return nvic_.faultmask() ? 1U : 0U;
    case platform::CoreMask::Basepri:
    case platform::CoreMask::BasepriMax: return nvic_.basepri();
    }
    return 0;
}

void HostCpu::write_mask(platform::CoreMask mask, std::uint32_t value) {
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
void HostCpu::bus_error(std::uint32_t address, const void* caller) {
    char text[96];
    std::snprintf(text, sizeof text, "bus error at 0x%08X in %s", static_cast<unsigned>(address),
                  symbol_at(caller).c_str());
    faults_.emplace_back(text);
    nvic_.pend(EXCEPTION_HARDFAULT);
}

void HostCpu::idle(const void* caller) {
    if (idle_observer_ != nullptr) {
        idle_observer_(scheduler_.now(), caller);
    }
    if (progress_ != nullptr) {
        progress_->store(scheduler_.now(), std::memory_order_relaxed);
    }
    if (const std::optional<StopReason> end = run_until_attention()) {
        stop(*end, caller);
    }
    take_pending();
}

std::optional<StopReason> HostCpu::run_until_attention() {
    if (nvic_.any_active_at_or_above(-1)) {
        return StopReason::Fault;  // only a reset leaves a fault handler
    }
    // A waiting loop re-reads RAM, which only a handler or a DMA write into
    // memory can change: run the board until one of them may have happened.
    const std::uint64_t attention = scheduler_.attention();
    while (nvic_.exception_to_take() == 0 && scheduler_.attention() == attention) {
        if (!scheduler_.run_next(horizon_ - 1)) {
            if (scheduler_.next_due() == NEVER) {
                return StopReason::Quiescent;
            }
            scheduler_.run_until(horizon_);
            return StopReason::Horizon;
        }
    }
    return std::nullopt;
}

void HostCpu::take_pending() {
    for (int exception = nvic_.exception_to_take(); exception != 0; exception = nvic_.exception_to_take()) {
        run_handler(exception);
    }
}

void HostCpu::run_handler(int exception) {
    // A return straight into another pending exception chains to it without
    // unstacking and stacking again.
    charge(tail_chaining_ ? TAIL_CHAIN_CYCLES : ENTRY_CYCLES, nullptr);
    tail_chaining_ = false;
    nvic_.activate(exception);
    vectors_[exception - 1]();
    nvic_.deactivate(exception);
    if (nvic_.exception_to_take() != 0) {
        tail_chaining_ = true;
    } else {
        charge(RETURN_CYCLES, nullptr);
    }
}

void HostCpu::stop(StopReason reason, const void* where) {
    stop_(reason, where == nullptr ? std::string("?") : symbol_at(where));
    std::abort();  // the stop handler never returns
}

}  // namespace sim

// ---- The firmware's side of the seam --------------------------------------

namespace {
sim::HostCpu* active_cpu = nullptr;
}

namespace sim {
void activate(HostCpu& cpu) { active_cpu = &cpu; }
}  // namespace sim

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
