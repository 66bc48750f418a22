#include "sim/bus.hpp"
#include "sim/register_directory.hpp"

namespace sim {

std::map<std::string, std::uint32_t> dump_registers(Bus& bus) {
    std::map<std::string, std::uint32_t> values;
    for (const RegisterEntry& entry : register_directory()) {
        std::uint32_t value = 0;
        if (bus.peek(entry.address, entry.size, value)) {
            values.emplace(entry.name, value);
        }
    }
    return values;
}

}  // namespace sim
