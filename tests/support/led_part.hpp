// The LED part a build is checked against: the strictest one its latch
// serves. The lines rest low one bit period less than the latch, and a strip
// takes that as the end of a frame only if it lasts the part's reset time.
#pragma once

#include "decode/ws2812_decoder.hpp"

namespace scenario {

inline const decode::LedPart& strictest_part(unsigned latch_bit_periods) {
    const int quiet_ns = static_cast<int>(latch_bit_periods - 1) * 1250;
    const decode::LedPart* strictest = &decode::WS2812;
    for (const decode::LedPart& part : decode::LED_PARTS) {
        if (part.reset <= quiet_ns && part.reset > strictest->reset) {
            strictest = &part;
        }
    }
    return *strictest;
}

}  // namespace scenario
