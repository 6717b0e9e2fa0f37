// rank_filter as an operation: argument checks and their codes, output reshaping, kinds,
// kernel shapes, channels, layouts. The numeric results of each kind are checked against the
// reference in the per-family tests.

#include "image_proc/rank_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/log_capture.h"
#include "support/rank_filter_reference.h"

namespace {

using namespace telv::testing;
using namespace telv::testing::rank;

RankFilterType kind_value(std::uint32_t v) { return static_cast<RankFilterType>(v); }

TEST(RankFilterTest, RefusesBadRadiusBeforeLookingAtImages) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double radius : {0.0, -1.0, -0.0, nan, inf, -inf, 46341.0, 1e10}) {
        // Radius checks come before any input check: an empty input with a bad radius still gets
        // InvalidRankFilterRandius rather than InvalidMatShape. The list covers zero, negative
        // zero, NaN, both infinities and radii that are too large: 46341.0 is refused here, while
        // 23170.5 in the next test gets past this check.
        SCOPED_TRACE(radius);
        ImageMat<float> empty;
        ImageMat<float> out;
        EXPECT_EQ(rank_filter(empty, out, RankFilterType::MAX, radius),
                  Status::ErrorCode::InvalidRankFilterRandius);

        ImageMat<float> in;
        fill(in, 3, 4, 1, std::vector<float>{1.0f, 2.0f});
        fill(out, 2, 2, 1, std::vector<float>{7.0f});
        // After the refusal the output keeps its buffer pointer, its 2 x 2 shape and its value 7,
        // so nothing is reshaped or written before the radius is checked.
        const float* before = out.data;
        telv::testing::LogCapture log;
        EXPECT_EQ(rank_filter(in, out, RankFilterType::MEDIAN, radius),
                  Status::ErrorCode::InvalidRankFilterRandius);
        // The log line is matched as exact text, spelling included.
        EXPECT_TRUE(log.contains("error|rank_filter|got invalid radius")) << log.text();
        EXPECT_EQ(out.data, before);
        EXPECT_TRUE(out.same_shape(2, 2, 1));
        EXPECT_EQ(out.at(1, 1), 7.0f);
    }
}

// A radius whose squared radius fits but whose line cache does not (k_radius 23170 on a
// one-column image: 46341 lines of 46341 elements) is refused once the width is known, by the
// kinds that need the cache; MAX, whose disc then reaches the whole plane, needs none.
TEST(RankFilterTest, RefusesRadiusWhoseLineCacheOverflows) {
    ImageMat<std::uint8_t> in;
    fill(in, 2, 1, 1, std::vector<std::uint8_t>{5, 9});
    ImageMat<std::uint8_t> out;
    EXPECT_EQ(rank_filter(in, out, RankFilterType::MEDIAN, 23170.5),
              Status::ErrorCode::InvalidRankFilterRandius);
    // The output is never allocated: the refusal comes before any reshaping.
    EXPECT_EQ(out.data, nullptr);
    // MAX needs no line cache, so the same radius succeeds; both output pixels take 9, the larger
    // of the two inputs.
    ASSERT_EQ(rank_filter(in, out, RankFilterType::MAX, 23170.5), Status::ErrorCode::Ok);
    EXPECT_EQ(out.at(0, 0), 9);
    EXPECT_EQ(out.at(1, 0), 9);

    // With no width to size the cache, MAX at this radius fails on the empty input's shape
    // instead, which shows that 23170.5 passes the radius check itself.
    ImageMat<std::uint8_t> empty;
    EXPECT_EQ(rank_filter(empty, out, RankFilterType::MAX, 23170.5),
              Status::ErrorCode::InvalidMatShape);
}

