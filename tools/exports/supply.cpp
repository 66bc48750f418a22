#include "exports/supply.hpp"

#include <vector>

#include <fmt/format.h>

namespace exports {

double picture_current_ma(const decode::Picture& picture) {
    unsigned levels = 0;
    for (const auto& strip : picture) {
        for (const decode::Rgb& led : strip) {
            levels += led.red + led.green + led.blue;
        }
    }
    return levels * CHANNEL_FULL_MA / 255.0;
}

SupplyEstimate estimate_supply(const std::vector<ShownPicture>& shown) {
    SupplyEstimate estimate;
    // Each picture's current once: a show's are some 900, each of 1440 levels.
    std::vector<double> current(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        current[i] = picture_current_ma(*shown[i].picture);
        if (current[i] > estimate.peak_ma) {
            estimate.peak_ma = current[i];
            estimate.peak_at = shown[i].from;
        }
    }
    if (shown.size() < 3) {
        return estimate;
    }
    estimate.from = shown[1].from;
    estimate.to = shown.back().from;
    double charge = 0;  // mA x units
    for (std::size_t i = 1; i + 1 < shown.size(); ++i) {
        charge += current[i] * static_cast<double>(shown[i + 1].from - shown[i].from);
    }
    estimate.mean_ma = charge / static_cast<double>(estimate.to - estimate.from);
    return estimate;
}

std::string format_supply(const SupplyEstimate& e) {
    const double idle = LED_IDLE_MA * decode::LEDS;
    return fmt::format(
        "Supply current of the strips, estimated at {:.0f} mA per colour channel at level 255 and in proportion\n"
        "to the level, plus {:.0f} mA for the LEDs' own drivers ({:.0f} mA each, lit or not):\n"
        "  peak {:6.0f} mA at {:.3f} ms\n"
        "  mean {:6.0f} mA from {:.3f} ms to {:.3f} ms, while the show plays\n",
        CHANNEL_FULL_MA, idle, LED_IDLE_MA, e.peak_ma + idle, sim::to_ms(e.peak_at), e.mean_ma + idle,
        sim::to_ms(e.from), sim::to_ms(e.to));
}

}  // namespace exports
