#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "exports/vcd.hpp"

namespace exports {

namespace {

using sim::Time;

constexpr Time LEAD = 10 * sim::UNITS_PER_US;  // low before the first frame's first edge
constexpr Time TAIL = 10 * sim::UNITS_PER_US;  // low after a latch, before the file ends

struct Wire {
    sim::Port port;
    unsigned pin;
    const char* name;
};

// PB0..PB15, then PA2; identifier codes are A, B, C... in this order.
constexpr std::array<Wire, 17> WIRES = [] {
    std::array<Wire, 17> wires{};
    constexpr const char* names[] = {"PB0", "PB1", "PB2",  "PB3",  "PB4",  "PB5",  "PB6",  "PB7",
                                     "PB8", "PB9", "PB10", "PB11", "PB12", "PB13", "PB14", "PB15"};
    for (unsigned pin = 0; pin < 16; ++pin) {
        wires[pin] = {sim::PORT_B, pin, names[pin]};
    }
    wires[16] = {sim::PORT_A, 2, "PA2"};
    return wires;
}();

char wire_id(std::size_t index) { return static_cast<char>('A' + index); }

// The levels a port had at `t`: those of its last sample at or before it.
std::uint16_t levels_at(const sim::PortTrace& port, Time t) {
    const auto after =
        std::upper_bound(port.begin(), port.end(), t, [](Time time, const sim::PinSample& s) { return time < s.time; });
    return after == port.begin() ? 0 : std::prev(after)->levels;
}

// The levels of every wire as one word: bit i is WIRES[i], then the
// internal wires in their order.
std::uint64_t wire_levels(std::uint16_t port_b, std::uint16_t port_a) { return port_b | (((port_a >> 2) & 1U) << 16); }

// Where each internal wire's next edge after a time is, its next pulse
// from that time on, and its level.
class InternalWires {
public:
    InternalWires(const std::vector<VcdWire>& wires, Time from)
        : wires_(wires), next_(wires.size()), next_pulse_(wires.size()) {
        for (std::size_t i = 0; i < wires.size(); ++i) {
            const std::vector<Time>& edges = wires[i].edges;
            const std::vector<Time>& pulses = wires[i].pulses;
            next_[i] = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), from) - edges.begin());
            next_pulse_[i] =
                static_cast<std::size_t>(std::lower_bound(pulses.begin(), pulses.end(), from) - pulses.begin());
            levels_ |= std::uint64_t{next_[i] % 2} << (WIRES.size() + i);
        }
    }

    Time next() const {
        Time t = sim::NEVER;
        for (std::size_t i = 0; i < wires_.size(); ++i) {
            if (next_[i] < wires_[i].edges.size()) {
                t = std::min(t, wires_[i].edges[next_[i]]);
            }
            if (next_pulse_[i] < wires_[i].pulses.size()) {
                t = std::min(t, wires_[i].pulses[next_pulse_[i]]);
            }
        }
        return t;
    }

    // Takes every edge and pulse at `t`; returns the wires that pulse there.
    std::uint64_t advance(Time t) {
        std::uint64_t pulsing = 0;
        for (std::size_t i = 0; i < wires_.size(); ++i) {
            const std::uint64_t bit = std::uint64_t{1} << (WIRES.size() + i);
            for (; next_[i] < wires_[i].edges.size() && wires_[i].edges[next_[i]] == t; ++next_[i]) {
                levels_ ^= bit;
            }
            for (; next_pulse_[i] < wires_[i].pulses.size() && wires_[i].pulses[next_pulse_[i]] == t;
                 ++next_pulse_[i]) {
                pulsing |= bit;
            }
        }
        return pulsing;
    }

    std::uint64_t levels() const { return levels_; }

private:
    const std::vector<VcdWire>& wires_;
    std::vector<std::size_t> next_;
    std::vector<std::size_t> next_pulse_;
    std::uint64_t levels_ = 0;
};

class Body {
public:
    Body(std::ostream& out, Time origin, std::size_t wires) : out_(out), origin_(origin), wires_(wires) {}

    // `step_after`: that many steps (ps) after `t`, where a pulse ends.
    void at(Time t, std::uint64_t levels, std::uint64_t changed, std::int64_t step_after = 0) {
        fmt::format_to(std::back_inserter(buffer_), "#{}\n",
                       to_picoseconds(static_cast<std::int64_t>(t - origin_)) + step_after);
        for (std::size_t i = 0; i < wires_; ++i) {
            if (((changed >> i) & 1U) != 0U) {
                buffer_.push_back(((levels >> i) & 1U) != 0U ? '1' : '0');
                buffer_.push_back(wire_id(i));
                buffer_.push_back('\n');
            }
        }
        if (buffer_.size() > (std::size_t{1} << 16)) {
            flush();
        }
    }

    void flush() {
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
    }

private:
    std::ostream& out_;
    Time origin_;
    std::size_t wires_;
    fmt::memory_buffer buffer_;
};

