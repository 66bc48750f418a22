#include "decode/ws2812_decoder.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace decode {

namespace {

using sim::Time;

// Times compared exactly: units are 1/72 us, windows are in ns. The products
// are taken in 128 bits, as a record's times are whatever its file says.
bool within(Time units, int centre_ns, int tolerance_ns) {
    const __int128 scaled = static_cast<__int128>(units) * 1000;
    return scaled >= static_cast<__int128>(centre_ns - tolerance_ns) * 72 &&
           scaled <= static_cast<__int128>(centre_ns + tolerance_ns) * 72;
}

bool at_least(Time units, int ns) { return static_cast<__int128>(units) * 1000 >= static_cast<__int128>(ns) * 72; }

// The shortest low, in units, that `at_least` takes for `ns`.
Time units_at_least(int ns) { return (static_cast<Time>(ns) * 72 + 999) / 1000; }

// The bits one strip received between two latches.
struct Burst {
    unsigned line = 0;
    Time start = 0;
    Time last_fall = 0;
    std::vector<bool> bits;
};

// Where a line's decoder hands its complete bursts and its violations.
class Sink {
public:
    virtual void complete(Burst&& burst) = 0;
    virtual void report(Violation&& violation) = 0;

protected:
    ~Sink() = default;
};

class LineDecoder {
public:
    LineDecoder(unsigned line, const LedPart& part, Sink& sink)
        : line_(line), part_(part), reset_(units_at_least(part.reset)), sink_(sink) {}

    void rise(Time t) {
        if (have_fall_) {
            finish_bit(t - fall_);
        }
        if (!in_burst_) {
            burst_ = Burst{line_, t, t, {}};
            in_burst_ = true;
        }
        rise_ = t;
        high_ = true;
        have_fall_ = false;
    }

    void fall(Time t) {
        if (!high_) {
            return;
        }
        high_ = false;
        have_fall_ = true;
        fall_ = t;
        const Time high = t - rise_;
        if (within(high, part_.t0h, part_.tolerance)) {
            bit_ = false;
        } else if (within(high, part_.t1h, part_.tolerance)) {
            bit_ = true;
        } else {
            bit_ = static_cast<__int128>(high) * 1000 * 2 > static_cast<__int128>(part_.t0h + part_.t1h) * 72;
            report(rise_, fmt::format("high time {} ns fits neither a 0 ({} ns) nor a 1 ({} ns)", sim::to_ns(high),
                                      part_.t0h, part_.t1h));
        }
        burst_.last_fall = t;
    }

    // When the line, low since its last fall, will have latched.
    Time latch_due() const {
        return !have_fall_ || fall_ > sim::NEVER - reset_ ? sim::NEVER : fall_ + reset_;
    }

    // A low that has lasted a reset by `now` is a latch, whatever follows.
    void latch_if_due(Time now) {
        if (have_fall_ && now - fall_ >= reset_) {
            finish_bit(now - fall_);
        }
    }

    bool in_burst() const { return in_burst_; }
    Time burst_start() const { return burst_.start; }

    // The record ends: a low long enough by then is a latch.
    unsigned end(Time t) {
        latch_if_due(t);
        return in_burst_ ? static_cast<unsigned>(burst_.bits.size()) + (have_fall_ ? 1U : 0U) : 0U;
    }

private:
    void finish_bit(Time low) {
        burst_.bits.push_back(bit_);
        have_fall_ = false;
        if (at_least(low, part_.reset)) {
            sink_.complete(std::move(burst_));
            burst_ = Burst{};
            in_burst_ = false;
            return;
        }
        const int expected = bit_ ? part_.t1l : part_.t0l;
        if (!within(low, expected, part_.tolerance)) {
            report(fall_, fmt::format("low time {} ns after a {} is neither a bit ({} ns) nor a reset (>= {} us)",
                                      sim::to_ns(low), bit_ ? 1 : 0, expected, part_.reset / 1000));
        }
    }

    void report(Time t, std::string what) { sink_.report({t, line_, std::move(what)}); }

    unsigned line_;
    const LedPart& part_;
    Time reset_;
    Sink& sink_;
    Burst burst_;
    bool in_burst_ = false;
    bool high_ = false;
    bool have_fall_ = false;
    bool bit_ = false;
    Time rise_ = 0;
    Time fall_ = 0;
};

Rgb led_colour(const std::vector<bool>& bits, std::size_t first) {
    std::uint8_t channel[3] = {};  // green, red, blue, most significant bit first
    for (std::size_t i = 0; i < BITS_PER_LED; ++i) {
        channel[i / 8] = static_cast<std::uint8_t>((channel[i / 8] << 1) | (bits[first + i] ? 1 : 0));
    }
    return {channel[1], channel[0], channel[2]};
}

}  // namespace

struct Ws2812Decoder::State final : Sink {
    explicit State(const LedPart& p) : part(p), join_window(static_cast<Time>(p.reset) * 72 / 1000) {
        lines.reserve(STRIPS);
        for (unsigned line = 0; line < STRIPS; ++line) {
            lines.emplace_back(line, part, *this);
        }
    }

    void complete(Burst&& burst) override {
        pending.push_back(std::move(burst));
        completed = true;
    }

    void report(Violation&& violation) override {
        if (result.violations.size() < VIOLATIONS_KEPT) {
            result.violations.push_back(std::move(violation));
        }
        ++result.violation_count;
    }

