// What the strips draw from their 5 V supply while the show plays, estimated
// from the pictures, for choosing the supply and its wiring.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "exports/show_pictures.hpp"

namespace exports {

// One colour channel of one LED at level 255; a channel draws in proportion
// to its level (it is pulse-width modulated). The usual figure for 5050 RGB
// LEDs of the WS2812 kind: 60 mA for an LED at full white.
inline constexpr double CHANNEL_FULL_MA = 20.0;
// Each LED's own driver draws this, lit or not (under 1 mA in measurements).
inline constexpr double LED_IDLE_MA = 1.0;

struct SupplyEstimate {
    double peak_ma = 0;  // channels only
    ShowTime peak_at = 0;
    double mean_ma = 0;  // channels only, over [from, to)
    ShowTime from = 0;
    ShowTime to = 0;
};

double picture_current_ma(const decode::Picture& picture);

// Peak over the pictures; mean over the time the show runs: from the first
// picture after `shown`'s first to the last one.
SupplyEstimate estimate_supply(const std::vector<ShownPicture>& shown);

std::string format_supply(const SupplyEstimate& estimate);

}  // namespace exports
