// The shortcuts of the maxima finder against its plain forms: the search for local maxima with
// a height plane and the 8-bit levels, which run a vector at a time on contiguous rows, and the
// floods that tell the background of a map without negative values by the heights alone.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "find_maximum_detail.h"
#include "image_proc/find_maximum.h"
#include "support/images.h"

namespace {

using telv::image_proc::kNoMaximaThreshold;
using telv::image_proc::detail::collect_sorted_maxima;
using telv::image_proc::detail::interpolated_edm_height;
using telv::image_proc::detail::make_8bit_mat;
using telv::image_proc::detail::mark_maxima;
using telv::image_proc::detail::MaxPoint;
using namespace telv::testing;

// Values on a grid of quarters, so that ties and plateaus are common, with background (+0 and
// -0), negative values and a few NaNs among them.
ImageMat<float> random_map(int h, int w, std::mt19937& rng) {
    std::vector<float> values(std::size_t(h) * w);
    for (float& v : values) {
        const unsigned kind = rng() % 100;
        if (kind < 30) {
            v = 0.0f;
        } else if (kind < 33) {
            v = -0.0f;
        } else if (kind < 35) {
            v = std::numeric_limits<float>::quiet_NaN();
        } else {
            v = float(int(rng() % 21) - 4) * 0.25f;
        }
    }
    return image_of(h, w, values);
}

struct Search {
    std::vector<MaxPoint> maxima;
    std::vector<std::uint8_t> types;
};

Search search(const ImageMat<float>& map, bool exclude_edges, float threshold, float* heights) {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -lo;
    for (const float v : elements(map)) {
        if (v == v) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    ImageMat<std::uint8_t> types(map.height, map.width, 1, LayoutRight);
    Search s;
    EXPECT_TRUE(collect_sorted_maxima(map, types, exclude_edges, true, s.maxima, lo, hi, threshold,
                                      heights));
    s.types = elements(types);
    return s;
}

// Widths around the vector lengths (4 and 8 floats) leave every length of scalar tail.
TEST(FindMaximaVectorTest, HeightPlaneSearchAgreesWithThePixelByPixelSearch) {
    std::mt19937 rng(2024);
    const int widths[] = {3, 4, 5, 6, 9, 10, 12, 17, 18, 25, 33, 41};
    for (const int w : widths) {
        for (const int h : {3, 4, 9}) {
            const ImageMat<float> map = random_map(h, w, rng);
            for (const bool exclude_edges : {false, true}) {
                for (const float threshold : {kNoMaximaThreshold, 1.0f}) {
                    SCOPED_TRACE(testing::Message() << h << " x " << w << " exclude "
                                                    << exclude_edges << " threshold " << threshold);
                    std::vector<float> heights(std::size_t(h) * w, -7.0f);
                    const Search fast = search(map, exclude_edges, threshold, heights.data());
                    const Search plain = search(map, exclude_edges, threshold, nullptr);
                    ASSERT_EQ(fast.maxima.size(), plain.maxima.size());
                    for (std::size_t i = 0; i < fast.maxima.size(); ++i) {
                        EXPECT_EQ(fast.maxima[i].value, plain.maxima[i].value) << i;
                        EXPECT_EQ(fast.maxima[i].x, plain.maxima[i].x) << i;
                        EXPECT_EQ(fast.maxima[i].y, plain.maxima[i].y) << i;
                    }
                    EXPECT_EQ(fast.types, plain.types);
                    // The plane holds every corrected height, bit for bit (NaN and -0 included).
                    for (int y = 0; y < h; ++y) {
                        for (int x = 0; x < w; ++x) {
                            const float expected = interpolated_edm_height(x, y, map);
                            EXPECT_EQ(std::memcmp(&expected, &heights[std::size_t(y) * w + x],
                                                  sizeof expected),
                                      0)
                                << x << ", " << y;
                        }
                    }
                }
            }
        }
    }
}

// A map's smallest value below 0 makes the floods read the map for the background.
TEST(FindMaximaVectorTest, FloodsTellTheBackgroundByHeightAsByValue) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        const int h = 4 + int(rng() % 12);
        const int w = 3 + int(rng() % 20);
        std::vector<float> values = elements(random_map(h, w, rng));
        for (float& v : values) v = v < 0.0f ? 0.25f - v : v;  // -0 and NaN stay
        const ImageMat<float> map = image_of(h, w, values);
        std::vector<float> heights(values.size());
        std::vector<std::int32_t> list(values.size());
        ImageMat<std::uint8_t> types(h, w, 1, LayoutRight);
        std::vector<MaxPoint> maxima;
        ASSERT_TRUE(collect_sorted_maxima(map, types, false, true, maxima, 0.0f, 5.0f,
                                          kNoMaximaThreshold, heights.data()));
        const std::vector<std::uint8_t> found = elements(types);
        for (const bool strict : {false, true}) {
            ImageMat<std::uint8_t> by_height = image_of(h, w, found);
            ImageMat<std::uint8_t> by_value = image_of(h, w, found);
            mark_maxima(map, by_height, maxima, strict, trial % 2 == 0, true, 0.5, 0.7778175f, 0.0f,
                        heights.data(), list.data());
            mark_maxima(map, by_value, maxima, strict, trial % 2 == 0, true, 0.5, 0.7778175f, -1.0f,
                        heights.data(), list.data());
            EXPECT_EQ(elements(by_height), elements(by_value));
        }
    }
}

