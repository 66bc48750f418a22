// What the bus knows of a peripheral model: reads and writes at an offset.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "sim/findings.hpp"
#include "sim/scheduler.hpp"

namespace sim {

namespace chip {
struct Register;
}  // namespace chip

// Where a model reports what the chip would refuse and what the model does
// not implement: the board's findings, stamped with the board's time. Each
// model is given one when it is built, so none can report into nothing.
class Reporter {
public:
    Reporter(Findings& findings, const Scheduler& clock) : findings_(&findings), clock_(&clock) {}

    void operator()(std::string what) const { findings_->report(clock_->now(), std::move(what)); }
    // An access to an offset of `block` where the board models no register.
    void no_register(const char* block, std::uint32_t offset, bool write) const;
    // Each field of `reg` that `value` sets among the `unmodelled` bits,
    // named as "TIM2.CR1.OPM".
    void unmodelled(const char* block, const chip::Register& reg, std::uint32_t value,
                    std::uint32_t unmodelled_bits) const;

private:
    Findings* findings_;
    const Scheduler* clock_;
};

// A register that takes a write as a plain store: no finding whatever the
// value, no other register or model touched, nothing made due. A DMA stream
// to such a register moves its items straight into it.
class StreamPort {
public:
    // A store made at its own time.
    struct TimedStore {
        Time time;
        std::uint32_t value;
    };

    // Stores that repeat with a period, as a timer's steady requests make
    // them: in each of `periods` periods from `start`, one store a slot, at
    // the slot's offset, of the slot's next item in memory.
    struct PeriodicStores {
        static constexpr unsigned MAX_SLOTS = 8;
        struct Slot {
            Time offset;                 // from the period's start: rising from 0, below `period`
            const std::uint8_t* source;  // the first period's item
            std::uint32_t step;          // bytes from one period's item to the next
            unsigned size;               // bytes an item: 1, 2 or 4
        };
        Time start = 0;
        Time period = 0;
        std::uint64_t periods = 0;
        unsigned slots = 0;
        std::array<Slot, MAX_SLOTS> slot{};

        // The item slot `j` stores in period `k`.
        std::uint32_t item(std::uint64_t k, unsigned j) const {
            return load_item(slot[j].source + k * slot[j].step, slot[j].size);
        }
    };

    // An item of `size` bytes from memory, as a transfer reads it.
    static std::uint32_t load_item(const std::uint8_t* from, unsigned size) {
        if (size == 2) {
            std::uint16_t half = 0;
            std::memcpy(&half, from, 2);
            return half;
        }
        if (size == 1) {
            return *from;
        }
        std::uint32_t word = 0;
        std::memcpy(&word, from, 4);
        return word;
    }

    // What `Device::write` at the port's offset and size would do with `value`.
    virtual void store(std::uint32_t value) = 0;
    // What `store` at each of the times would do, in order: a run of
    // transfers hands its stores on together, one call for many.
    virtual void store_run(std::span<const TimedStore> stores) = 0;
    // What store_run would do with the stores, in time order.
    virtual void store_periods(const PeriodicStores& stores) = 0;

protected:
    ~StreamPort() = default;
    // store_periods through store_run, a batch of stores at a time.
    void store_one_by_one(const PeriodicStores& stores);
};

class Device {
public:
    virtual ~Device() = default;
    // `size` is 1, 2 or 4 bytes; narrower values sit in the low bits.
    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
    // The value as the model holds it, without a read's side effects: for
    // dumps and tests, never for the firmware.
    virtual std::uint32_t peek(std::uint32_t offset, unsigned size) { return read(offset, size); }
    // The register at `offset` as a stream port for writes of `size` bytes,
    // or null where such a write does more than a plain store.
    virtual StreamPort* stream_port(std::uint32_t /*offset*/, unsigned /*size*/) { return nullptr; }
};

// The lanes a narrow read takes from the whole register: every slave here
// answers a read with the word, and the reader keeps its bytes.
constexpr std::uint32_t narrow_read(std::uint32_t word, std::uint32_t offset, unsigned size) {
    if (size >= 4) {
        return word;
    }
    return (word >> (8U * (offset & 3U))) & (size == 1 ? 0xFFU : 0xFFFFU);
}

// Behind the AHB-to-APB bridges (GPIO, AFIO, TIM2, USART2) a byte or halfword
// write becomes a word write to the register, with the data repeated in every
// byte lane (reference manual, system architecture: the bridge duplicates the
// 8- or 16-bit data to feed the 32-bit vector).
struct ApbWrite {
    std::uint32_t word;  // what the register receives
    // True when that is what the access addressed: a word, or a narrow write
    // at the register's own address as wide as its `width_bits`.
    bool as_addressed;
};

[[gnu::always_inline]] constexpr ApbWrite apb_write(std::uint32_t offset, unsigned size, std::uint32_t value,
                                                   unsigned width_bits) {
    switch (size) {
    case 1: return {(value & 0xFFU) * 0x01010101U, (offset & 3U) == 0 && width_bits <= 8};
    case 2: return {(value & 0xFFFFU) * 0x00010001U, (offset & 3U) == 0 && width_bits <= 16};
    default: return {value, true};
    }
}

// An offset as findings print it: "0x15".
inline std::string hex(std::uint32_t value) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string text;
    do {
        text.insert(text.begin(), DIGITS[value & 0xFU]);
        value >>= 4;
    } while (value != 0);
    return "0x" + (text.size() < 2 ? "0" + text : text);
}

// The finding for an APB write that reached more of `name` than it addressed.
inline std::string widened_write(const std::string& name, std::uint32_t offset, unsigned size) {
    return name + ": " + (size == 1 ? "byte" : "halfword") + " write at offset " + hex(offset) +
           " reaches the whole register, its data repeated in every byte lane by the APB bridge";
}

}  // namespace sim
