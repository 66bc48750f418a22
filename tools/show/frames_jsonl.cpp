#include "show/frames_jsonl.hpp"

#include <fmt/format.h>

namespace show {

void write_frames_jsonl(std::ostream& out, const std::vector<decode::Frame>& frames, sim::Time show_clock_zero) {
    const auto ns = [&](sim::Time t) {
        return sim::to_ns(static_cast<std::int64_t>(t) - static_cast<std::int64_t>(show_clock_zero));
    };
    for (const decode::Frame& f : frames) {
        out << fmt::format(R"({{"index": {}, "start_ns": {}, "end_ns": {}, "leds": "{}"}})", f.index, ns(f.start),
                           ns(f.end), decode::picture_hex(f.leds))
            << '\n';
    }
}

}  // namespace show
