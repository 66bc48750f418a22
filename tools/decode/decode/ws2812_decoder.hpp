// What the strips would show: the WS2812 waveform of PB0..PB15 rebuilt from
// the logic analyser's record alone, every bit and latch checked against the
// datasheet windows of an LED part.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/logic_analyser.hpp"

namespace decode {

inline constexpr unsigned STRIPS = 16;
inline constexpr unsigned LEDS_PER_STRIP = 30;
// Every LED of the matrix, strip after strip.
inline constexpr unsigned LEDS = STRIPS * LEDS_PER_STRIP;
inline constexpr unsigned BITS_PER_LED = 24;

// Datasheet timing of an LED part, in nanoseconds.
struct LedPart {
    std::string_view name;
    int t0h;
    int t1h;
    int t0l;
    int t1l;
    int tolerance;  // each bit time may be off by this much either way
    int reset;      // a low at least this long latches the data
};

inline constexpr LedPart WS2812{"ws2812", 350, 700, 800, 600, 150, 50'000};
inline constexpr LedPart WS2812B{"ws2812b", 400, 800, 850, 450, 150, 280'000};
inline constexpr std::array<LedPart, 2> LED_PARTS = {WS2812, WS2812B};

// The part of that name, or nullptr.
const LedPart* find_led_part(std::string_view name);

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

using Picture = std::array<std::array<Rgb, LEDS_PER_STRIP>, STRIPS>;

struct Frame {
    unsigned index = 0;
    sim::Time start = 0;  // first rising edge of the frame on any strip
    sim::Time end = 0;    // last falling edge: the end of the data on the wire
    std::uint16_t strips = 0;  // strips that received data in this frame
    Picture leds{};            // what every strip shows once the frame has latched
};

struct Violation {
    sim::Time time = 0;
    unsigned line = 0;  // PBn
    std::string what;
};

struct Decoding {
    std::vector<Frame> frames;
    // The first VIOLATIONS_KEPT, in time order, and how many in all: a
    // record of noise would otherwise fill memory.
    std::vector<Violation> violations;
    std::size_t violation_count = 0;
    // Bits on the wire after the last latch: a frame the record cut short.
    unsigned unlatched_bits = 0;
};

inline constexpr std::size_t VIOLATIONS_KEPT = 1000;
// More frames than the show sends many times over: a record that holds more
// is not of this show, and keeping them all would fill memory.
inline constexpr std::size_t MAX_FRAMES = 20'000;

// Decodes a record as it is read, sample by sample: it keeps only the frames
// and the bursts of the frame on the wire, never the record itself.
class Ws2812Decoder {
public:
    explicit Ws2812Decoder(const LedPart& part);
    ~Ws2812Decoder();
    Ws2812Decoder(const Ws2812Decoder&) = delete;
    Ws2812Decoder& operator=(const Ws2812Decoder&) = delete;

    // The levels of PB0..PB15 from `time` on; times never go back. Throws
    // std::length_error past MAX_FRAMES frames.
    void sample(sim::Time time, std::uint16_t levels);
    // The same for each sample of a piece of the record, in order.
    void samples(std::span<const sim::PinSample> piece);
    // The same for each change of a run (sim::PinRun), in order.
    void run(const sim::PinRun& run);
    // `end_of_record`: the instant the record stops, so a last low stretch
    // can be told from a latch.
    Decoding finish(sim::Time end_of_record);

private:
    struct State;
    std::unique_ptr<State> state_;
};

Decoding decode_ws2812(const sim::PortTrace& port_b, const LedPart& part, sim::Time end_of_record);

// One LED's colour from the frame buffer's view: hex "RRGGBB" of every LED,
// row 0 position 0 first.
std::string picture_hex(const Picture& picture);

}  // namespace decode
