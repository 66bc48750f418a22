// The supply estimate: channels draw in proportion to their level, the peak
// is the brightest picture, the mean weighs each picture by how long it shows.
#include <gtest/gtest.h>

#include "exports/supply.hpp"

namespace {

TEST(Supply, PeakAndTimeWeightedMeanOfThePictures) {
    decode::Picture dark{};
    decode::Picture white{};
    white[0][0] = {255, 255, 255};
    decode::Picture red{};
    for (unsigned strip = 0; strip < 5; ++strip) {
        red[strip][3] = {51, 0, 0};  // a fifth of one channel: 4 mA each
    }
    EXPECT_DOUBLE_EQ(exports::picture_current_ma(dark), 0.0);
    EXPECT_DOUBLE_EQ(exports::picture_current_ma(white), 3 * exports::CHANNEL_FULL_MA);
    EXPECT_DOUBLE_EQ(exports::picture_current_ma(red), exports::CHANNEL_FULL_MA);

    constexpr exports::ShowTime MS = sim::UNITS_PER_MS;
    const exports::SupplyEstimate e =
        exports::estimate_supply({{0, &dark}, {10 * MS, &red}, {20 * MS, &white}, {50 * MS, &dark}});
    EXPECT_DOUBLE_EQ(e.peak_ma, 60.0);
    EXPECT_EQ(e.peak_at, 20 * MS);
    EXPECT_EQ(e.from, 10 * MS);
    EXPECT_EQ(e.to, 50 * MS);
    EXPECT_DOUBLE_EQ(e.mean_ma, (20.0 * 10 + 60.0 * 30) / 40);
}

}  // namespace
