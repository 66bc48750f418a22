#include <cctype>
#include <cstdio>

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

namespace {

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> describe_registers(Bus& bus, std::string_view peripheral) {
    std::string text;
    bool known = false;
    for (const RegisterEntry& entry : register_directory()) {
        const std::size_t dot = entry.name.find('.');
        if (!same_letters(entry.name.substr(0, dot), peripheral)) {
            continue;
        }
        known = true;
        const std::string_view name = entry.name.substr(dot + 1);
        std::uint32_t value = 0;
        char line[64];
        if (!bus.peek(entry.address, entry.size, value)) {
            std::snprintf(line, sizeof line, "%-8.*s (not modelled)\n", static_cast<int>(name.size()), name.data());
            text += line;
            continue;
        }
        std::snprintf(line, sizeof line, "%-8.*s 0x%08x", static_cast<int>(name.size()), name.data(), value);
        text += line;
        for (const RegisterField& field : entry.fields) {
            const std::uint32_t mask = field.width >= 32 ? ~0U : (1U << field.width) - 1U;
            const std::uint32_t bits = (value >> field.lsb) & mask;
            if (bits == 0) {
                continue;
            }
            text += ' ';
            text += field.name;
            if (field.width > 1) {
                text += '=' + std::to_string(bits);
            }
        }
        text += '\n';
    }
    if (!known) {
        return std::nullopt;
    }
    return text;
}

}  // namespace sim
