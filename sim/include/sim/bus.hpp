// The one entry for every access to the board's address space, whoever makes
// it: the firmware, a DMA channel, a test. Peripherals are found by physical
// address; memory is reachable only inside registered ranges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/memory_map.hpp"
#include "sim/device.hpp"
#include "sim/scheduler.hpp"

namespace sim {

// A peripheral's clock enable: its bit in an RCC enable register.
struct ClockGate {
    const std::uint32_t* enable_register = nullptr;
    std::uint32_t bit = 0;
    bool running() const { return enable_register == nullptr || (*enable_register & bit) != 0; }
};

class Bus {
public:
    void map(std::uint32_t base, std::uint32_t size, Device& device, ClockGate gate = {});
    // Memory at a physical range; its bytes live at `host` (by default at
    // the same address, as the PC build's static storage does).
    void add_memory(std::uint32_t base, std::uint32_t size, bool writable, std::uint8_t* host = nullptr);

    // False where nothing answers: the caller raises its bus error.
    bool read(std::uint32_t address, unsigned size, std::uint32_t& value);
    bool write(std::uint32_t address, unsigned size, std::uint32_t value);

    // An access as the core makes it, for the CPU sides (a DMA channel's go
    // through read and write). An unaligned halfword or word reaches a
    // peripheral as the aligned transfers that cover it, each decoded on its
    // own: the core's bus interface splits it so, and "all Cortex-M3
    // external accesses are aligned" (Cortex-M3 TRM 3.4.2). Unaligned
    // accesses to the private peripheral bus are "not supported" there: a
    // finding, and no register is reached (a read gives 0). False where a
    // transfer met nothing.
    bool core_read(std::uint32_t address, unsigned size, std::uint32_t& value);
    bool core_write(std::uint32_t address, unsigned size, std::uint32_t value);
    // The aligned transfers of an access of `size` bytes at `address`, in
    // address order: the access itself where it is aligned; a halfword at an
    // odd address two bytes; a word at a halfword boundary two halfwords;
    // any other word a byte, a halfword and a byte (the largest aligned
    // transfers that cover it: our reading, the TRM gives only the two bytes
    // of a halfword).
    struct Transfer {
        std::uint32_t address;
        unsigned size;
    };
    struct Transfers {
        std::array<Transfer, 3> at;
        unsigned count;
    };
    static Transfers aligned_transfers(std::uint32_t address, unsigned size);
    // Where an unaligned access to the private peripheral bus is reported.
    void report_to(const Reporter& reporter) { reporter_ = reporter; }

    // For a DMA channel that will hit one register many times: the device and
    // offset behind an address (device null if none), and its clock gate.
    struct Decoded {
        Device* device = nullptr;
        std::uint32_t offset = 0;
        const ClockGate* gate = nullptr;
    };
    Decoded decode(std::uint32_t address) const;
    // The host bytes behind [address, address + length) if all of it is
    // registered memory, else null.
    const void* memory_at(std::uint32_t address, std::uint32_t length) const;

    // A register's value without side effects, clock gate or not; false where
    // no peripheral answers.
    bool peek(std::uint32_t address, unsigned size, std::uint32_t& value);

    // A write into memory calls for the scheduler's attention: a waiting CPU
    // must look, as RAM changed under it without an interrupt.
    void call_attention_on_memory_writes(Scheduler& scheduler) { attention_ = &scheduler; }

private:
    struct Mapping {
        std::uint32_t base = 0;
        std::uint32_t size = 0;
        Device* device = nullptr;
        ClockGate gate;
    };
    struct Memory {
        std::uint32_t base;
        std::uint32_t size;
        bool writable;
        std::uint8_t* host;
        void* at(std::uint32_t address) const { return host + (address - base); }
    };

    const Mapping* find_mapping(std::uint32_t address) const;
    const Memory* find_memory(std::uint32_t address, unsigned size) const;
    // An unaligned access the core makes to a peripheral: false where the
    // bus takes it as addressed (aligned, or memory), else true with
    // `answered` whether every transfer met something.
    bool split_to_peripheral(std::uint32_t address, unsigned size, bool is_write, std::uint32_t& value, bool& answered);

    // Peripherals in 1 KB pages, and the core's private peripherals, from
    // the DWT to the end of the system control space, in 16-byte pages.
    static constexpr std::uint32_t PERIPHERAL_BASE = platform::memory_map::PERIPHERALS.base;
    static constexpr std::uint32_t PERIPHERAL_PAGE = 0x400U;
    static constexpr std::uint32_t CORE_BASE = platform::memory_map::DWT_UNIT.base;
    static constexpr std::uint32_t CORE_PAGE = 0x10U;
    std::vector<Mapping> mappings_;
    std::array<std::int16_t, platform::memory_map::PERIPHERALS.size / PERIPHERAL_PAGE> peripheral_pages_{};
    std::array<std::int16_t, (platform::memory_map::SYSTEM_CONTROL_SPACE.end() - CORE_BASE) / CORE_PAGE> core_pages_{};
    std::vector<Memory> memories_;
    mutable const Memory* last_memory_ = nullptr;
    Scheduler* attention_ = nullptr;
    std::optional<Reporter> reporter_;
};

}  // namespace sim
