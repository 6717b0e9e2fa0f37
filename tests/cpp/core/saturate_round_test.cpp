/*
 * Tests saturate_round, which turns a float into an integer type by rounding half up and clamping
 * to that type's range, and store_saturated, which writes that result into a destination. A table
 * gives each input's expected uint8, uint16 and uint32 result, while a float target must give back
 * an equal value. The second test pins down NaN, the one input where the two forms differ.
 */
#include "core/saturate_round.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using telv::core::base::saturate_round;
using telv::core::base::store_saturated;

TEST(SaturateRoundTest, RoundsHalfUpAndClampsToEachType) {
    const struct {
        float v;
        std::uint8_t u8;
        std::uint16_t u16;
        std::uint32_t u32;
    } cases[] = {
        {-1e30f, 0, 0, 0},
        {-0.0f, 0, 0, 0},
        {0.49f, 0, 0, 0},
        {0.5f, 1, 1, 1},
        {254.49f, 254, 254, 254},
        {254.5f, 255, 255, 255},
        {255.0f, 255, 255, 255},
        {1000.0f, 255, 1000, 1000},
        {65534.5f, 255, 65535, 65535},
        {4294967040.0f, 255, 65535, 4294967040u},  // the largest float below 2^32
        {4294967296.0f, 255, 65535, 4294967295u},
        {std::numeric_limits<float>::infinity(), 255, 65535, 4294967295u},
        {-std::numeric_limits<float>::infinity(), 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(saturate_round<std::uint8_t>(c.v), c.u8);
        EXPECT_EQ(saturate_round<std::uint16_t>(c.v), c.u16);
        EXPECT_EQ(saturate_round<std::uint32_t>(c.v), c.u32);
        EXPECT_EQ(saturate_round<float>(c.v), c.v);
        // Starting at 7 shows that the store overwrote the destination, even where the result is
        // 0.
        std::uint8_t stored = 7;
        store_saturated(c.v, stored);
        EXPECT_EQ(stored, c.u8);
    }
}

// The two forms differ only for NaN: the value form gives the maximum, the store form leaves
// an integer destination alone and writes the NaN into a float one.
TEST(SaturateRoundTest, NaNGivesTheMaximumOrLeavesTheDestination) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // As a value, NaN gives the integer type's maximum rather than 0.
    EXPECT_EQ(saturate_round<std::uint8_t>(nan), 255);
    EXPECT_EQ(saturate_round<std::uint16_t>(nan), 65535);
    EXPECT_TRUE(std::isnan(saturate_round<float>(nan)));
    // 1234 is neither 0 nor the maximum, so a kept value cannot be mistaken for a written one.
    std::uint16_t kept = 1234;
    store_saturated(nan, kept);
    EXPECT_EQ(kept, 1234);
    float written = 1.0f;
    store_saturated(nan, written);
    EXPECT_TRUE(std::isnan(written));
}

}  // namespace
