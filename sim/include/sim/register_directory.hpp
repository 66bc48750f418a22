// Every register of the chip's reference map that can be read back, by its
// reference-manual name ("TIM2.PSC", "DMA1.CCR5", "NVIC.IP17"), with its fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

struct RegisterField {
    std::string_view name;
    unsigned lsb;
    unsigned width;
};

struct RegisterEntry {
    std::string_view name;
    std::uint32_t address;
    unsigned size;
    std::span<const RegisterField> fields;
};

// Constant data: a table of plain entries compiles in a moment where
// containers built at start-up took the compiler minutes.
std::span<const RegisterEntry> register_directory();

class Bus;
// Every register's value as the model holds it, read without side effects.
std::map<std::string, std::uint32_t> dump_registers(Bus& bus);
// One peripheral's registers ("TIM2", any case), a line each, with the
// fields that are not zero; read without side effects. nullopt when the
// reference map has no such peripheral.
std::optional<std::string> describe_registers(Bus& bus, std::string_view peripheral);

}  // namespace sim
