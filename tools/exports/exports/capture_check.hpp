// A logic analyser's capture of a real board against the show it should
// play: the capture is decoded by our decoder, laid over the expected
// frames, and found to match or told where it first departs.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "decode/ws2812_decoder.hpp"

namespace exports {

// A capture of the LED lines, decoded as it was read. Times are in board
// units (1/72 us) from the capture's own start.
struct Capture {
    std::uint16_t strips = 0;           // the lines the capture has: bit n is PBn
    bool started_inside_frame = false;  // a cut first frame is left out
    decode::Decoding decoded;
};

// Which PB line a capture's wire is: the one it is named for (PB0..PB15,
// in any case), or the one `told` gives for its name ("D3" -> 3).
std::optional<unsigned> pb_line(const std::string& name, const std::map<std::string, unsigned>& told);

// Reads a VCD as PulseView or sigrok-cli export it, and decodes it as it
// goes: memory does not grow with the file. Throws std::runtime_error on a
// file it cannot read, with no LED line or no sample in it.
Capture read_capture(std::istream& vcd, const std::map<std::string, unsigned>& told, const decode::LedPart& part);

struct LedDifference {
    unsigned strip = 0;
    unsigned led = 0;
    decode::Rgb expected;
    decode::Rgb captured;
};

struct PictureDifference {
    std::size_t capture_frame = 0;
    std::size_t show_frame = 0;
    std::uint16_t silent_strips = 0;  // captured strips that got no data in this frame
    std::vector<LedDifference> leds;  // in strip and LED order
};

// A frame that came too soon or too late after the one before.
struct FrameTiming {
    std::size_t capture_frame = 0;
    std::size_t show_frame = 0;
    sim::Time measured = 0;  // from the previous frame's start to this one's
    sim::Time expected = 0;
};

struct CaptureCheck {
    std::uint16_t strips = 0;
    std::size_t frames = 0;             // whole frames in the capture
    bool started_inside_frame = false;  // a cut first frame is left out
    unsigned unlatched_bits = 0;        // a frame the capture's end cut short is left out
    // The show's frame that the capture's first frame is, and how many other
    // places in the show would fit as well (a heart beat repeats, say).
    std::optional<std::size_t> first_show_frame;
    std::size_t equally_good = 0;
    // Board time of the show run at the capture's time 0.
    std::int64_t capture_origin = 0;
    std::vector<decode::Violation> violations;  // the first few; times on the capture's clock
    std::size_t violation_count = 0;
    std::vector<FrameTiming> mistimed;
    std::optional<PictureDifference> first_difference;
    std::size_t beyond_show = 0;  // frames after the show's last one

    bool matches() const {
        return frames > 0 && first_show_frame && violation_count == 0 && mistimed.empty() && !first_difference &&
               beyond_show == 0;
    }
};

// How far one frame's start may be from where the show puts it, after the
// previous frame's: a real board's crystal is off by up to 50 ppm, and its
// interrupts take a few microseconds more or less than the virtual board's.
sim::Time frame_time_tolerance(sim::Time expected_interval);

CaptureCheck check_capture(const Capture& capture, const std::vector<decode::Frame>& show);

// The check for people, times on the show clock.
std::string format_check(const CaptureCheck& check, const std::vector<decode::Frame>& show, sim::Time show_clock_zero);

}  // namespace exports
