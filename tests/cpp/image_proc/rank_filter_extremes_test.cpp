// MIN, MAX, CLOSE and TOP_HAT against the reference, and the values their definitions single
// out: NaN and infinities, the top-hat's offset, kernels larger than the image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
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

// A disc far larger than the image sees every pixel, up to the largest radius the kernel
// takes, whose line cache could never be allocated.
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
    for (double radius : {60.0, 1000.0, 46340.0}) {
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

// At radius 700 the extreme tables are cut to their memory budget (8 of 10 levels) and a
// kernel line takes several lookups. The column is taller than the disc, so the disc's own
// walk runs; two columns wide, every line of the disc spans both, and each pixel's extreme is
// that of the rows within 700 of it.
TEST(RankExtremesTest, TablesCutToTheirBudgetOnAColumnTallerThanTheDisc) {
    const int h = 702;
    const int w = 2;
    ImageMat<float> in;
    fill(in, h, w, 1, make_values<float>(h * w, Data::Random, 6));
    ImageMat<float> out;
    ASSERT_EQ(rank_filter(in, out, RankFilterType::MAX, 700.0), Status::ErrorCode::Ok);
    for (int y = 0; y < h; ++y) {
        float highest = -FLT_MAX;
        for (int r = std::max(0, y - 700); r <= std::min(h - 1, y + 700); ++r)
            highest = std::max({highest, in.at(r, 0), in.at(r, 1)});
        ASSERT_EQ(out.at(y, 0), highest) << y;
        ASSERT_EQ(out.at(y, 1), highest) << y;
    }
}

// The smallest radius of the test kernels whose disc, around every pixel of an h x w image,
// holds the whole image.
double smallest_whole_plane_radius(int h, int w) {
    for (double radius = 0.5;; radius += 0.25) {
        const Kernel kernel = kernel_of(radius);
        if (kernel.k >= h - 1 && kernel.dx[static_cast<std::size_t>(kernel.k + h - 1)] >= w - 1)
            return radius;
    }
}

// The extremes once the disc reaches the whole plane are computed from one pass over the plane,
// not over the disc: the bits must be the disc's own (the reference's running extreme), just
// below that radius, at it and beyond, on every pixel type, in place, with NaN and infinities,
// and where the extreme is a zero of both signs, whose sign the disc's order decides.
template <typename T>
void expect_whole_plane_matches_the_disc() {
    struct Shape {
        int h, w, c;
    };
    const Shape shapes[] = {{1, 1, 1}, {1, 7, 1}, {6, 1, 1}, {5, 7, 1}, {4, 6, 3}};
    std::vector<std::pair<std::string, std::vector<T>>> data = {
        {"random", make_values<T>(200, Data::Random, 8)},
        {"ties", make_values<T>(200, Data::Ties, 9)},
    };
    if constexpr (std::is_floating_point_v<T>) {
        data.push_back({"special", make_values<T>(200, Data::Special, 10)});
        // Zeros of both signs at the extreme: at the top for MAX, at the bottom for MIN.
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> pick(0, 2);
        const float below[] = {-0.0f, 0.0f, -1.5f};
        const float above[] = {-0.0f, 0.0f, 4.0f};
        std::vector<T> zeros_on_top(200);
        std::vector<T> zeros_below(200);
        for (T& v : zeros_on_top) v = below[pick(rng)];
        for (T& v : zeros_below) v = above[pick(rng)];
        data.push_back({"zeros on top", zeros_on_top});
        data.push_back({"zeros below", zeros_below});
    }
    for (const Shape& s : shapes) {
        const double reach = smallest_whole_plane_radius(s.h, s.w);
        for (const double radius : {reach - 0.25, reach, reach + 3.7, 40.0}) {
            if (radius <= 0.0) continue;
            for (const auto& [label, values] : data) {
                ImageMat<T> in;
                fill(in, s.h, s.w, s.c, values);
                for (RankFilterType kind : kKinds) {
                    SCOPED_TRACE(::testing::Message()
                                 << s.h << "x" << s.w << "x" << s.c << " radius " << radius << " "
                                 << label << " " << kind_label(kind));
                    ImageMat<T> expected;
                    reference(in, expected, kind, radius);
                    ImageMat<T> out;
                    ASSERT_EQ(rank_filter(in, out, kind, radius), Status::ErrorCode::Ok);
                    EXPECT_TRUE(same_pixels(expected, out));
                    ImageMat<T> in_place;
                    copy_into(in, in_place, LayoutRight);
                    ASSERT_EQ(rank_filter(in_place, in_place, kind, radius), Status::ErrorCode::Ok);
                    EXPECT_TRUE(same_pixels(expected, in_place)) << "in place";
                }
            }
        }
    }
}

TEST(RankExtremesTest, DiscOverTheWholePlaneMatchesTheDisc) {
    expect_whole_plane_matches_the_disc<std::uint8_t>();
    expect_whole_plane_matches_the_disc<std::uint16_t>();
    expect_whole_plane_matches_the_disc<float>();
}

// Beyond the smallest radius that reaches across, the radius no longer matters, nor costs: the
// radii below took minutes and most of a GiB each before (their line caches alone run to
// hundreds of MiB, or beyond int32 offsets).
TEST(RankExtremesTest, RadiiFarBeyondThePlaneGiveTheSmallestReachingRadiusResult) {
    struct Case {
        int h, w;
        double radius;
    };
    const Case cases[] = {{86, 103, 3000.0}, {200, 200, 23200.0}, {1, 1, 46340.0}};
    for (const Case& c : cases) {
        ImageMat<float> in;
        fill(in, c.h, c.w, 1, make_values<float>(std::size_t(c.h) * c.w, Data::Special, 12));
        const double reach = smallest_whole_plane_radius(c.h, c.w);
        for (RankFilterType kind : kKinds) {
            SCOPED_TRACE(::testing::Message()
                         << c.h << "x" << c.w << " radius " << c.radius << " " << kind_label(kind));
            ImageMat<float> expected;
            ASSERT_EQ(rank_filter(in, expected, kind, reach), Status::ErrorCode::Ok);
            ImageMat<float> out;
            ASSERT_EQ(rank_filter(in, out, kind, c.radius), Status::ErrorCode::Ok);
            EXPECT_TRUE(same_pixels(expected, out));
        }
    }
}

}  // namespace
