// MEAN and VARIANCE against the reference, their rounding and clamping on integer images, and
// how a NaN travels through the running sums of a float row.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "image_proc/rank_filter.h"
#include "support/rank_filter_reference.h"

namespace {

using namespace telv::testing;
using namespace telv::testing::rank;

const std::vector<RankFilterType> kKinds = {RankFilterType::MEAN, RankFilterType::VARIANCE};

TELV_RANK_REFERENCE_SUITES(RankSums, kKinds, 29);

// The centre pixel of a 3 x 3 image under a 3 x 3 kernel (radius 1) sees each pixel once.
template <typename T>
T centre_of(RankFilterType kind, const std::vector<T>& nine) {
    ImageMat<T> in;
    fill(in, 3, 3, 1, nine);
    ImageMat<T> out;
    EXPECT_EQ(rank_filter(in, out, kind, 1.0), Status::ErrorCode::Ok);
    return out.at(1, 1);
}

TEST(RankSumsTest, RoundsAndClampsIntegerResults) {
    using V8 = std::vector<std::uint8_t>;
    using V16 = std::vector<std::uint16_t>;
    EXPECT_EQ(centre_of(RankFilterType::MEAN, V8{0, 0, 0, 0, 5, 0, 0, 0, 0}), 1);  // 0.555...
    EXPECT_EQ(centre_of(RankFilterType::MEAN, V8{0, 0, 0, 0, 4, 0, 0, 0, 0}), 0);  // 0.444...
    EXPECT_EQ(centre_of(RankFilterType::VARIANCE, V8{1, 2, 3, 4, 5, 6, 7, 8, 9}), 7);
    EXPECT_EQ(centre_of(RankFilterType::VARIANCE, V16{1, 2, 3, 4, 5, 6, 7, 8, 9}), 7);
    const std::vector<float> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_FLOAT_EQ(centre_of(RankFilterType::VARIANCE, nine), 6.6666665f);
    EXPECT_EQ(centre_of(RankFilterType::VARIANCE, V8{0, 0, 0, 0, 255, 0, 0, 0, 0}), 255);
    EXPECT_EQ(centre_of(RankFilterType::VARIANCE,
                        V16{60000, 60000, 60000, 60000, 60003, 60000, 60000, 60000, 60000}),
              1);  // 0.888...
    EXPECT_EQ(centre_of(RankFilterType::MEAN, V16{65535}), 65535);
}

TEST(RankSumsTest, ConstantImages) {
    for (double radius : {1.0, 3.0}) {
        ImageMat<float> in;
        fill(in, 6, 9, 1, std::vector<float>{0.3f});
        ImageMat<float> out;
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MEAN, radius), Status::ErrorCode::Ok);
        EXPECT_EQ(out.at(0, 0), 0.3f);
        EXPECT_EQ(out.at(5, 8), 0.3f);
        ASSERT_EQ(rank_filter(in, out, RankFilterType::VARIANCE, radius), Status::ErrorCode::Ok);
        EXPECT_EQ(out.at(3, 4), 0.0f);
        fill(in, 6, 9, 1, std::vector<float>{0.1f});
        ASSERT_EQ(rank_filter(in, out, RankFilterType::VARIANCE, radius), Status::ErrorCode::Ok);
        EXPECT_GT(out.at(3, 4), 0.0f);  // 0.1f * 0.1f is not exact
        EXPECT_LT(out.at(3, 4), 1e-9f);
    }
}

// From radius 1.5 on, the running sums keep a NaN to the end of its output row once a window
// has met it; below, only the windows holding it are affected.
TEST(RankSumsTest, NaNSpreadsAlongTheRunningSums) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (RankFilterType kind : {RankFilterType::MEAN, RankFilterType::VARIANCE}) {
        ImageMat<float> in;
        fill(in, 9, 20, 1, std::vector<float>{1.0f, 2.0f, 4.0f});
        in.at(4, 8) = nan;
        ImageMat<float> out;
        ASSERT_EQ(rank_filter(in, out, kind, 2.0), Status::ErrorCode::Ok);  // dx of row 4: 2
        for (int x = 0; x < 20; ++x) EXPECT_EQ(std::isnan(out.at(4, x)), x >= 6) << x;
        for (int x = 0; x < 20; ++x) EXPECT_FALSE(std::isnan(out.at(1, x))) << x;
        ASSERT_EQ(rank_filter(in, out, kind, 1.0), Status::ErrorCode::Ok);
        for (int x = 0; x < 20; ++x) EXPECT_EQ(std::isnan(out.at(4, x)), x >= 7 && x <= 9) << x;
    }
}

}  // namespace
