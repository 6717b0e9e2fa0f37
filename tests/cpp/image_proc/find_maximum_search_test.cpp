// The search for local maxima on a distance map with a height plane, which runs a vector at a
// time over the columns off the border, against the search that computes every corrected height
// from the map where it needs it, a pixel at a time.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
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
TEST(FindMaximaSearchTest, HeightPlaneSearchAgreesWithThePixelByPixelSearch) {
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

}  // namespace
