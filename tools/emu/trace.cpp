#include "emu/trace.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/memory_map.hpp"
#include "show/cue_table.hpp"
#include "sim/chip_registers.hpp"

namespace emu {

namespace {

namespace chip = sim::chip;
constexpr std::uint32_t DMA1_CCR1 = chip::DMA1::BASE + chip::DMA1::CCR1::OFFSET;
constexpr std::uint32_t DMA_CHANNEL_STRIDE = chip::DMA1::CCR2::OFFSET - chip::DMA1::CCR1::OFFSET;
constexpr std::uint32_t DMA_CCR_EN = chip::DMA1::CCR1::EN.mask;
constexpr std::uint32_t USART2_DR = chip::USART2::BASE + chip::USART2::DR::OFFSET;
constexpr std::uint32_t VECTOR_TABLE = platform::memory_map::FLASH.base;

double us(sim::Time t, sim::Time zero) {
    return static_cast<double>(static_cast<std::int64_t>(t) - static_cast<std::int64_t>(zero)) /
           static_cast<double>(sim::UNITS_PER_US);
}

}  // namespace

TraceRecorder::TraceRecorder(CortexM3& core, bool spans) : core_(core) {
    core.on_exception_entry([this, spans](int exception) {
        const sim::Time now = core_.time_now();
        const sim::Time pended = core_.board().nvic.pended_at(exception);
        latencies_[static_cast<std::size_t>(exception)].add(now > pended ? now - pended : 0);
        if (spans) {
            open_.push_back(spans_.size());
            spans_.push_back({exception, 0, now, now});
        }
    });
    if (!spans) {
        return;
    }
    core.on_exception_return([this](int) {
        if (!open_.empty()) {
            spans_[open_.back()].end = core_.time_now();
            open_.pop_back();
        }
    });
    core.before_peripheral_write([this](std::uint32_t address, unsigned, std::uint32_t value) {
        if (address == USART2_DR) {
            console_.push_back({core_.time_now(), value & 0xFFU});
            return;
        }
        if (address < DMA1_CCR1 || (address - DMA1_CCR1) % DMA_CHANNEL_STRIDE != 0) {
            return;
        }
        const std::uint32_t channel = (address - DMA1_CCR1) / DMA_CHANNEL_STRIDE + 1;
        if (channel >= dma_open_.size()) {
            return;
        }
        std::size_t& open = dma_open_[channel];
        const bool enable = (value & DMA_CCR_EN) != 0U;
        if (enable && open == 0) {
            spans_.push_back({DMA_TRACK + static_cast<std::int32_t>(channel), 0, core_.time_now(), core_.time_now()});
            open = spans_.size();
        } else if (!enable && open != 0) {
            spans_[open - 1].end = core_.time_now();
            open = 0;
        }
    });
}

std::vector<TraceSpan> TraceRecorder::spans() const {
    std::vector<TraceSpan> spans = spans_;
    const sim::Time now = core_.time_now();
    for (const std::size_t i : open_) {
        spans[i].end = now;
    }
    for (const std::size_t open : dma_open_) {
        if (open != 0) {
            spans[open - 1].end = now;
        }
    }
    return spans;
}

std::vector<std::string> exception_names(const elf::Image& image) {
    std::vector<std::string> names(64);
    const char* const system[16] = {"", "Reset", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault", "",
                                    "", "", "", "SVCall", "DebugMonitor", "", "PendSV", "SysTick"};
    for (std::uint32_t n = 1; n < names.size(); ++n) {
        const std::string kind = n < 16 ? system[n] : fmt::format("IRQ {}", n - 16);
        std::string handler;
        if (const auto vector = image.word(VECTOR_TABLE + 4 * n)) {
            if (const auto symbol = image.symbol_at(*vector & ~1U); symbol && symbol->function) {
                handler = symbol->name;
            }
        }
        names[n] = handler.empty() ? (kind.empty() ? fmt::format("exception {}", n) : kind)
                                   : fmt::format("{} ({})", handler, kind.empty() ? fmt::format("exception {}", n) : kind);
    }
    return names;
}

std::string format_latencies(const Latencies& latencies, const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t n = 0; n < latencies.size(); ++n) {
        const Spread& s = latencies[n];
        if (s.count == 0) {
            continue;
        }
        out += fmt::format("    {:<40} {:.3f} / {:.3f} / {:.3f} us over {}\n", names[n],
                           static_cast<double>(s.min) / sim::UNITS_PER_US,
                           static_cast<double>(s.sum) / static_cast<double>(s.count) / sim::UNITS_PER_US,
                           static_cast<double>(s.max) / sim::UNITS_PER_US, s.count);
    }
    return out.empty() ? out
                       : "  interrupt latency, pending to the handler's first instruction (min / mean / max):\n" + out;
}

