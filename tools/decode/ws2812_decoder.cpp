#include "decode/ws2812_decoder.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace decode {

namespace {

using sim::Time;

// Times compared exactly: units are 1/72 us, windows are in ns. A window is
// turned into whole units once, the products taken in 128 bits, as a record's
// times are whatever its file says; a time then fits it as an integer
// comparison, which the millions of bits of a show need to be cheap.
struct Window {
    Time lowest;   // the first time in units that is at least the window's start
    Time highest;  // the last time in units that is at most its end; below `lowest`: none
    bool holds(Time units) const { return units >= lowest && units <= highest; }
};

// The fewest units whose ns reach `ns`: 0 for a bound at or below 0.
Time units_from(__int128 ns) { return ns <= 0 ? 0 : static_cast<Time>((ns * 72 + 999) / 1000); }

Window window(int centre_ns, int tolerance_ns) {
    const __int128 low = static_cast<__int128>(centre_ns) - tolerance_ns;
    const __int128 high = static_cast<__int128>(centre_ns) + tolerance_ns;
    if (high < 0) {
        return {1, 0};
    }
    return {units_from(low), static_cast<Time>(high * 72 / 1000)};
}

// The shortest low, in units, that is at least `ns`.
Time units_at_least(int ns) { return units_from(ns); }

// The bits one strip received between two latches.
struct Burst {
    unsigned line = 0;
    Time start = 0;
    Time last_fall = 0;
    // Eight bits a byte, the first one received in its top bit: an LED's
    // green, red and blue are then three whole bytes.
    std::vector<std::uint8_t> bytes;
    std::size_t bit_count = 0;

    void push(bool bit) {
        const unsigned place = bit_count % 8U;
        if (place == 0) {
            bytes.push_back(0);
        }
        bytes.back() = static_cast<std::uint8_t>(bytes.back() | (bit ? 0x80U >> place : 0U));
        ++bit_count;
    }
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
        : line_(line),
          part_(part),
          reset_(units_at_least(part.reset)),
          zero_high_(window(part.t0h, part.tolerance)),
          one_high_(window(part.t1h, part.tolerance)),
          low_after_{window(part.t0l, part.tolerance), window(part.t1l, part.tolerance)},
          sink_(sink) {}

    void rise(Time t) {
        if (have_fall_) {
            finish_bit(t - fall_);
        }
        if (!in_burst_) {
            burst_ = Burst{line_, t, t, {}};
            burst_.bytes.reserve(LEDS_PER_STRIP * BITS_PER_LED / 8);  // a whole frame's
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
        // Both windows tested, no branch on the bit itself: a show's bits
        // follow its colours, which no branch predictor guesses.
        const Time high = t - rise_;
        const bool zero = zero_high_.holds(high);
        const bool one = one_high_.holds(high);
        bit_ = one && !zero;
        if (!zero && !one) [[unlikely]] {
            odd_high(high);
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
        return in_burst_ ? static_cast<unsigned>(burst_.bit_count) + (have_fall_ ? 1U : 0U) : 0U;
    }

private:
    // Every bit of a show passes here: what is rare stays out of line.
    [[gnu::always_inline]] void finish_bit(Time low) {
        burst_.push(bit_);
        have_fall_ = false;
        if (low >= reset_) [[unlikely]] {
            latch();
        } else if (!low_after_[bit_].holds(low)) [[unlikely]] {
            odd_low(low);
        }
    }

    [[gnu::noinline]] void latch() {
        sink_.complete(std::move(burst_));
        burst_ = Burst{};
        in_burst_ = false;
    }

    [[gnu::cold, gnu::noinline]] void odd_high(Time high) {
        bit_ = static_cast<__int128>(high) * 1000 * 2 > static_cast<__int128>(part_.t0h + part_.t1h) * 72;
        report(rise_, fmt::format("high time {} ns fits neither a 0 ({} ns) nor a 1 ({} ns)", sim::to_ns(high),
                                  part_.t0h, part_.t1h));
    }

    [[gnu::cold, gnu::noinline]] void odd_low(Time low) {
        const int expected = bit_ ? part_.t1l : part_.t0l;
        report(fall_, fmt::format("low time {} ns after a {} is neither a bit ({} ns) nor a reset (>= {} us)",
                                  sim::to_ns(low), bit_ ? 1 : 0, expected, part_.reset / 1000));
    }

    void report(Time t, std::string what) { sink_.report({t, line_, std::move(what)}); }

    unsigned line_;
    const LedPart& part_;
    Time reset_;
    Window zero_high_;
    Window one_high_;
    Window low_after_[2];  // the low after a 0, after a 1
    Sink& sink_;
    Burst burst_;
    bool in_burst_ = false;
    bool high_ = false;
    bool have_fall_ = false;
    bool bit_ = false;
    Time rise_ = 0;
    Time fall_ = 0;
};

// Green, red, blue on the wire.
Rgb led_colour(const Burst& burst, std::size_t led) {
    const std::uint8_t* channel = burst.bytes.data() + led * (BITS_PER_LED / 8);
    return {channel[1], channel[0], channel[2]};
}

}  // namespace

struct Ws2812Decoder::State final : Sink {
    explicit State(const LedPart& p)
        : part(p), join_window(static_cast<Time>(p.reset) * 72 / 1000), reset(units_at_least(p.reset)) {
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
        // Lines are independent, and what they hand on is sorted later: the
        // falls and the rises of one instant are taken in two sweeps.
        const auto changed = static_cast<std::uint16_t>(levels ^ previous);
        for (unsigned falling = changed & ~levels & 0xFFFFU; falling != 0; falling &= falling - 1) {
            lines[static_cast<unsigned>(__builtin_ctz(falling))].fall(t);
        }
        if ((changed & ~levels & 0xFFFFU) != 0U) {
            // A line that fell now latches at t + reset, if nothing rises first;
            // too early a mark costs one more look, never a missed latch.
            next_latch = std::min(next_latch, t > sim::NEVER - reset ? sim::NEVER : t + reset);
        }
        for (unsigned rising = changed & levels; rising != 0; rising &= rising - 1) {
            lines[static_cast<unsigned>(__builtin_ctz(rising))].rise(t);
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
            const std::size_t leds = burst.bit_count / BITS_PER_LED;
            if (burst.bit_count != LEDS_PER_STRIP * BITS_PER_LED) {
                report({burst.start, burst.line,
                        fmt::format("{} bits: {} a strip of {} LEDs", burst.bit_count,
                                    burst.bit_count % BITS_PER_LED != 0 ? "not whole LEDs for" : "not a frame for",
                                    LEDS_PER_STRIP)});
            }
            for (std::size_t led = 0; led < std::min<std::size_t>(leds, LEDS_PER_STRIP); ++led) {
                shown[burst.line][led] = led_colour(burst, led);
            }
        }
        frame.leds = shown;
        result.frames.push_back(frame);
    }

    const LedPart& part;
    Time join_window;
    Time reset;  // a low this long latches, on every line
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
