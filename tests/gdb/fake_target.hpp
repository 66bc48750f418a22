// A toy Cortex-M3 for the protocol's tests: every instruction is two bytes
// and takes a microsecond; a table says which instructions store or load,
// and where. Enough to hit breakpoints and watchpoints as a core does.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gdb/target.hpp"

namespace gdb_test {

using gdb::BreakKind;
using gdb::Register;
using gdb::Stop;
using gdb::WatchKind;

class FakeTarget : public gdb::Target {
public:
    static constexpr std::uint32_t FLASH = 0x08000000;
    static constexpr std::uint32_t RAM = 0x20000000;
    static constexpr std::uint32_t RESET_PC = FLASH + 0x100;
    // The program ends here, unless it is endless.
    std::uint32_t end_pc = FLASH + 0x1000;
    bool endless = false;
    // Instructions that access memory: pc -> (address, size, stored value).
    struct Access {
        std::uint32_t address;
        std::uint32_t size;
        bool store;
        std::uint32_t value;
    };
    std::map<std::uint32_t, Access> accesses;
    // Cue N of `cues` begins at show time cue_ms * N.
    std::uint64_t cue_ms = 10;
    std::uint32_t cues = 30;

    static constexpr std::size_t HARDWARE_BREAKPOINTS = 6;
    static constexpr std::size_t WATCHPOINTS = 4;

    std::array<std::uint32_t, gdb::REGISTER_COUNT> registers{};
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(0x10000, 0xFF);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(0x5000, 0);
    std::uint64_t time_us = 0;
    std::set<std::uint32_t> software_breakpoints;
    std::set<std::uint32_t> hardware_breakpoints;
    std::set<std::tuple<WatchKind, std::uint32_t, std::uint32_t>> watchpoints;
    std::atomic<bool> running = false;  // once it has been resumed
    bool killed = false;
    bool detached = false;
    int resets = 0;

    FakeTarget() { reset_core(); }

    std::optional<std::uint32_t> read_register(Register r) override {
        return registers[static_cast<std::size_t>(r)];
    }
    bool write_register(Register r, std::uint32_t value) override {
        registers[static_cast<std::size_t>(r)] = value;
        return true;
    }

    std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> bytes) override {
        std::size_t read = 0;
        for (; read < bytes.size(); ++read) {
            const std::uint8_t* at = memory(address + static_cast<std::uint32_t>(read), 1);
            if (at == nullptr) {
                break;
            }
            bytes[read] = *at;
        }
        return read;
    }
    bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
        std::uint8_t* at = memory(address, bytes.size());
        if (at == nullptr || address < RAM) {
            return false;  // flash is not written by stores
        }
        std::memcpy(at, bytes.data(), bytes.size());
        return true;
    }

    bool insert_breakpoint(BreakKind kind, std::uint32_t address) override {
        if (kind == BreakKind::Hardware) {
            if (hardware_breakpoints.size() >= HARDWARE_BREAKPOINTS) {
                return false;
            }
            hardware_breakpoints.insert(address);
            return true;
        }
        software_breakpoints.insert(address);
        return true;
    }
    bool remove_breakpoint(BreakKind kind, std::uint32_t address) override {
        auto& set = kind == BreakKind::Hardware ? hardware_breakpoints : software_breakpoints;
        return set.erase(address) == 1;
    }
    bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override {
        if (watchpoints.size() >= WATCHPOINTS) {
            return false;
        }
        watchpoints.insert({kind, address, length});
        return true;
    }
    bool remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) override {
        return watchpoints.erase({kind, address, length}) == 1;
    }

    Stop resume(const gdb::InterruptCheck& interrupted) override {
        return run([](const FakeTarget&) { return false; }, interrupted);
    }
    Stop step(const gdb::InterruptCheck&) override {
        if (pc() == end_pc) {
            return exited();
        }
        if (const auto hit = execute()) {
            return *hit;
        }
        return Stop{};
    }

    std::string describe_time() override { return "board time " + std::to_string(time_us) + " us"; }
    gdb::MonitorRun run_until_show_time(std::uint64_t ms, const gdb::InterruptCheck& interrupted) override {
        return run([ms](const FakeTarget& t) { return t.time_us >= ms * 1000; }, interrupted);
    }
    gdb::MonitorRun run_to_cue(std::uint32_t cue, const gdb::InterruptCheck& interrupted) override {
        if (cue >= cues) {
            return "no cue " + std::to_string(cue) + " ahead in the show";
        }
        return run_until_show_time(cue * cue_ms, interrupted);
    }
    std::optional<std::string> describe_peripheral(std::string_view name) override {
        if (name == "TIM2") {
            return std::string("TIM2 CNT 0x0000002a\n");
        }
        return std::nullopt;
    }
    void reset() override {
        ++resets;
        reset_core();
    }
    void kill() override { killed = true; }
    void detach() override { detached = true; }

    std::uint32_t pc() const { return registers[static_cast<std::size_t>(Register::PC)]; }
    std::uint32_t ram_word(std::uint32_t address) const {
        std::uint32_t value = 0;
        std::memcpy(&value, ram.data() + (address - RAM), 4);
        return value;
    }

private:
    void reset_core() {
        registers.fill(0);
        registers[static_cast<std::size_t>(Register::PC)] = RESET_PC;
        registers[static_cast<std::size_t>(Register::SP)] = RAM + 0x5000;
        registers[static_cast<std::size_t>(Register::MSP)] = RAM + 0x5000;
        registers[static_cast<std::size_t>(Register::XPSR)] = 1U << 24;
        time_us = 0;
    }

    std::uint8_t* memory(std::uint32_t address, std::size_t size) {
        const std::uint64_t end = static_cast<std::uint64_t>(address) + size;
        if (address >= FLASH && end <= FLASH + flash.size()) {
            return flash.data() + (address - FLASH);
        }
        if (address >= RAM && end <= RAM + ram.size()) {
            return ram.data() + (address - RAM);
        }
        return nullptr;
    }

    static Stop exited() { return Stop{Stop::Reason::Exited, WatchKind::Write, 0, 0}; }

    // Runs the instruction at pc; a watchpoint it sets off stops the core after it.
    std::optional<Stop> execute() {
        const auto access = accesses.find(pc());
        registers[static_cast<std::size_t>(Register::PC)] += 2;
        ++time_us;
        if (access == accesses.end()) {
            return std::nullopt;
        }
        const Access& a = access->second;
        if (a.store) {
            const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&a.value);
            write_memory(a.address, std::span(bytes, a.size));
        }
        for (const auto& [kind, address, length] : watchpoints) {
            const bool overlaps = a.address < address + length && address < a.address + a.size;
            const bool kind_matches = kind == WatchKind::Access || (kind == WatchKind::Write) == a.store;
            if (overlaps && kind_matches) {
                return Stop{Stop::Reason::Watchpoint, kind, a.address, 0};
            }
        }
        return std::nullopt;
    }

    template <typename Until>
    Stop run(Until until, const gdb::InterruptCheck& interrupted) {
        running = true;
        for (std::uint64_t n = 0;; ++n) {
            if (pc() == end_pc) {
                if (!endless) {
                    return exited();
                }
                ++time_us;  // an endless program spins at its end
            } else if (const auto hit = execute()) {
                return *hit;
            }
            if (software_breakpoints.count(pc()) != 0 || hardware_breakpoints.count(pc()) != 0 || until(*this)) {
                return Stop{};
            }
            if (n % 1024 == 0 && interrupted()) {
                return Stop{Stop::Reason::Interrupted, WatchKind::Write, 0, 0};
            }
        }
    }
};

}  // namespace gdb_test
