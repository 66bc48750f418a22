// A capture from anywhere: the VCD reader, the WS2812 decoder and the check
// against the show either check it or refuse it in words, escaped and short;
// they never crash, hang or take memory that grows with the file (the seeds
// hold a header of thousands of declarations).
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "exports/capture_check.hpp"

namespace {

// Three frames to lay captures over, 1 ms apart, each a different picture.
const std::vector<decode::Frame>& show() {
    static const std::vector<decode::Frame> frames = [] {
        std::vector<decode::Frame> made(3);
        for (unsigned f = 0; f < made.size(); ++f) {
            made[f].index = f;
            made[f].start = (f + 1) * sim::UNITS_PER_MS;
            made[f].end = made[f].start + 720 * 90;
            made[f].strips = 0xFFFF;
            for (unsigned strip = 0; strip < decode::STRIPS; ++strip) {
                made[f].leds[strip][f + strip % 4] = {static_cast<std::uint8_t>(17 * f), 0x40, 0x01};
            }
        }
        return made;
    }();
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const exports::Capture capture = exports::read_capture(in, {{"D0", 0}, {"D1", 1}}, decode::WS2812);
        const exports::CaptureCheck check = exports::check_capture(capture, show());
        static_cast<void>(exports::format_check(check, show(), 0));
    } catch (const std::runtime_error& e) {
        // Refused in words: what a user sees as one line and status 2. What
        // it quotes of the file reaches a terminal: no raw byte, no screenful.
        const std::string_view line = e.what();
        if (line.size() > 300 || std::any_of(line.begin(), line.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F;
            })) {
            std::abort();
        }
    }
    return 0;
}
