// The pin record as a Value Change Dump, the logic analysers' common file:
// written from a run for GTKWave, PulseView and sigrok-cli, and read back
// from a capture of a real board.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "decode/ws2812_decoder.hpp"
#include "sim/logic_analyser.hpp"

namespace exports {

// A stretch of the record, in board time. A window never cuts a frame: its
// ends lie in latch gaps, where every LED line is low.
struct VcdCut {
    sim::Time from = 0;
    sim::Time to = 0;
};

// A wire of the chip's insides (an exception's active state, a timer's
// event, a DMA request line): low from the start, then toggled at each of
// its edges; at each of its pulses, an instant the model gives no length
// (an event, a request served as it is made), high for one step of the file
// (1 ps) and low again. Edges and pulses are each in order in board time.
// Up to VCD_INTERNAL_WIRES of them go beside the pins.
struct VcdWire {
    std::string name;
    std::vector<sim::Time> edges;
    std::vector<sim::Time> pulses;
};
inline constexpr std::size_t VCD_INTERNAL_WIRES = 40;

// The cut for a window [from, to) of board time: it holds every frame whose
// data starts in the window, and none of any other. Its start comes a little
// before the first such frame (sigrok loses the first bit of a line that is
// not low for a sample first); its end comes a reset time and a margin after
// the last one (or sigrok loses that frame's last LED), before the next.
VcdCut cut_in_latch_gaps(const std::vector<decode::Frame>& frames, const decode::LedPart& part, sim::Time from,
                         sim::Time to, sim::Time end_of_record);

// Writes PB0..PB15 and PA2 (USART2 TX) between the cut's ends as a VCD of
// 1 ps steps whose #0 is the cut's start; the header states where that lies
// on the show clock ($comment for people, $timezero for GTKWave). The file
// keeps to what sigrok's loader reads whole: scalar wires only, initial
// values at #0 without $dumpvars, nothing but times and values after the
// header, a last timestamp at the cut's end and a final newline. It is
// written as it goes: the memory it takes does not grow with the cut.
//
// `internal` adds wires of the chip's own, after PA2, each from its edges.
void write_vcd(std::ostream& out, const sim::Trace& trace, const VcdCut& cut, sim::Time show_clock_zero,
               const std::vector<VcdWire>& internal = {});

// How sigrok-cli reads these files: one sample per TIM2 tick (41.667 ns).
inline constexpr const char* SIGROK_VCD_OPTIONS = "vcd:downsample=41667";

// Text read from a file, as a message quotes it: in double quotes, every
// byte outside printable ASCII (a terminal's escape, binary) and the quote
// and backslash written as \xNN, cut after QUOTED_LENGTH bytes with "...".
inline constexpr std::size_t QUOTED_LENGTH = 40;
std::string quoted(std::string_view text);

struct VcdVariable {
    std::string name;  // the reference name, without scope
    std::string id;    // the identifier code the body uses
    unsigned width = 1;
};

struct VcdHeader {
    std::vector<VcdVariable> variables;
    std::int64_t femtoseconds_per_step = 0;  // from $timescale
    std::optional<std::int64_t> timezero;    // in steps, from $timezero
};

// Where a read wire goes: bit `bit` of port trace `port`.
struct VcdSlot {
    unsigned port = 0;
    unsigned bit = 0;
};

using VcdAssign = std::function<std::optional<VcdSlot>(const VcdVariable&)>;

// Reads a VCD as PulseView, sigrok-cli, GTKWave or ledshow-sim write them,
// as it goes: the memory it takes does not grow with the file. `assign` says
// where each 1-bit wire goes, or nothing to skip it; wires that share an
// identifier (an alias) all go where they are assigned. x and z read as low,
// as the board's pull-downs hold a floating line. Throws std::runtime_error,
// naming the line, on what it cannot read.
class VcdReader {
public:
    // Reads the header.
    VcdReader(std::istream& in, const VcdAssign& assign, unsigned port_count);
    ~VcdReader();
    VcdReader(const VcdReader&) = delete;
    VcdReader& operator=(const VcdReader&) = delete;

    const VcdHeader& header() const;
    // Per port, the bits that some wire was assigned to.
    const std::vector<std::uint16_t>& driven() const;
    // The next timestamp, in board units (1/72 us) from the file's #0, once
    // its last change is read; nothing at the end of the file.
    std::optional<sim::Time> next();
    // Every port's levels at the timestamp `next` returned.
    const std::vector<std::uint16_t>& levels() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// No capture of this show lasts this long; a timestamp beyond it is refused,
// as times past it would overflow the decoding's arithmetic.
inline constexpr sim::Time VCD_LONGEST = 24 * 3600 * sim::UNITS_PER_SECOND;

struct VcdTraces {
    VcdHeader header;
    // One trace per port; times in board units (1/72 us) from the file's #0.
    // Every trace starts with a sample at the first timestamp, and `driven`
    // marks the bits that some wire was assigned to.
    std::vector<sim::PortTrace> ports;
    sim::Time first = 0;
    sim::Time last = 0;  // the last timestamp: the end of the record
};

// A whole file read into traces, for files small enough to hold.
VcdTraces read_vcd(std::istream& in, const VcdAssign& assign, unsigned port_count);

// Board time as VCD picoseconds and back, rounded to the nearest.
std::int64_t to_picoseconds(std::int64_t units);

}  // namespace exports
