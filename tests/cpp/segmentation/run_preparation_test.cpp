// The helpers a caller prepares a run with: pixel sizes, downsample factor, parameter
// conversion, tile overlap and the memory estimate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

#include "segmentation/watershed_cell_detection_utils.h"
#include "support/log_capture.h"

namespace {

using namespace telv::segmentation::watershed_cell_detection;

// Non-finite inputs, used throughout to show which checks let NaN or infinity through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RunPreparationTest, AveragedPixelSize) {
    // The result is the mean of the two sizes: (0.25 + 0.5) / 2 = 0.375, and -1.0 with 1.0
    // averages to 0.0.
    EXPECT_EQ(compute_averaged_micron_pixel_size(0.25, 0.5), 0.375);
    EXPECT_EQ(compute_averaged_micron_pixel_size(-1.0, 1.0), 0.0);
}

// Detection runs at the image's own resolution: 1.0 for every ratio that is a number.
TEST(RunPreparationTest, DownsampleFactor) {
    // Each pair runs with both values of the third argument. Zero, negative and infinite ratios
    // all still give 1.0.
    const double cases[][2] = {{0.25, 0.5}, {0.5, 0.25}, {1.0, 1.0}, {0.0, 1.0},
                               {1.0, 0.0},  {-2.0, 1.0}, {kInf, 1.0}};
    for (const auto& c : cases) {
        for (const bool log2 : {false, true}) {
            EXPECT_EQ(compute_downsample_factor(c[0], c[1], log2), 1.0) << c[0] << " " << c[1];
        }
    }
    // Only NaN gets through: both ratios zero, or one ratio NaN, gives NaN instead of 1.0.
    EXPECT_TRUE(std::isnan(compute_downsample_factor(0.0, 0.0, false)));
    EXPECT_TRUE(std::isnan(compute_downsample_factor(1.0, kNaN, true)));
}

TEST(RunPreparationTest, DividesLengthsAndAreasByThePixelSize) {
    WatershedRunningParams p;
    p.background_radius = 8.0;
    p.median_radius = 2.0;
    p.guassian_sigma = 1.5;
    p.polygon_min_area = 10.0;
    p.polygon_max_area = 400.0;
    p.cell_expansion_radius = 5.0;
    p.max_background = 2.0;
    p.brightness_threshold = 0.1;
    p.merge_all = true;
    // A size of 0.5 doubles lengths and quadruples areas: 8 / 0.5 = 16 for background_radius, 10 /
    // (0.5 * 0.5) = 40 for polygon_min_area.
    divide_micron_pixel_size(p, 0.5);
    EXPECT_EQ(p.background_radius, 16.0);
    EXPECT_EQ(p.median_radius, 4.0);
    EXPECT_EQ(p.guassian_sigma, 3.0);
    EXPECT_EQ(p.polygon_min_area, 40.0);
    EXPECT_EQ(p.polygon_max_area, 1600.0);
    EXPECT_EQ(p.cell_expansion_radius, 10.0);
    // max_background, brightness_threshold and merge_all are not sizes, so they keep their values.
    EXPECT_EQ(p.max_background, 2.0);
    EXPECT_EQ(p.brightness_threshold, 0.1);
    EXPECT_TRUE(p.merge_all);

    // Zero and negative sizes leave every field as it was.
    for (const double size : {0.0, -1.0}) {
        WatershedRunningParams q = p;
        divide_micron_pixel_size(q, size);
        EXPECT_EQ(q.background_radius, 16.0);
        EXPECT_EQ(q.polygon_max_area, 1600.0);
    }
    // NaN is not <= 0: the six fields become NaN.
    divide_micron_pixel_size(p, kNaN);
    EXPECT_TRUE(std::isnan(p.background_radius) && std::isnan(p.polygon_min_area));
    // Fields that are not sizes stay untouched even with a NaN size.
    EXPECT_EQ(p.max_background, 2.0);
}

TEST(RunPreparationTest, Overlap) {
    struct Case {
        bool have_size;
        double size;
        double radius;
        std::size_t overlap;
    };
    // Without a pixel size the size argument is ignored (123.0 and 0.0 behave alike), and a radius
    // of 0 or NaN gives 10. No case exceeds 64, and a size of positive infinity gives 0.
    const Case cases[] = {
        {false, 123.0, 0.0, 10},
        {false, 0.0, 5.0, 25},
        {false, 1.0, kNaN, 10},
        {true, 0.5, 0.0, 40},
        {true, 2.0, 3.0, 13},
        {true, 0.7, 0.0, 28},
        {true, 0.5, 8.0, 64},
        {true, 0.3, 0.0, 64},
        {true, 1.0, -4.0, 20},
        {true, 1.0, kNaN, 20},
        {true, 1.0, kInf, 64},
        {true, 1e-300, 1.0, 64},
        // Without a usable pixel size, the widest overlap.
        {true, 0.0, 5.0, 64},
        {true, -0.5, 0.0, 64},
        {true, kNaN, 0.0, 64},
        {true, -kInf, 1.0, 64},
        {true, kInf, 1.0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute_overlap(c.have_size, c.size, c.radius), c.overlap)
            << c.have_size << " " << c.size << " " << c.radius;
    }
}

