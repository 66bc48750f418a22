// One run of the virtual board, in a child process of its own: every run
// starts from the power-on state of all the firmware's globals, and a
// firmware that hangs or crashes cannot take the caller with it.
#pragma once

#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/board.hpp"

namespace sim {

// One port's record, handed to the caller while the run goes on rather than
// in its result: the reader of a show's PB0..PB15 takes it piece by piece,
// on the other core, as the run makes it, and nothing copies it whole.
struct PortStream {
    Port port = PORT_B;
    // Called in the caller's process with the port's samples in time order,
    // from its state at reset on; the result's trace of the port stays empty.
    // What a run that fails (Crashed, Watchdog) has handed over is not its
    // record: the caller drops it. If it throws, nothing more is handed over,
    // the run still goes to its end, and run_board throws it then, unless
    // the run failed.
    std::function<void(std::span<const PinSample>)> receive;
    // Called, where set, with a run of the port's changes (PinRun) in its
    // place among the samples, in place of them; unset, `receive` gets
    // them one by one. Throwing from it is as throwing from `receive`.
    std::function<void(const PinRun&)> receive_run;
};

struct RunOptions {
    // The run ends when the show clock reads this (board time, 1/72 us).
    Time horizon_on_show_clock = 40'000 * UNITS_PER_MS;
    // Before the show clock exists (the tick not yet started), the run ends
    // this long after reset.
    Time horizon_before_tick = 1'000 * UNITS_PER_MS;
    InjectedFaults faults;
    // Wall-clock limit, for a firmware that spins without the idle hint.
    std::chrono::milliseconds watchdog{120'000};
    // The PC build's firmware, or none: an emulator brings the chip's memory.
    BoardMemory memory = BoardMemory::PcStaticStorage;
    std::optional<PortStream> stream;
};

struct RunResult {
    StopReason reason = StopReason::Crashed;
    Time end_time = 0;
    Time show_clock_zero = 0;
    std::string where;       // the function the firmware was in when the run ended
    int active_exception = 0;  // 0: the main flow
    Trace trace;
    std::vector<std::uint8_t> usart_written;
    // Bus errors the CPU side met, each with the function it was in.
    std::vector<std::string> bus_errors;
    // What the board found: the first Findings::KEPT, and how many in all.
    std::vector<Finding> findings;
    std::size_t finding_count = 0;
    // Values and byte strings a scenario reported from inside the run.
    std::map<std::string, std::int64_t> values;
    std::map<std::string, std::vector<std::uint8_t>> blobs;
    double wall_seconds = 0;  // time the child spent running the board

    std::int64_t value(const std::string& name) const;
    const std::vector<std::uint8_t>& blob(const std::string& name) const;
    // A record reported with report_record, if one was.
    template <typename T>
    std::optional<T> record(const std::string& name) const {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto it = blobs.find(name);
        if (it == blobs.end() || it->second.size() != sizeof(T)) {
            return std::nullopt;
        }
        T value;
        std::memcpy(&value, it->second.data(), sizeof(T));
        return value;
    }
    // The records reported under one name, one after the other, with
    // report_bytes (none if nothing was).
    template <typename T>
    std::vector<T> records(const std::string& name) const {
        static_assert(std::is_trivially_copyable_v<T>);
        std::vector<T> items;
        // An empty blob has no data() to copy from.
        if (const auto it = blobs.find(name); it != blobs.end() && !it->second.empty()) {
            items.resize(it->second.size() / sizeof(T));
            std::memcpy(items.data(), it->second.data(), items.size() * sizeof(T));
        }
        return items;
    }
};

// Reports a value from inside a run (only valid in the run's process).
void report(const std::string& name, std::int64_t value);
void report_bytes(const std::string& name, const void* data, std::size_t size);
// Reports a whole record of plain data in one piece.
template <typename T>
void report_record(const std::string& name, const T& record) {
    static_assert(std::is_trivially_copyable_v<T>);
    report_bytes(name, &record, sizeof(T));
}

// Runs `scenario` on a fresh board in a child process. The scenario brings
// the CPU side that drives the board (the PC firmware's, native/run.hpp, or
// an emulator); the run ends when the scenario returns, at the horizon, or
// when nothing more can happen.
RunResult run_board(const RunOptions& options, const std::function<void(Board&)>& scenario);

}  // namespace sim
