#include "exports/matrix_view.hpp"

#include <cmath>

namespace exports {

std::uint8_t screen_level(std::uint8_t led_level) {
    return static_cast<std::uint8_t>(std::lround(255.0 * std::pow(led_level / 255.0, 1.0 / SCREEN_GAMMA)));
}

decode::Rgb screen_colour(const decode::Rgb& led) {
    if (led == decode::Rgb{}) {
        return UNLIT;
    }
    return {screen_level(led.red), screen_level(led.green), screen_level(led.blue)};
}

bool in_dot(int x, int y) {
    const double dx = x + 0.5 - PITCH / 2.0;
    const double dy = y + 0.5 - PITCH / 2.0;
    return dx * dx + dy * dy <= DOT_RADIUS * DOT_RADIUS;
}

DotColours dot_colours(const decode::Picture& picture) {
    DotColours colours{};
    for (unsigned row = 0; row < decode::STRIPS; ++row) {
        for (unsigned position = 0; position < decode::LEDS_PER_STRIP; ++position) {
            colours[row * decode::LEDS_PER_STRIP + position] = screen_colour(picture[row][position]);
        }
    }
    return colours;
}

}  // namespace exports
