// MEDIAN and OUTLIER against the reference (the partition around the left neighbour's median,
// which fixes NaN and zero-sign results), against a plain sort where values are ordered, and
// the outlier's threshold.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "image_proc/rank_filter.h"
#include "rank_filter_detail.h"
#include "support/rank_filter_reference.h"

namespace {

using namespace telv::testing;
using namespace telv::testing::rank;

const std::vector<RankFilterType> kKinds = {RankFilterType::MEDIAN, RankFilterType::OUTLIER};

TELV_RANK_REFERENCE_SUITES(RankMedian, kKinds, 41);

// Kernels beyond the compiled networks (radius 5 and up, 89 cells) slide a window over the
// ranks of square blocks of 64 or more output pixels, a band of block rows at a time. The
// shapes end blocks and bands part way, hold several of them, or are smaller than the kernel;
// 4.9 is the last radius of the networks.
struct SlidingCase {
    double radius;
    int h;
    int w;
    int c;
};

void PrintTo(const SlidingCase& p, std::ostream* os) {
    *os << "radius " << p.radius << ", " << p.h << " x " << p.w << " x " << p.c;
}

class RankMedianSlidingTest : public ::testing::TestWithParam<SlidingCase> {};

TEST_P(RankMedianSlidingTest, MatchesReferenceForEveryType) {
    const SlidingCase& p = GetParam();
    for (Data data : {Data::Random, Data::Ties}) {
        SCOPED_TRACE(data_label(data));
        expect_matches_reference<std::uint8_t>(RankFilterType::MEDIAN, p.radius, p.h, p.w, p.c,
                                               data, 5);
        expect_matches_reference<std::uint16_t>(RankFilterType::MEDIAN, p.radius, p.h, p.w, p.c,
                                                data, 6);
        expect_matches_reference<float>(RankFilterType::MEDIAN, p.radius, p.h, p.w, p.c, data, 7);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RankMedianSlidingTest,
                         ::testing::Values(SlidingCase{4.9, 131, 67, 1},
                                           SlidingCase{5.0, 131, 67, 1},
                                           SlidingCase{5.0, 70, 130, 2},
                                           SlidingCase{5.0, 1, 200, 1}, SlidingCase{5.0, 200, 1, 1},
                                           SlidingCase{5.0, 4, 5, 1}, SlidingCase{7.5, 64, 64, 1},
                                           SlidingCase{7.5, 65, 129, 1},
                                           SlidingCase{33.0, 97, 71, 1}),
                         [](const ::testing::TestParamInfo<SlidingCase>& param_info) {
                             const SlidingCase& p = param_info.param;
                             return "r" + std::to_string(static_cast<int>(p.radius * 10)) + "_" +
                                    std::to_string(p.h) + "x" + std::to_string(p.w) + "x" +
                                    std::to_string(p.c);
                         });

// A float band where some rows' windows hold a NaN (the partition, at every pixel of those
// rows) and the others both zeros (the sliding window, then the partition for zero results).
TEST(RankMedianSlidingTest, NaNRowsAndSignedZerosInOneBand) {
    const int h = 150;
    const int w = 90;
    for (double radius : {5.0, 12.0}) {
        SCOPED_TRACE(radius);
        ImageMat<float> in;
        fill(in, h, w, 1, make_values<float>(h * w, Data::Ties, 21));
        in.at(40, 3) = std::numeric_limits<float>::quiet_NaN();
        in.at(100, 89) = -std::numeric_limits<float>::quiet_NaN();
        ImageMat<float> expected;
        reference(in, expected, RankFilterType::MEDIAN, radius);
        ImageMat<float> out;
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MEDIAN, radius), Status::ErrorCode::Ok);
        EXPECT_TRUE(same_pixels(expected, out));
    }
}

// The sliding median walks its blocks with AVX2 where the processor has it; the baseline walk,
// which every other processor takes, is run here directly and must give the same pixels.
template <typename T>
void expect_baseline_walk_matches(Data data) {
    namespace detail = telv::image_proc::detail;
    const struct {
        int h;
        int w;
        int c;
    } shapes[] = {{131, 67, 1}, {70, 130, 2}};
    for (double radius : {5.0, 7.5, 12.0}) {
        for (const auto& s : shapes) {
            SCOPED_TRACE(::testing::Message() << "radius " << radius << ", " << s.h << " x " << s.w
                                              << " x " << s.c << ", " << data_label(data));
            ImageMat<T> in;
            fill(in, s.h, s.w, s.c,
                 make_values<T>(static_cast<std::size_t>(s.h) * s.w * s.c, data, 17));
            ImageMat<T> expected;
            ASSERT_EQ(rank_filter(in, expected, RankFilterType::MEDIAN, radius),
                      Status::ErrorCode::Ok);
            detail::RankWorkspace<T> ws;
            ws.width = s.w;
            ws.height = s.h;
            ws.kernel = detail::make_rank_kernel(radius);
            ASSERT_TRUE(detail::allocate_workspace(ws, RankFilterType::MEDIAN, false));
            ASSERT_GT(ws.sliding.side, 0);
            ws.sliding.vector_walk = false;
            ImageMat<T> out(s.h, s.w, s.c, telv::core::mat::LayoutRight);
            for (int c = 0; c < s.c; ++c) detail::rank_median(in, out, c, ws);
            EXPECT_TRUE(same_pixels(expected, out));
        }
    }
}

