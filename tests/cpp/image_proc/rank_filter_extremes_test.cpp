// MIN, MAX, CLOSE and TOP_HAT against the reference, and the values their definitions single
// out: NaN and infinities, the top-hat's offset, kernels larger than the image.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "image_proc/rank_filter.h"
#include "support/rank_filter_reference.h"

namespace {

using namespace telv::testing;
using namespace telv::testing::rank;

const std::vector<RankFilterType> kKinds = {RankFilterType::MIN, RankFilterType::MAX,
                                            RankFilterType::CLOSE, RankFilterType::TOP_HAT};

TELV_RANK_REFERENCE_SUITES(RankExtremes, kKinds, 17);

// 0.0f and -0.0f compare equal, so which of them a window's extreme is depends on the order
// the running extreme met them in. The data must tell the two orders apart for the
// comparisons above to check it.
TEST(RankExtremesTest, ZeroSignFollowsTheRunningExtreme) {
    const int h = 23;
    const int w = 37;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> pick(0, 3);
    const float pool[] = {-2.0f, -0.0f, 0.0f, 2.0f};
    std::vector<float> values(h * w);
    for (float& v : values) v = pool[pick(rng)];
    ImageMat<float> in;
    fill(in, h, w, 1, values);
    const Kernel kernel = kernel_of(2.0);
    for (RankFilterType kind : {RankFilterType::MAX, RankFilterType::MIN}) {
        ImageMat<float> expected;
        reference(in, expected, kind, 2.0);
        int differ = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                float first = kind == RankFilterType::MAX ? -FLT_MAX : FLT_MAX;
                for (float v : window(in, kernel, y, x, 0))
                    if (kind == RankFilterType::MAX ? v > first : v < first) first = v;
                if (!same_bits(first, expected.at(y, x))) ++differ;
            }
        }
        EXPECT_GT(differ, 0) << kind_label(kind);
        ImageMat<float> out;
        ASSERT_EQ(rank_filter(in, out, kind, 2.0), Status::ErrorCode::Ok);
        EXPECT_TRUE(same_pixels(expected, out)) << kind_label(kind);
    }
}

TEST(RankExtremesTest, SkipsNaNAndStaysWithinFiniteFloats) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (double radius : {1.0, 2.0}) {
        SCOPED_TRACE(radius);
        ImageMat<float> in;
        fill(in, 4, 5, 1, std::vector<float>{nan});
        ImageMat<float> out;
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MAX, radius), Status::ErrorCode::Ok);
        EXPECT_EQ(out.at(2, 2), -FLT_MAX);
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MIN, radius), Status::ErrorCode::Ok);
        EXPECT_EQ(out.at(2, 2), FLT_MAX);

        fill(in, 4, 5, 1, std::vector<float>{-inf});
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MAX, radius), Status::ErrorCode::Ok);
        EXPECT_EQ(out.at(3, 4), -FLT_MAX);

        in.at(1, 1) = 2.0f;
        in.at(0, 0) = nan;
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MAX, radius), Status::ErrorCode::Ok);
        EXPECT_EQ(out.at(0, 0), 2.0f);
        EXPECT_EQ(out.at(3, 4), -FLT_MAX);
    }
}

// The top-hat as rank_filter runs it: input - closing + offset. A pixel lowered by d below a
// flat image is lifted back by the closing, wherever it lies.
TEST(RankExtremesTest, TopHatOfALoweredPixel) {
    const int h = 9;
    const int w = 8;
    const int positions[][2] = {{0, 0}, {0, 7}, {8, 0}, {8, 7}, {4, 3}, {0, 4}};
    for (const auto& p : positions) {
        SCOPED_TRACE(::testing::Message() << "at " << p[0] << ", " << p[1]);
        ImageMat<std::uint8_t> u8;
        fill(u8, h, w, 1, std::vector<std::uint8_t>{100});
        u8.at(p[0], p[1]) = 100 - 30;
        ImageMat<std::uint16_t> u16;
        fill(u16, h, w, 1, std::vector<std::uint16_t>{40000});
        u16.at(p[0], p[1]) = 40000 - 1234;
        ImageMat<float> f32;
        fill(f32, h, w, 1, std::vector<float>{0.75f});
        f32.at(p[0], p[1]) = 0.25f;
        ASSERT_EQ(rank_filter(u8, u8, RankFilterType::TOP_HAT, 2.0), Status::ErrorCode::Ok);
        ASSERT_EQ(rank_filter(u16, u16, RankFilterType::TOP_HAT, 2.0), Status::ErrorCode::Ok);
        ASSERT_EQ(rank_filter(f32, f32, RankFilterType::TOP_HAT, 2.0), Status::ErrorCode::Ok);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const bool lowered = y == p[0] && x == p[1];
                EXPECT_EQ(u8.at(y, x), lowered ? 255 - 30 : 255);
                EXPECT_EQ(u16.at(y, x), lowered ? 65535 - 1234 : 65535);
                EXPECT_EQ(f32.at(y, x), lowered ? -0.5f : 0.0f);
            }
        }
    }
}

// A kernel far larger than the image sees every pixel; at radius 1000 the extreme tables are
// cut to their memory budget and a kernel line takes many lookups.
TEST(RankExtremesTest, KernelLargerThanTheImageGivesTheImageExtreme) {
    const int h = 3;
    const int w = 50;
    ImageMat<float> in;
    fill(in, h, w, 1, make_values<float>(h * w, Data::Random, 5));
    float lowest = FLT_MAX;
    float highest = -FLT_MAX;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            lowest = std::min(lowest, in.at(y, x));
            highest = std::max(highest, in.at(y, x));
        }
    }
    for (double radius : {60.0, 1000.0}) {
        SCOPED_TRACE(radius);
        ImageMat<float> out;
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MAX, radius), Status::ErrorCode::Ok);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(out.at(y, x), highest);
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MIN, radius), Status::ErrorCode::Ok);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(out.at(y, x), lowest);
    }
}

}  // namespace
