// What happened when, from inside the chip: each exception handler's runs,
// each DMA channel's streams, the console's bytes; and every interrupt's
// latency from pending to its handler's first instruction. Written as a
// Chrome trace-event file (Perfetto's viewer, speedscope, chrome://tracing)
// beside the frames, the cues and the findings, on the show clock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/cortex_m3.hpp"
#include "emu/measurements.hpp"
#include "show/show_run.hpp"

namespace emu {

// A stretch on one track: an exception's handler (track = its number) or a
// DMA1 channel's stream (DMA_TRACK + channel), in board time.
struct TraceSpan {
    std::int32_t track;
    std::int32_t pad = 0;
    sim::Time begin;
    sim::Time end;
};
inline constexpr std::int32_t DMA_TRACK = 100;

struct ConsoleByte {
    sim::Time time;
    std::uint32_t byte;
    std::uint32_t pad = 0;
};

// Core cycles from an exception's becoming pending to its handler's first
// instruction, by exception number.
using Latencies = std::array<Spread, 64>;

// Follows the core's exceptions for their latency; with `spans`, also
// records every handler's run, DMA stream and console byte.
class TraceRecorder {
public:
    TraceRecorder(CortexM3& core, bool spans);
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    const Latencies& latencies() const { return latencies_; }
    // The spans so far, those still open ending now.
    std::vector<TraceSpan> spans() const;
    const std::vector<ConsoleByte>& console() const { return console_; }

private:
    CortexM3& core_;
    Latencies latencies_{};
    std::vector<TraceSpan> spans_;
    std::vector<std::size_t> open_;  // the handlers running, innermost last: their spans
    std::array<std::size_t, 8> dma_open_{};  // by channel: its span + 1, 0 when off
    std::vector<ConsoleByte> console_;
};

// The lines of the report: each exception's latency, one a line.
std::string format_latencies(const Latencies& latencies, const std::vector<std::string>& names);

// The Chrome trace-event JSON of a run: `names` by exception number; the
// cues where the image is the show.
std::string trace_json(const show::ShowRun& show, const std::vector<TraceSpan>& spans,
                       const std::vector<ConsoleByte>& console, const std::vector<std::string>& names, bool is_show);

// "TIM2_IRQHandler (IRQ 28)" for each exception number, from the image's
// vector table.
std::vector<std::string> exception_names(const elf::Image& image);

}  // namespace emu
