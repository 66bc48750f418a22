// Every register of the chip's reference map that can be read back, by its
// reference-manual name ("TIM2.PSC", "DMA1.CCR5", "NVIC.IP17").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct RegisterEntry {
    std::string_view name;
    std::uint32_t address;
    unsigned size;
};

const std::vector<RegisterEntry>& register_directory();

class Bus;
// Every register's value as the model holds it, read without side effects.
std::map<std::string, std::uint32_t> dump_registers(Bus& bus);

}  // namespace sim