TEST(RankFilterTest, RefusesEmptyInputAndOtherLayout) {
    ImageMat<std::uint16_t> empty;
    ImageMat<std::uint16_t> out;
    telv::testing::LogCapture log;
    EXPECT_EQ(rank_filter(empty, out, RankFilterType::MEAN, 2.0),
              Status::ErrorCode::InvalidMatShape);
    EXPECT_TRUE(log.contains("error|rank_filter|input mat is invalid!")) << log.text();

    ImageMat<std::uint16_t> in;
    fill(in, 3, 4, 2, std::vector<std::uint16_t>{1, 2, 3});
    ImageMat<std::uint16_t> left;
    // The output has the input's shape and differs only in layout, so only the layout check can
    // refuse it; the value 9 read back afterwards shows that nothing was written.
    fill(left, 3, 4, 2, std::vector<std::uint16_t>{9}, LayoutLeft);  // the input's shape
    // MAX at 10 reaches the whole 3 x 4 plane, which it computes without its disc: the layout
    // is still checked first.
    for (const auto& [kind, radius] :
         {std::pair{RankFilterType::MEAN, 2.0}, std::pair{RankFilterType::MAX, 10.0}}) {
        EXPECT_EQ(rank_filter(in, left, kind, radius), Status::ErrorCode::MatLayoutMismatch);
        EXPECT_TRUE(log.contains("error|rank_filter|input and output mat have different layout!"));
        EXPECT_EQ(left.at(2, 3, 1), 9);
    }

    // An empty output in the other layout is still refused and left unallocated, so the layout
    // check runs before any reshape.
    ImageMat<std::uint16_t> empty_left;
    empty_left.layout = LayoutLeft;
    EXPECT_EQ(rank_filter(in, empty_left, RankFilterType::MEAN, 2.0),
              Status::ErrorCode::MatLayoutMismatch);
    EXPECT_EQ(empty_left.data, nullptr);
}

// An output that already has the input's shape keeps its storage pointer. An output of another
// shape takes the input's shape, and both calls give the same pixels.
TEST(RankFilterTest, ReshapesOnlyAnOutputOfAnotherShape) {
    ImageMat<float> in;
    fill(in, 5, 6, 2, make_values<float>(60, Data::Random, 1));

    ImageMat<float> same;
    fill(same, 5, 6, 2, std::vector<float>{0.0f});
    const float* storage = same.data;
    ASSERT_EQ(rank_filter(in, same, RankFilterType::MIN, 1.0), Status::ErrorCode::Ok);
    EXPECT_EQ(same.data, storage);

    ImageMat<float> other;
    fill(other, 2, 3, 1, std::vector<float>{0.0f});
    ASSERT_EQ(rank_filter(in, other, RankFilterType::MIN, 1.0), Status::ErrorCode::Ok);
    EXPECT_TRUE(other.same_shape(in));
    EXPECT_TRUE(same_pixels(same, other));
}