    void sample(Time t, std::uint16_t levels) {
        if (t >= next_latch) {
            next_latch = sim::NEVER;
            for (LineDecoder& line : lines) {
                line.latch_if_due(t);
                next_latch = std::min(next_latch, line.latch_due());
            }
        }
        std::uint16_t changed = static_cast<std::uint16_t>(levels ^ previous);
        while (changed != 0) {
            const unsigned line = static_cast<unsigned>(__builtin_ctz(changed));
            changed = static_cast<std::uint16_t>(changed & (changed - 1));
            if (((levels >> line) & 1U) != 0U) {
                lines[line].rise(t);
            } else {
                lines[line].fall(t);
                next_latch = std::min(next_latch, lines[line].latch_due());
            }
        }
        previous = levels;
        if (completed) {
            completed = false;
            Time horizon = t;
            for (const LineDecoder& line : lines) {
                if (line.in_burst()) {
                    horizon = std::min(horizon, line.burst_start());
                }
            }
            assemble(horizon, false);
        }
    }

    // Bursts that overlap in time, or follow within a reset, make one frame.
    // A frame is done once no burst still to come can join it: every one
    // starts at `horizon` or later.
    void assemble(Time horizon, bool last) {
        std::sort(pending.begin(), pending.end(), [](const Burst& a, const Burst& b) {
            return a.start != b.start ? a.start < b.start : a.line < b.line;
        });
        std::size_t i = 0;
        while (i < pending.size()) {
            Time end = pending[i].last_fall;
            std::uint16_t strips = 0;
            std::size_t j = i;
            for (; j < pending.size(); ++j) {
                const Burst& burst = pending[j];
                // A second burst on a strip, or one after a latch, starts the next frame.
                const bool after_latch = burst.start >= end && burst.start - end >= join_window;
                if (j > i && (after_latch || (strips & (1U << burst.line)) != 0U)) {
                    break;
                }
                end = std::max(end, burst.last_fall);
                strips = static_cast<std::uint16_t>(strips | (1U << burst.line));
            }
            if (!last && (horizon < end || horizon - end < join_window)) {
                break;
            }
            emit(i, j, end, strips);
            i = j;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
    }

    void emit(std::size_t first, std::size_t end_index, Time end, std::uint16_t strips) {
        if (result.frames.size() == MAX_FRAMES) {
            throw std::length_error(fmt::format("more than {} frames", MAX_FRAMES));
        }
        Frame frame;
        frame.index = static_cast<unsigned>(result.frames.size());
        frame.start = pending[first].start;
        frame.end = end;
        frame.strips = strips;
        for (std::size_t k = first; k < end_index; ++k) {
            const Burst& burst = pending[k];
            const std::size_t leds = burst.bits.size() / BITS_PER_LED;
            if (burst.bits.size() != LEDS_PER_STRIP * BITS_PER_LED) {
                report({burst.start, burst.line,
                        fmt::format("{} bits: {} a strip of {} LEDs", burst.bits.size(),
                                    burst.bits.size() % BITS_PER_LED != 0 ? "not whole LEDs for" : "not a frame for",
                                    LEDS_PER_STRIP)});
            }
            for (std::size_t led = 0; led < std::min<std::size_t>(leds, LEDS_PER_STRIP); ++led) {
                shown[burst.line][led] = led_colour(burst.bits, led * BITS_PER_LED);
            }
        }
        frame.leds = shown;
        result.frames.push_back(frame);
    }

    const LedPart& part;
    Time join_window;
    std::vector<LineDecoder> lines;
    std::vector<Burst> pending;  // complete, not yet in a frame
    bool completed = false;
    Time next_latch = sim::NEVER;
    std::uint16_t previous = 0;
    Picture shown{};
    Decoding result;
};

Ws2812Decoder::Ws2812Decoder(const LedPart& part) : state_(std::make_unique<State>(part)) {}

Ws2812Decoder::~Ws2812Decoder() = default;

void Ws2812Decoder::sample(sim::Time time, std::uint16_t levels) { state_->sample(time, levels); }

Decoding Ws2812Decoder::finish(sim::Time end_of_record) {
    State& s = *state_;
    for (LineDecoder& line : s.lines) {
        s.result.unlatched_bits += line.end(end_of_record);
    }
    s.assemble(sim::NEVER, true);
    std::sort(s.result.violations.begin(), s.result.violations.end(), [](const Violation& a, const Violation& b) {
        return a.time != b.time ? a.time < b.time : a.line < b.line;
    });
    return std::move(s.result);
}

const LedPart* find_led_part(std::string_view name) {
    for (const LedPart& part : LED_PARTS) {
        if (part.name == name) {
            return &part;
        }
    }
    return nullptr;
}

Decoding decode_ws2812(const sim::PortTrace& port_b, const LedPart& part, sim::Time end_of_record) {
    Ws2812Decoder decoder(part);
    for (const sim::PinSample& sample : port_b) {
        decoder.sample(sample.time, sample.levels);
    }
    return decoder.finish(end_of_record);
}

std::string picture_hex(const Picture& picture) {
    std::string hex;
    hex.reserve(STRIPS * LEDS_PER_STRIP * 6);
    for (const auto& strip : picture) {
        for (const Rgb& led : strip) {
            fmt::format_to(std::back_inserter(hex), "{:02x}{:02x}{:02x}", led.red, led.green, led.blue);
        }
    }
    return hex;
}

}  // namespace decode
