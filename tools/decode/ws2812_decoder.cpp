#include "decode/ws2812_decoder.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace decode {

namespace {

using sim::Time;

// Times compared exactly: units are 1/72 us, windows are in ns.
bool within(Time units, int centre_ns, int tolerance_ns) {
    const auto scaled = static_cast<std::int64_t>(units) * 1000;
    return scaled >= static_cast<std::int64_t>(centre_ns - tolerance_ns) * 72 &&
           scaled <= static_cast<std::int64_t>(centre_ns + tolerance_ns) * 72;
}

bool at_least(Time units, int ns) { return static_cast<std::int64_t>(units) * 1000 >= static_cast<std::int64_t>(ns) * 72; }

// The bits one strip received between two latches.
struct Burst {
    unsigned line = 0;
    Time start = 0;
    Time last_fall = 0;
    std::vector<bool> bits;
};

class LineDecoder {
public:
    LineDecoder(unsigned line, const LedPart& part, std::vector<Burst>& bursts, std::vector<Violation>& violations)
        : line_(line), part_(part), bursts_(bursts), violations_(violations) {}

    void rise(Time t) {
        if (have_fall_) {
            finish_bit(t - fall_, t);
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
            bit_ = high * 1000 * 2 > static_cast<Time>(part_.t0h + part_.t1h) * 72;
            report(rise_, fmt::format("high time {} ns fits neither a 0 ({} ns) nor a 1 ({} ns)", sim::to_ns(high),
                                      part_.t0h, part_.t1h));
        }
        burst_.last_fall = t;
    }

    // The record ends: a low long enough by then is a latch.
    unsigned end(Time t) {
        if (have_fall_ && at_least(t - fall_, part_.reset)) {
            finish_bit(t - fall_, t);
            return 0;
        }
        return in_burst_ ? static_cast<unsigned>(burst_.bits.size()) + (have_fall_ ? 1U : 0U) : 0U;
    }

private:
    void finish_bit(Time low, Time next_rise) {
        burst_.bits.push_back(bit_);
        have_fall_ = false;
        if (at_least(low, part_.reset)) {
            bursts_.push_back(std::move(burst_));
            burst_ = Burst{};
            in_burst_ = false;
            return;
        }
        const int expected = bit_ ? part_.t1l : part_.t0l;
        if (!within(low, expected, part_.tolerance)) {
            report(fall_, fmt::format("low time {} ns after a {} is neither a bit ({} ns) nor a reset (>= {} us)",
                                      sim::to_ns(low), bit_ ? 1 : 0, expected, part_.reset / 1000));
        }
        static_cast<void>(next_rise);
    }

    void report(Time t, std::string what) { violations_.push_back({t, line_, std::move(what)}); }

    unsigned line_;
    const LedPart& part_;
    std::vector<Burst>& bursts_;
    std::vector<Violation>& violations_;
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

const LedPart* find_led_part(std::string_view name) {
    for (const LedPart& part : LED_PARTS) {
        if (part.name == name) {
            return &part;
        }
    }
    return nullptr;
}

Decoding decode_ws2812(const sim::PortTrace& port_b, const LedPart& part, sim::Time end_of_record) {
    Decoding result;
    std::vector<Burst> bursts;
    std::vector<LineDecoder> lines;
    lines.reserve(STRIPS);
    for (unsigned line = 0; line < STRIPS; ++line) {
        lines.emplace_back(line, part, bursts, result.violations);
    }
    std::uint16_t previous = 0;
    for (const sim::PinSample& sample : port_b) {
        std::uint16_t changed = static_cast<std::uint16_t>(sample.levels ^ previous);
        while (changed != 0) {
            const unsigned line = static_cast<unsigned>(__builtin_ctz(changed));
            changed = static_cast<std::uint16_t>(changed & (changed - 1));
            if (((sample.levels >> line) & 1U) != 0U) {
                lines[line].rise(sample.time);
            } else {
                lines[line].fall(sample.time);
            }
        }
        previous = sample.levels;
    }
    for (LineDecoder& line : lines) {
        result.unlatched_bits += line.end(end_of_record);
    }

    // Bursts that overlap in time, or follow within a reset, make one frame.
    std::sort(bursts.begin(), bursts.end(), [](const Burst& a, const Burst& b) {
        return a.start != b.start ? a.start < b.start : a.line < b.line;
    });
    const Time join_window = static_cast<Time>(part.reset) * 72 / 1000;
    Picture shown{};
    for (std::size_t i = 0; i < bursts.size();) {
        Frame frame;
        frame.index = static_cast<unsigned>(result.frames.size());
        frame.start = bursts[i].start;
        frame.end = bursts[i].last_fall;
        std::size_t j = i;
        for (; j < bursts.size(); ++j) {
            const Burst& burst = bursts[j];
            // A second burst on a strip, or one after a latch, starts the next frame.
            if (burst.start >= frame.end + join_window || (frame.strips & (1U << burst.line)) != 0U) {
                break;
            }
            frame.end = std::max(frame.end, burst.last_fall);
            frame.strips = static_cast<std::uint16_t>(frame.strips | (1U << burst.line));
            const std::size_t leds = burst.bits.size() / BITS_PER_LED;
            if (burst.bits.size() != LEDS_PER_STRIP * BITS_PER_LED) {
                result.violations.push_back(
                    {burst.start, burst.line,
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
        i = j;
    }
    std::sort(result.violations.begin(), result.violations.end(),
              [](const Violation& a, const Violation& b) { return a.time != b.time ? a.time < b.time : a.line < b.line; });
    return result;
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