// Kinds 6 and 7 are logged by name, while 11 and 0xFFFFFFFF are logged as "unknown kind" with
// their decimal value. Each case ends with the output already shaped like the input, so reshaping
// happens before the kind is rejected.
TEST(RankFilterTest, RefusesDespeckleOpenAndUnknownKindsAfterReshaping) {
    const struct {
        std::uint32_t kind;
        const char* logged;
    } cases[] = {
        {6, "DESPECKLE"},
        {7, "OPEN"},
        {11, "unknown kind 11"},
        {0xFFFFFFFFu, "unknown kind 4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ImageMat<std::uint8_t> in;
        fill(in, 3, 4, 1, std::vector<std::uint8_t>{8});
        ImageMat<std::uint8_t> out;
        telv::testing::LogCapture log;
        EXPECT_EQ(rank_filter(in, out, kind_value(c.kind), 1.0),
                  Status::ErrorCode::UnsupportedRankFilterType);
        EXPECT_TRUE(log.contains(std::string("warning|rank_filter|sorry,we do not support "
                                             "rank_filter with type ") +
                                 c.logged))
            << log.text();
        EXPECT_TRUE(out.same_shape(in));
    }
}

// Raw value 10 gives the same pixels as TOP_HAT at both radii.
TEST(RankFilterTest, KindTenIsTopHat) {
    for (double radius : {1.0, 3.0}) {
        ImageMat<std::uint8_t> in;
        fill(in, 9, 11, 2, make_values<std::uint8_t>(198, Data::Random, 3));
        ImageMat<std::uint8_t> top_hat;
        ImageMat<std::uint8_t> ten;
        ASSERT_EQ(rank_filter(in, top_hat, RankFilterType::TOP_HAT, radius), Status::ErrorCode::Ok);
        ASSERT_EQ(rank_filter(in, ten, kind_value(10), radius), Status::ErrorCode::Ok);
        EXPECT_TRUE(same_pixels(top_hat, ten));
    }
}

// MAX of a single bright pixel draws the kernel: line by line its half widths dx.
TEST(RankFilterTest, KernelShapeFollowsRadius) {
    // Every other pixel of the 31 x 31 image is 0, so the output is non-zero exactly where the
    // kernel reaches the centre, and points counts its cells. As a worked case, radius 1.5 gives
    // dx {0, 1, 2, 1, 0}, which is 1 + 3 + 5 + 3 + 1 = 13 cells, and radius 2.0 gives 3 + 5 + 5 +
    // 5 + 3 = 21.
    const struct {
        double radius;
        std::vector<int> dx;
        int points;
    } cases[] = {
        {0.5, {0, 1, 0}, 5},
        {1.0, {1, 1, 1}, 9},
        {1.2, {1, 1, 1}, 9},
        {1.45, {1, 1, 1}, 9},
        {1.5, {0, 1, 2, 1, 0}, 13},
        {1.75, {0, 1, 2, 1, 0}, 13},
        {1.9, {0, 1, 2, 1, 0}, 13},
        {2.0, {1, 2, 2, 2, 1}, 21},
        {2.5, {0, 2, 2, 3, 2, 2, 0}, 29},
        {2.85, {0, 2, 2, 3, 2, 2, 0}, 29},
        {2.9, {0, 2, 2, 3, 2, 2, 0}, 29},
        {3.0, {1, 2, 3, 3, 3, 2, 1}, 37},
        {4.0, {1, 2, 3, 4, 4, 4, 3, 2, 1}, 57},
        {10.0, {}, 325},
    };
    const int size = 31;
    const int centre = size / 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radius);
        ImageMat<std::uint8_t> in;
        fill(in, size, size, 1, std::vector<std::uint8_t>{0});
        in.at(centre, centre) = 255;
        ImageMat<std::uint8_t> out;
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MAX, c.radius), Status::ErrorCode::Ok);
        int points = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                if (out.at(y, x) == 0) continue;
                ++points;
                const int dy = y - centre;
                const int k = static_cast<int>(c.dx.size()) / 2;
                // An empty dx, used for radius 10, checks only the cell count of 325 and skips the
                // per-line check.
                if (c.dx.empty()) continue;
                ASSERT_LE(std::abs(dy), k);
                EXPECT_LE(std::abs(x - centre), c.dx[dy + k]) << "row " << dy;
            }
        }
        EXPECT_EQ(points, c.points);
    }
}

// Channel c of the output depends on channel c of the input only, in either layout.
TEST(RankFilterTest, FiltersChannelsIndependentlyInBothLayouts) {
    const int h = 7;
    const int w = 10;
    ImageMat<float> rgb;
    fill(rgb, h, w, 3, make_values<float>(h * w * 3, Data::Random, 4));
    // For each layout the input is copied into that layout and the output is preset to match, so
    // the layout check passes.
    for (std::uint8_t layout : {LayoutRight, LayoutLeft}) {
        ImageMat<float> in;
        copy_into(rgb, in, layout);
        ImageMat<float> out;
        out.layout = layout;
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MEDIAN, 1.5), Status::ErrorCode::Ok);
        for (int c = 0; c < 3; ++c) {
            // Channel c is extracted into its own one-channel plane and filtered alone. Its pixels
            // must match channel c of the multi-channel result as compared by same_bits.
            ImageMat<float> plane;
            fill(plane, h, w, 1, std::vector<float>{0.0f});
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) plane.at(y, x) = rgb.at(y, x, c);
            ImageMat<float> filtered;
            ASSERT_EQ(rank_filter(plane, filtered, RankFilterType::MEDIAN, 1.5),
                      Status::ErrorCode::Ok);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_TRUE(same_bits(filtered.at(y, x), out.at(y, x, c)))
                        << "layout " << +layout << " channel " << c << " (" << y << ", " << x
                        << ")";
        }
    }
}

}  // namespace