// The number of threads the estimate assumes: no more than the tile side, the parallel count or
// the cores the machine reports. This makes the expected values depend on the machine.
std::size_t threads_for(std::size_t chunk, std::size_t parallel) {
    return std::min(
        {chunk, parallel, static_cast<std::size_t>(std::thread::hardware_concurrency())});
}

TEST(RunPreparationTest, MemoryEstimate) {
    struct Case {
        std::size_t height, width, chunk, parallel;
        bool fixed;
        std::size_t tile_pixels;
    };
    const Case cases[] = {
        {4096, 4096, 2048, 4, false, 2048 * 2048},  // 2 x 2 tiles
        {1000, 600, 2048, 8, false, 600000},        // one tile of the image's size
        {1000, 1000, 2048, 2, true, 2048 * 2048},   // fixed tiles
        {5000, 3000, 2048, 3, false, 1667 * 1500},  // 3 x 2 tiles of 1667 x 1500
        {7, 5, 1, 64, false, 1},
    };
    // The fixed part of the estimate, chunk << 22: 2048 * 4194304 = 8589934592 bytes.
    const std::size_t kSideTerm = 2048ull << 22;
    for (const Case& c : cases) {
        // For 4096 x 4096 with 4 threads: 4 * 24 * 4194304 = 402653184, plus 8589934592, gives
        // 8992587776.
        const std::size_t want =
            threads_for(c.chunk, c.parallel) * 24 * c.tile_pixels + (c.chunk << 22);
        EXPECT_EQ(estimate_min_required_memory(c.height, c.width, c.chunk, c.parallel, c.fixed),
                  want)
            << c.height << "x" << c.width;
    }
    // The exact figures need enough cores for threads_for to reach the parallel count. 8992587776
    // / 1048576 = 8576, the MB value logged.
    if (std::thread::hardware_concurrency() >= 4) {
        telv::testing::LogCapture log;
        EXPECT_EQ(estimate_min_required_memory(4096, 4096, 2048, 4, false), 8992587776u);
        EXPECT_TRUE(log.contains(
            "info|estimate_min_required_memory|the estimate need buffer size for runtime is "
            "8576MB"))
            << log.text();
    }
    if (std::thread::hardware_concurrency() >= 8) {
        // 8 * 24 * 600000 = 115200000, plus the fixed 8589934592.
        EXPECT_EQ(estimate_min_required_memory(1000, 600, 2048, 8, false), 8705134592u);
    }
    if (std::thread::hardware_concurrency() >= 2) {
        // Fixed tiles count the full 2048 x 2048 even for a 1000 x 1000 image: 2 * 24 * 4194304 +
        // 8589934592.
        EXPECT_EQ(estimate_min_required_memory(1000, 1000, 2048, 2, true), 8791261184u);
    }
    // No thread count is assumed here, so only the fixed part is checked.
    EXPECT_GE(estimate_min_required_memory(1, 1, 2048, 1, false), kSideTerm);
}

TEST(RunPreparationTest, MemoryEstimateRefusesZeroAndSaturates) {
    // Each row sets one of height, width, chunk or parallel to zero. Any zero makes the estimate 0
    // and logs an error.
    const std::size_t zero_cases[][4] = {{0, 5, 5, 5}, {5, 0, 5, 5}, {5, 5, 0, 5}, {5, 5, 5, 0}};
    for (const auto& c : zero_cases) {
        telv::testing::LogCapture log;
        EXPECT_EQ(estimate_min_required_memory(c[0], c[1], c[2], c[3], false), 0u);
        EXPECT_TRUE(log.contains(
            "error|estimate_min_required_memory|fail to estimate with invalid values...."));
    }
    const std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Tiles beyond any memory: the estimate says so instead of wrapping around.
    EXPECT_EQ(estimate_min_required_memory(1, 1, std::size_t{1} << 40, 1, true), kMax);
    EXPECT_EQ(estimate_min_required_memory(kMax, kMax, kMax, kMax, false), kMax);
    // Here the fixed part alone, 2^50 << 22 = 2^72, overflows.
    EXPECT_EQ(estimate_min_required_memory(1, 1, std::size_t{1} << 50, 1, false), kMax);
}

}  // namespace