TEST(RankMedianSlidingTest, BaselineWalkMatchesTheVectorWalk) {
    for (Data data : {Data::Random, Data::Ties}) {
        expect_baseline_walk_matches<std::uint8_t>(data);
        expect_baseline_walk_matches<std::uint16_t>(data);
    }
    for (Data data : {Data::Random, Data::Ties, Data::Special})
        expect_baseline_walk_matches<float>(data);
}

// Where the values are ordered (no NaN) the median is the middle of the sorted window,
// whatever the order the partition met them in.
TEST(RankMedianTest, IsTheMiddleOfTheSortedWindow) {
    const int h = 31;
    const int w = 45;
    ImageMat<float> in;
    fill(in, h, w, 1, make_values<float>(h * w, Data::Random, 8));
    for (double radius : {0.5, 1.0, 2.0, 3.0, 4.9, 6.0}) {
        SCOPED_TRACE(radius);
        const Kernel kernel = kernel_of(radius);
        ImageMat<float> out;
        ASSERT_EQ(rank_filter(in, out, RankFilterType::MEDIAN, radius), Status::ErrorCode::Ok);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::vector<float> cells = window(in, kernel, y, x, 0);
                std::nth_element(cells.begin(), cells.begin() + kernel.n / 2, cells.end());
                ASSERT_EQ(out.at(y, x), cells[kernel.n / 2]) << y << ", " << x;
            }
        }
    }
}

// OUTLIER replaces a pixel that rises more than 50 above its neighbourhood's minimum by the
// median; MEDIAN replaces every pixel.
TEST(RankMedianTest, OutlierThresholdIsStrict) {
    const struct {
        std::uint8_t value;
        std::uint8_t outlier;
    } cases[] = {{200, 10}, {61, 10}, {60, 60}, {10, 10}};
    const int positions[][2] = {{3, 4}, {0, 0}, {6, 8}, {0, 5}, {6, 2}, {2, 0}, {4, 8}};
    for (const auto& c : cases) {
        for (const auto& p : positions) {
            SCOPED_TRACE(::testing::Message() << +c.value << " at " << p[0] << ", " << p[1]);
            ImageMat<std::uint8_t> in;
            fill(in, 7, 9, 1, std::vector<std::uint8_t>{10});
            in.at(p[0], p[1]) = c.value;
            ImageMat<std::uint8_t> outlier;
            ImageMat<std::uint8_t> median;
            ASSERT_EQ(rank_filter(in, outlier, RankFilterType::OUTLIER, 1.0),
                      Status::ErrorCode::Ok);
            ASSERT_EQ(rank_filter(in, median, RankFilterType::MEDIAN, 1.0), Status::ErrorCode::Ok);
            for (int y = 0; y < 7; ++y) {
                for (int x = 0; x < 9; ++x) {
                    const bool at = y == p[0] && x == p[1];
                    EXPECT_EQ(outlier.at(y, x), at ? c.outlier : 10);
                    EXPECT_EQ(median.at(y, x), 10);
                }
            }
        }
    }
}

// rank_filter runs OUTLIER for bright outliers only; the worker's dark form (OutlierSide::Dark)
// raises a pixel that lies more than the threshold below its window's maximum to the median.
template <typename T>
void run_dark_outlier(const ImageMat<T>& in, ImageMat<T>& out, double radius) {
    namespace detail = telv::image_proc::detail;
    copy_into(in, out, in.layout);
    detail::RankWorkspace<T> ws;
    ws.width = in.width;
    ws.height = in.height;
    ws.kernel = detail::make_rank_kernel(radius);
    ASSERT_TRUE(detail::allocate_workspace(ws, RankFilterType::OUTLIER, false));
    for (int c = 0; c < in.channels; ++c)
        detail::rank_outlier(in, out, static_cast<T>(50), detail::OutlierSide::Dark, c, ws);
}

template <typename T>
void expect_dark_outliers_match_reference(Data data) {
    for (double radius : {1.0, 2.0, 5.5}) {
        SCOPED_TRACE(::testing::Message() << "radius " << radius << " " << data_label(data));
        ImageMat<T> in;
        fill(in, 11, 14, 2, make_values<T>(11 * 14 * 2, data, 13));
        ImageMat<T> expected;
        copy_into(in, expected, in.layout);
        for (int c = 0; c < 2; ++c) outlier(in, expected, radius, c, false);
        ImageMat<T> out;
        run_dark_outlier(in, out, radius);
        EXPECT_TRUE(same_pixels(expected, out));
    }
}

TEST(RankOutlierTest, DarkOutliersRiseToTheMedian) {
    const struct {
        std::uint8_t value;
        std::uint8_t expected;
    } cases[] = {{10, 200}, {149, 200}, {150, 150}, {200, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(+c.value);
        ImageMat<std::uint8_t> in;
        fill(in, 7, 9, 1, std::vector<std::uint8_t>{200});
        in.at(0, 8) = c.value;
        ImageMat<std::uint8_t> out;
        run_dark_outlier(in, out, 1.0);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 9; ++x)
                EXPECT_EQ(out.at(y, x), y == 0 && x == 8 ? c.expected : 200) << y << ", " << x;
    }
    for (Data data : {Data::Random, Data::Ties}) {
        expect_dark_outliers_match_reference<std::uint8_t>(data);
        expect_dark_outliers_match_reference<std::uint16_t>(data);
    }
    for (Data data : {Data::Random, Data::Ties, Data::Special})
        expect_dark_outliers_match_reference<float>(data);
}

}  // namespace
