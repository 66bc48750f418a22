#include "show/show_run.hpp"

#include <map>

#include "decode/uart_decoder.hpp"
#include "sim/register_directory.hpp"

namespace show {

namespace {

constexpr const char* REGISTER_PREFIX = "register:";

}  // namespace

ShowRun collect_show(sim::RunResult run, const decode::LedPart& part) {
    decode::Decoding decoded = decode::decode_ws2812(run.trace.ports[sim::PORT_B], part, run.end_time);
    return collect_show(std::move(run), std::move(decoded));
}

ShowRun collect_show(sim::RunResult run, decode::Decoding decoded) {
    ShowRun show;
    show.run = std::move(run);
    show.decoded = std::move(decoded);
    show.cue_changes = show.run.records<CueChange>("cue_changes");
    for (const auto& [name, value] : show.run.values) {
        if (name.starts_with(REGISTER_PREFIX)) {
            show.registers_at_show.emplace(name.substr(std::string_view(REGISTER_PREFIX).size()),
                                           static_cast<std::uint32_t>(value));
        }
    }
    if (const auto it = show.run.values.find("show_began"); it != show.run.values.end()) {
        show.show_began = static_cast<sim::Time>(it->second);
    }
    show.console = decode::uart_text(decode::decode_uart(show.run.trace.ports[sim::PORT_A], 2, 115200,
                                                         show.run.end_time));
    return show;
}

void report_show_began(sim::Board& board) {
    sim::report("show_began", static_cast<std::int64_t>(board.now()));
    for (const auto& [name, value] : sim::dump_registers(board.bus)) {
        sim::report(REGISTER_PREFIX + name, value);
    }
}

std::optional<sim::Time> cue_taken(const ShowRun& show, std::uint32_t entry) {
    for (const CueChange& c : show.cue_changes) {
        if (c.entry == entry) {
            return c.time - show.run.show_clock_zero;
        }
    }
    return std::nullopt;
}

namespace {

// The show's three streams and their DMA1 channels.
constexpr unsigned HIGH_STREAM_CHANNEL = 2;
constexpr unsigned DATA_STREAM_CHANNEL = 5;
constexpr unsigned LOW_STREAM_CHANNEL = 7;

using FaultHook = void (*)(sim::InjectedFaults&);

// A stuck console is not among the faults of a show run: the show writes to
// it only when a frame's start is refused, which the ready-flag protocol
// never lets happen, so a show run could not tell it from a sound console.
// The scenario tests that force a refused start use it.
const std::map<std::string, FaultHook>& fault_table() {
    static const std::map<std::string, FaultHook> table = {
        {"hse-dead", [](sim::InjectedFaults& f) { f.hse_dead = true; }},
        {"pll-no-lock", [](sim::InjectedFaults& f) { f.pll_no_lock = true; }},
        {"dma-error-high",
         [](sim::InjectedFaults& f) { f.dma_bus_errors.push_back({HIGH_STREAM_CHANNEL, INJECTED_ERROR_TRANSFER}); }},
        {"dma-error-data",
         [](sim::InjectedFaults& f) { f.dma_bus_errors.push_back({DATA_STREAM_CHANNEL, INJECTED_ERROR_TRANSFER}); }},
        {"dma-error-low",
         [](sim::InjectedFaults& f) { f.dma_bus_errors.push_back({LOW_STREAM_CHANNEL, INJECTED_ERROR_TRANSFER}); }},
    };
    return table;
}

}  // namespace

bool apply_fault(sim::InjectedFaults& faults, const std::string& name) {
    const auto it = fault_table().find(name);
    if (it == fault_table().end()) {
        return false;
    }
    it->second(faults);
    return true;
}

std::vector<std::string> fault_names() {
    std::vector<std::string> names;
    for (const auto& [name, hook] : fault_table()) {
        names.push_back(name);
    }
    return names;
}

}  // namespace show