// The same map stored column by column goes a pixel at a time. Widths around the vector
// lengths (2 and 4 doubles); peak areas scattered over the map.
void expect_levels_agree(const std::vector<float>& values, int h, int w, bool is_edm, float lo,
                         float hi, double threshold, std::mt19937& rng) {
    std::vector<std::uint8_t> flags(values.size());
    for (std::uint8_t& f : flags) f = rng() % 4 == 0 ? std::uint8_t{0xFF} : std::uint8_t(rng() % 8);
    const ImageMat<float> rows = image_of(h, w, values);
    const ImageMat<float> columns = image_of(h, w, values, LayoutLeft);
    const ImageMat<std::uint8_t> types = image_of(h, w, flags);
    ImageMat<std::uint8_t> fast;
    ImageMat<std::uint8_t> plain;
    make_8bit_mat(rows, types, fast, is_edm, lo, hi, threshold);
    make_8bit_mat(columns, types, plain, is_edm, lo, hi, threshold);
    EXPECT_EQ(elements(fast), elements(plain));
}

TEST(FindMaximaVectorTest, LevelsAgreeWithThePixelByPixelLevels) {
    std::mt19937 rng(7);
    const float inf = std::numeric_limits<float>::infinity();
    const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                             inf,
                             -inf,
                             -0.0f,
                             0.0f,
                             1e17f,
                             -1e17f,
                             3e38f,
                             0.4999f,
                             0.5f,
                             1.5f,
                             -1.5f};
    for (const int w : {1, 2, 3, 5, 7, 8, 13, 31}) {
        SCOPED_TRACE(w);
        const int h = 5;
        // A distance map of maximum 1 takes the levels off 1.0 unscaled: the quarters put many
        // values exactly half way, and rounding away from zero is seen on both sides.
        std::vector<float> quarters(std::size_t(h) * w);
        for (float& v : quarters) v = float(int(rng() % 2401) - 1200) * 0.25f;
        expect_levels_agree(quarters, h, w, true, 0.0f, 1.0f, kNoMaximaThreshold, rng);
        std::vector<float> wide(std::size_t(h) * w);
        for (float& v : wide) {
            v = rng() % 5 == 0 ? special[rng() % std::size(special)]
                               : float(int(rng() % 20001) - 10000) * 0.0371f;
        }
        expect_levels_agree(wide, h, w, true, 0.0f, 300.0f, kNoMaximaThreshold, rng);
        for (const double threshold : {double(kNoMaximaThreshold), -50.0, 12.5}) {
            expect_levels_agree(wide, h, w, false, -371.0f, 371.0f, threshold, rng);
        }
    }
}

}  // namespace