std::string trace_json(const show::ShowRun& show, const std::vector<TraceSpan>& spans,
                       const std::vector<ConsoleByte>& console, const std::vector<std::string>& names, bool is_show) {
    using nlohmann::json;
    const sim::Time zero = show.run.show_clock_zero;
    json events = json::array();
    // Tracks: thread ids in the order they are listed.
    constexpr int FRAMES = 1, CUES = 2, CONSOLE = 3, FINDINGS = 4;
    const auto track = [&events](int tid, const std::string& name) {
        events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", tid}, {"args", {{"name", name}}}});
        events.push_back({{"name", "thread_sort_index"}, {"ph", "M"}, {"pid", 1}, {"tid", tid},
                          {"args", {{"sort_index", tid}}}});
    };
    events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"args", {{"name", "STM32F103 (show clock)"}}}});
    track(FRAMES, "LED frames");
    track(CUES, "cues");
    track(CONSOLE, "console (USART2)");
    track(FINDINGS, "findings");
    std::vector<bool> named(DMA_TRACK + 8, false);
    for (const TraceSpan& s : spans) {
        const int tid = 10 + s.track;
        const std::string name = s.track >= DMA_TRACK ? fmt::format("DMA1 channel {}", s.track - DMA_TRACK)
                                                      : names[static_cast<std::size_t>(s.track)];
        if (!named[static_cast<std::size_t>(s.track)]) {
            named[static_cast<std::size_t>(s.track)] = true;
            track(tid, name);
        }
        events.push_back({{"name", s.track >= DMA_TRACK ? "stream" : name}, {"ph", "X"}, {"pid", 1}, {"tid", tid},
                          {"ts", us(s.begin, zero)}, {"dur", us(s.end, s.begin)}});
    }
    for (const decode::Frame& f : show.decoded.frames) {
        events.push_back({{"name", fmt::format("frame {}", f.index)}, {"ph", "X"}, {"pid", 1}, {"tid", FRAMES},
                          {"ts", us(f.start, zero)}, {"dur", us(f.end, f.start)}});
    }
    for (const show::CueChange& c : is_show ? show.cue_changes : std::vector<show::CueChange>{}) {
        events.push_back({{"name", fmt::format("cue {}: {}", c.entry, show::cue_action(c.entry))}, {"ph", "i"},
                          {"s", "p"}, {"pid", 1}, {"tid", CUES}, {"ts", us(c.time, zero)}});
    }
    for (const ConsoleByte& b : console) {
        const std::string text = b.byte >= 0x20 && b.byte < 0x7F ? std::string(1, static_cast<char>(b.byte))
                                                                  : fmt::format("\\x{:02x}", b.byte);
        events.push_back({{"name", text}, {"ph", "i"}, {"s", "t"}, {"pid", 1}, {"tid", CONSOLE}, {"ts", us(b.time, zero)}});
    }
    for (const sim::Finding& f : show.run.findings) {
        events.push_back({{"name", f.what}, {"ph", "i"}, {"s", "p"}, {"pid", 1}, {"tid", FINDINGS}, {"ts", us(f.time, zero)}});
    }
    return json{{"traceEvents", events}, {"displayTimeUnit", "ms"}}.dump() + "\n";
}

}  // namespace emu
