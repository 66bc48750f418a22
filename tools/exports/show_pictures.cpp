#include "exports/show_pictures.hpp"

namespace exports {

namespace {

const decode::Picture DARK{};

}  // namespace

ShowTime latch_time(const decode::Frame& frame, const decode::LedPart& part, sim::Time show_clock_zero) {
    const auto reset = static_cast<ShowTime>(part.reset) * static_cast<ShowTime>(sim::UNITS_PER_US) / 1000;
    return static_cast<ShowTime>(frame.end) + reset - static_cast<ShowTime>(show_clock_zero);
}

std::vector<ShownPicture> shown_pictures(const std::vector<decode::Frame>& frames, const decode::LedPart& part,
                                         sim::Time show_clock_zero, ShowTime from, ShowTime to) {
    std::vector<ShownPicture> shown{{from, &DARK}};
    for (const decode::Frame& frame : frames) {
        const ShowTime latched = latch_time(frame, part, show_clock_zero);
        if (latched <= from) {
            shown.front().picture = &frame.leds;
        } else if (latched < to) {
            shown.push_back({latched, &frame.leds});
        }
    }
    return shown;
}

}  // namespace exports
