// Calls into the image, for tests: a function of the image run on a fresh
// stack until it returns, with its arguments in r0-r3, interrupts taken as
// they come, and an exception forced in at a chosen instruction where asked.
#include <algorithm>
#include <stdexcept>

#include "emu/cortex_m3.hpp"
#include "platform/memory_map.hpp"

namespace emu {

namespace {

using platform::memory_map::FLASH;
using platform::memory_map::SRAM;

// Where a call returns to: never code, past the image.
constexpr std::uint32_t RETURN_ADDRESS = FLASH.base + FLASH.size - 4;
constexpr std::size_t NO_EXCEPTION = static_cast<std::size_t>(-1);

}  // namespace

// Calls code at `function` with up to four arguments and, unless `before`
// is NO_EXCEPTION, `exception` forced in just before its instruction
// number `before` (0 = its first); returns r1:r0.
std::uint64_t CortexM3::call_code(std::uint32_t function, const std::vector<std::uint32_t>& arguments,
                                  std::size_t before, int exception) {
    begin_call(function, RETURN_ADDRESS);
    constexpr CoreRegister ARGUMENT_REGISTERS[] = {CoreRegister::R0, CoreRegister::R1, CoreRegister::R2,
                                                   CoreRegister::R3};
    for (std::size_t i = 0; i < arguments.size() && i < 4; ++i) {
        write_register(ARGUMENT_REGISTERS[i], arguments[i]);
    }
    const auto returned = [this] { return (read_register(CoreRegister::PC) & ~1U) == RETURN_ADDRESS; };
    if (before != NO_EXCEPTION) {
        if (before > 0) {
            run_until(RETURN_ADDRESS, before);
        }
        if (!returned()) {
            board().nvic.pend(exception);
            take_exception();
        }
    }
    do {
        while (!returned()) {
            run_until(RETURN_ADDRESS, 0);
        }
        // An exception raised by the last block (a bus fault) is still due.
    } while (take_exception());
    return (static_cast<std::uint64_t>(read_register(CoreRegister::R1)) << 32) | read_register(CoreRegister::R0);
}

std::uint64_t CortexM3::call_with_exception(const std::string& function, std::size_t before, int exception) {
    return call_code(address_of(function), {}, before, exception);
}

std::uint64_t CortexM3::call(const std::string& function, const std::vector<std::uint32_t>& arguments) {
    return call_code(address_of(function), arguments, NO_EXCEPTION, 0);
}

std::uint64_t CortexM3::call_at(std::uint32_t address, const std::vector<std::uint32_t>& arguments) {
    return call_code(address, arguments, NO_EXCEPTION, 0);
}

void CortexM3::start_up_static_storage() {
    for (const elf::Segment& segment : image().segments()) {
        if (SRAM.contains(segment.address, segment.memory_size)) {
            std::vector<std::uint8_t> bytes(segment.memory_size, 0);
            std::copy(segment.bytes.begin(), segment.bytes.end(), bytes.begin());
            write_memory(segment.address, bytes.data(), bytes.size());
        }
    }
}

std::size_t CortexM3::instructions_of(const std::string& function) const {
    const auto s = image().symbol(function);
    if (!s) {
        throw std::runtime_error("the image has no function " + function);
    }
    return s->size / 2;  // at most: Thumb instructions are 2 or 4 bytes
}

}  // namespace emu