void write_header(std::ostream& out, const VcdCut& cut, sim::Time show_clock_zero,
                  const std::vector<VcdWire>& internal) {
    const std::int64_t origin = static_cast<std::int64_t>(cut.from) - static_cast<std::int64_t>(show_clock_zero);
    out << "$version ledshow-sim $end\n";
    out << fmt::format(
        "$comment\n"
        "  The LED matrix's lines on the virtual board: PB0..PB15 drive the 16 strips, PA2 is USART2 TX.\n"
        "  Time #0 is {:.6f} ms on the show clock, whose zero is the last start of the 1 ms tick,\n"
        "  {:.6f} ms after reset. GTKWave shows show-clock times through the time zero below.\n"
        "  sigrok-cli and PulseView read this file with the input options {}.\n"
        "$end\n",
        sim::to_ms(origin), sim::to_ms(static_cast<std::int64_t>(show_clock_zero)), SIGROK_VCD_OPTIONS);
    out << fmt::format("$timezero {} $end\n", to_picoseconds(origin));
    out << "$timescale 1ps $end\n";
    out << "$scope module ledshow $end\n";
    for (std::size_t i = 0; i < WIRES.size(); ++i) {
        out << fmt::format("$var wire 1 {} {} $end\n", wire_id(i), WIRES[i].name);
    }
    for (std::size_t i = 0; i < internal.size(); ++i) {
        out << fmt::format("$var wire 1 {} {} $end\n", wire_id(WIRES.size() + i), internal[i].name);
    }
    out << "$upscope $end\n$enddefinitions $end\n";
}

}  // namespace

std::int64_t to_picoseconds(std::int64_t units) {
    const std::int64_t scaled = units * 1'000'000;
    constexpr std::int64_t half = sim::UNITS_PER_US / 2;
    return scaled >= 0 ? (scaled + half) / static_cast<std::int64_t>(sim::UNITS_PER_US)
                       : -((-scaled + half) / static_cast<std::int64_t>(sim::UNITS_PER_US));
}

VcdCut cut_in_latch_gaps(const std::vector<decode::Frame>& frames, const decode::LedPart& part, Time from, Time to,
                         Time end_of_record) {
    to = std::min(to, end_of_record);
    const auto starts_before = [](const decode::Frame& f, Time t) { return f.start < t; };
    const auto first = std::lower_bound(frames.begin(), frames.end(), from, starts_before);
    const auto next = std::lower_bound(frames.begin(), frames.end(), to, starts_before);

    // Start: after the last bit of any earlier frame, and a lead before the
    // first frame in the window.
    Time earliest = 0;
    Time latest = first != frames.end() ? first->start : end_of_record;
    if (first != frames.begin()) {
        earliest = std::prev(first)->end + 1;
    }
    if (first != frames.end()) {
        latest -= std::min(LEAD, (latest - std::min(latest, earliest)) / 2);
    }
    const Time cut_from = std::clamp(from, earliest, std::max(earliest, latest));

    // End: after the last frame's latch and a margin, before the next frame.
    const Time reset = static_cast<Time>(part.reset) * sim::UNITS_PER_US / 1000;
    const Time before_next = next != frames.end() ? next->start - 1 : end_of_record;
    Time after_last = cut_from;
    if (next != first) {
        after_last = std::min(std::prev(next)->end + reset + TAIL, before_next);
    }
    const Time cut_to = std::clamp(std::max(to, cut_from), after_last, std::max(after_last, before_next));
    return {cut_from, cut_to};
}

void write_vcd(std::ostream& out, const sim::Trace& trace, const VcdCut& cut, sim::Time show_clock_zero,
               const std::vector<VcdWire>& internal) {
    if (internal.size() > VCD_INTERNAL_WIRES) {
        throw std::invalid_argument(fmt::format("more than {} internal wires", VCD_INTERNAL_WIRES));
    }
    write_header(out, cut, show_clock_zero, internal);
    const sim::PortTrace& port_b = trace.ports[sim::PORT_B];
    const sim::PortTrace& port_a = trace.ports[sim::PORT_A];
    std::uint16_t b = levels_at(port_b, cut.from);
    std::uint16_t a = levels_at(port_a, cut.from);
    InternalWires chip(internal, cut.from);
    std::uint64_t levels = wire_levels(b, a) | chip.levels();

    const std::size_t wires = WIRES.size() + internal.size();
    Body body(out, cut.from, wires);
    // A pulse is high at its instant and low one step later, before the
    // next instant of board time (1/72 us) can come.
    const auto end_pulses = [&body, &levels](Time t, std::uint64_t pulsing) {
        if (pulsing != 0U) {
            body.at(t, levels, (levels | pulsing) ^ levels, 1);
        }
    };
    const std::uint64_t first_pulses = chip.advance(cut.from);
    body.at(cut.from, levels | first_pulses, (std::uint64_t{1} << wires) - 1);
    end_pulses(cut.from, first_pulses);
    const auto after = [](const sim::PortTrace& port, Time t) {
        return std::upper_bound(port.begin(), port.end(), t,
                                [](Time time, const sim::PinSample& s) { return time < s.time; });
    };
    auto next_b = after(port_b, cut.from);
    auto next_a = after(port_a, cut.from);
    for (;;) {
        const Time tb = next_b != port_b.end() ? next_b->time : sim::NEVER;
        const Time ta = next_a != port_a.end() ? next_a->time : sim::NEVER;
        const Time t = std::min({tb, ta, chip.next()});
        if (t >= cut.to) {
            break;
        }
        if (tb == t) {
            b = (next_b++)->levels;
        }
        if (ta == t) {
            a = (next_a++)->levels;
        }
        const std::uint64_t pulsing = chip.advance(t);
        const std::uint64_t now = wire_levels(b, a) | chip.levels();
        if ((now | pulsing) != levels) {
            body.at(t, now | pulsing, (now | pulsing) ^ levels);
        }
        levels = now;
        end_pulses(t, pulsing);
    }
    body.at(cut.to, levels, 0);
    body.flush();
}

}  // namespace exports
