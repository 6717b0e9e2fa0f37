/*
 * Tests the wand outline tracer against worked examples and properties. Each test draws an image
 * from text rows, sets the `lower`/`upper` bounds on a `Wand`, calls `trace_outline` or
 * `trace_border`, and then reads the corner list left in `points`. Other tests check how bounds
 * come from the start pixel and its tolerance, how int32 and float pixels compare, how legacy mode
 * chooses connectivity, and that the result does not depend on memory layout. A randomized check
 * at the end compares each traced outline with the pixels of the start's component and its holes.
 */
#include "image_proc/wand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "image_proc/polygon.h"
#include "support/outline_reference.h"

namespace {

using telv::core::mat::ImageMat;
using telv::core::mat::LayoutLeft;
using telv::image_proc::polygon_contains_point;
using telv::image_proc::Wand;
using telv::image_proc::WandEightConnected;
using telv::image_proc::WandFourConnected;
using telv::image_proc::WandLegacy;
using telv::image_proc::WandThresholded;
using telv::testing::component;
using telv::testing::Corners;
using telv::testing::draw;
using telv::testing::filled;
using telv::testing::Grid;
using telv::testing::same_cycle;
using telv::testing::to_string;

// Used as both a tolerance and a pixel value below: a NaN tolerance on uint8 is expected to give
// lower 0, and a NaN float pixel is expected to match no bounds, not even its own.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One worked example: the rows drawn into an image, the start pixel and mode flags for
// `trace_outline`, whether it should find a region, and the corners it should list; when `exact`
// is false, `same_cycle` compares only their cyclic order.
struct TraceCase {
    const char* name;
    std::vector<std::string> rows;
    int x, y, mode;
    bool found;
    // Corners are pixel-corner coordinates, so pixel (x, y) spans x..x+1 and y..y+1; the 2x2 block
    // at pixels 1..2 has its corners at 1 and 3.
    Corners corners;
    // The corners as the walk lists them, not only in the same cyclic order.
    bool exact;
};

// uint8 images, bounds 1..255: unthresholded, a start value v traces [v, 255] (a background
// start would take in everything), so the searching cases are thresholded.
TEST(Wand, TracesOutlinesOfWorkedExamples) {
    constexpr int k4 = WandFourConnected;
    constexpr int k8 = WandEightConnected;
    // With `WandThresholded` the bounds 1..255 set below stay as they are, so a start on
    // background searches to its right along the row; for example, from (0, 1) in "..##" the walk
    // finds the run at x = 2.
    constexpr int kSearch = WandFourConnected | WandThresholded;
    // One case per row (or two).
    // clang-format off
    const TraceCase cases[] = {
        {"diagonal pair, 4-connected", {"#.", ".#"}, 0, 0, k4, true,
         {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, false},
        {"diagonal pair, 8-connected", {"#.", ".#"}, 0, 0, k8, true,
         {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}}, false},
        {"diagonal pair, any mode without bit 4 is 8-connected", {"#.", ".#"}, 0, 0, 0, true,
         {{1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}, {0, 0}, {1, 0}}, true},
        {"2x2 block walked from its run's right end", {"....", ".##.", ".##.", "...."}, 1, 1,
         k4, true, {{3, 3}, {1, 3}, {1, 1}, {3, 1}}, true},
        {"searched start walks up the run's left edge", {"....", "..##", "..##"}, 0, 1,
         kSearch, true, {{2, 1}, {4, 1}, {4, 3}, {2, 3}}, true},
        {"run reaching the right edge starts at the width", {"###"}, 0, 0, k4, true,
         {{3, 1}, {0, 1}, {0, 0}, {3, 0}}, true},
        {"first walk traces the hole, the next run the outline",
         {"#####", "#...#", "#...#", "#...#", "#####"}, 0, 2, k4, true,
         {{5, 5}, {0, 5}, {0, 0}, {5, 0}}, true},
        {"region inside a hole, searched from the hole",
         {"#######", "#.....#", "#.#...#", "#.....#", "#######"}, 1, 2, kSearch, true,
         {{3, 2}, {3, 3}, {2, 3}, {2, 2}}, false},
        {"higher values join a region started lower", {"1#3", "..2"}, 0, 0, k4, true,
         {{3, 0}, {3, 2}, {2, 2}, {2, 1}, {0, 1}, {0, 0}}, false},
        {"lower values stay out of a region started higher", {"1#3", "..2"}, 2, 0, k4, true,
         {{1, 0}, {3, 0}, {3, 1}, {1, 1}}, false},
        {"no region at or right of the start", {"#..."}, 1, 0, kSearch, false, {}, true},
        {"search from left of the image", {"..#"}, -3, 0, kSearch, true,
         {{2, 0}, {3, 0}, {3, 1}, {2, 1}}, true},
        {"start at the last column, outside the region", {"#.", "##"}, 1, 0, kSearch, false,
         {}, true},
        {"start outside the image", {"##"}, 5, 0, k4, false, {}, true},
        {"start row outside the image", {"##"}, 0, 1, k4, false, {}, true},
    };
    // clang-format on
    for (const TraceCase& c : cases) {
        const ImageMat<std::uint8_t> image = draw<std::uint8_t>(c.rows);
        Wand<std::uint8_t> wand;
        // Without `WandThresholded`, `lower` is replaced from the start pixel (tolerance 0 here),
        // so in "1#3" a start on the 3 excludes the 2 while a start on the 1 takes in all three
        // values.
        wand.lower = 1;
        wand.upper = 255;
        const bool found = wand.trace_outline(image, c.x, c.y, c.mode, 0.0f);
        EXPECT_EQ(found, c.found) << c.name;
        // A failed trace must leave `points` empty, so a caller never sees corners from an earlier
        // walk.
        if (!c.found) {
            EXPECT_TRUE(wand.points.empty()) << c.name;
            continue;
        }
        // Exact cases also fix the starting corner and direction; the others fix only the cycle.
        if (c.exact) {
            EXPECT_EQ(to_string(wand.points), to_string(c.corners)) << c.name;
        } else {
            EXPECT_TRUE(same_cycle(wand.points, c.corners))
                << c.name << ": " << to_string(wand.points);
        }
    }
}

// `trace_border` returns true for an outer outline and false for a hole, and it leaves the
// leftmost corner x in `x_min`.
TEST(Wand, BorderWalkReportsHoles) {
    struct Case {
        std::vector<std::string> rows;
        int x, y;
        bool eight;
        bool outer;
        Corners corners;
        int x_min;
    };
    // The first two rows start on the '.' inside a ring and walk the hole's unit square; the last
    // two start on or beside a lone '#', and the 8-connected walk from x = 2 lists the same square
    // starting at corner (2, 2).
    const Case cases[] = {
        {{"###", "#.#", "###"}, 1, 1, false, false, {{1, 2}, {2, 2}, {2, 1}, {1, 1}}, 1},
        {{"###", "#.#", "###"}, 1, 1, true, false, {{1, 2}, {2, 2}, {2, 1}, {1, 1}}, 1},
        // A single pixel walked from an inside start: clockwise from its upper-left corner.
        {{"...", ".#.", "..."}, 1, 1, false, true, {{1, 1}, {2, 1}, {2, 2}, {1, 2}}, 1},
        {{"...", ".#.", "..."}, 2, 1, true, true, {{2, 2}, {1, 2}, {1, 1}, {2, 1}}, 1},
    };
    for (const Case& c : cases) {
        const ImageMat<std::uint8_t> image = draw<std::uint8_t>(c.rows);
        Wand<std::uint8_t> wand;
        // Bounds of exactly 255 make only the drawn '#' pixels inside.
        wand.lower = 255;
        wand.upper = 255;
        // The stray point shows that `trace_border` replaces `points` instead of appending to
        // them.
        wand.points = {{9, 9}};
        EXPECT_EQ(wand.trace_border(c.x, c.y, image, c.eight), c.outer);
        EXPECT_EQ(to_string(wand.points), to_string(c.corners));
        EXPECT_EQ(wand.x_min, c.x_min);
    }
}

TEST(Wand, BoundsFromTheStartPixel) {
    // uint8: floor(v + tolerance) kept modulo 256, upper kept; float: v -/+ tolerance.
    struct Case8 {
        std::uint8_t v;
        float tolerance;
        int lower;
    };
    // Worked values: 7 + 2.5 floors to 9; 250 + 10 = 260 wraps to 4; 3 - 5 = -2 wraps to 254; a
    // NaN tolerance gives 0.
    const Case8 cases8[] = {
        {7, 0.0f, 7}, {7, 2.5f, 9}, {250, 10.0f, 4}, {3, -5.0f, 254}, {3, kNaN, 0}};
    for (const Case8& c : cases8) {
        ImageMat<std::uint8_t> image(1, 1, 1, telv::core::mat::LayoutRight);
        image.data[0] = c.v;
        Wand<std::uint8_t> wand;
        // An upper bound of 200 below some start values shows that `upper` is never touched for
        // uint8.
        wand.upper = 200;
        (void)wand.trace_outline(image, 0, 0, WandFourConnected, c.tolerance);
        EXPECT_EQ(wand.lower, c.lower) << int(c.v) << " + " << c.tolerance;
        EXPECT_EQ(wand.upper, 200);
    }
    ImageMat<float> image(1, 1, 1, telv::core::mat::LayoutRight);
    image.data[0] = 2.0f;
    Wand<float> wand;
    // For float the bounds are 2.0 -/+ 0.5, giving [1.5, 2.5].
    EXPECT_TRUE(wand.trace_outline(image, 0, 0, WandFourConnected, 0.5f));
    EXPECT_EQ(wand.lower, 1.5f);
    EXPECT_EQ(wand.upper, 2.5f);
    // Thresholded: the caller's bounds stand.
    wand.lower = 5.0f;
    wand.upper = 6.0f;
    // The pixel value 2.0 lies outside [5, 6], and a 1x1 image has nothing to its right to search,
    // so the trace fails.
    EXPECT_FALSE(wand.trace_outline(image, 0, 0, WandFourConnected | WandThresholded, 0.0f));
    EXPECT_EQ(wand.lower, 5.0f);
    EXPECT_EQ(wand.upper, 6.0f);
    // Thresholded, start row outside: false without a walk.
    wand.lower = 0.0f;
    wand.points = {{1, 1}};
    // Row 3 is outside the 1-row image; the preset point shows that `points` is still cleared.
    EXPECT_FALSE(wand.trace_outline(image, 0, 3, WandThresholded, 0.0f));
    EXPECT_TRUE(wand.points.empty());
}

TEST(Wand, ComparesInt32AsUnsignedAndFloatExactly) {
    // Labels 3 and 5 touch; with upper -1 every label >= 3 (and every negative one) is inside.
    const ImageMat<std::int32_t> labels = draw<std::int32_t>({"335", "005"});
    // An upper bound of -1 compares as the largest unsigned value, so the first start (value 3)
    // takes in both the 3s and the 5s, and the second start (value 5) takes in only the column of
    // 5s.
    Wand<std::int32_t> wand;
    wand.upper = -1;
    ASSERT_TRUE(wand.trace_outline(labels, 0, 0, WandFourConnected));
    EXPECT_TRUE(same_cycle(wand.points, {{0, 0}, {3, 0}, {3, 2}, {2, 2}, {2, 1}, {0, 1}}))
        << to_string(wand.points);
    ASSERT_TRUE(wand.trace_outline(labels, 2, 0, WandFourConnected));
    EXPECT_TRUE(same_cycle(wand.points, {{2, 0}, {3, 0}, {3, 2}, {2, 2}}));
    ImageMat<std::int32_t> negative = draw<std::int32_t>({"3."});
    // `at(row, column)`: the '.' at row 0, column 1 becomes -7, which compares as a huge unsigned
    // value, so it joins the start's region and widens it to two pixels.
    negative.at(0, 1) = -7;
    ASSERT_TRUE(wand.trace_outline(negative, 0, 0, WandFourConnected));
    EXPECT_TRUE(same_cycle(wand.points, {{0, 0}, {2, 0}, {2, 1}, {0, 1}}));

    ImageMat<float> plane = draw<float>({"121", "1.1"});
    // With tolerance 0 the start value 1 gives bounds [1, 1], so the 4-connected region from (0,
    // 0) is the left column; the 2 and the NaN stay out.
    plane.at(1, 1) = kNaN;
    Wand<float> f;
    ASSERT_TRUE(f.trace_outline(plane, 0, 0, WandFourConnected, 0.0f));
    EXPECT_TRUE(same_cycle(f.points, {{0, 0}, {1, 0}, {1, 2}, {0, 2}})) << to_string(f.points);
    // The start pixel is NaN, so its bounds match nothing, not even itself.
    EXPECT_FALSE(f.trace_outline(plane, 1, 1, WandFourConnected, 0.0f));
    EXPECT_TRUE(f.points.empty());
}

TEST(Wand, LegacyChoosesConnectivityByTheLineTest) {
    // Sparse: fewer than a quarter inside, 8-connected; dense: 4-connected.
    const ImageMat<std::uint8_t> sparse = draw<std::uint8_t>({"#....", ".#...", "....."});
    const ImageMat<std::uint8_t> dense = draw<std::uint8_t>({"#.##", ".###"});
    Wand<std::uint8_t> wand;
    wand.lower = 255;
    wand.upper = 255;
    // The trailing comments give the inside count over the pixels counted.
    EXPECT_TRUE(wand.legacy_eight_connected(sparse, 1, 0));   // 1 of 12
    EXPECT_FALSE(wand.legacy_eight_connected(dense, 1, 0));   // 5 of 6
    // Column 5 is past the 5-wide image, so nothing is counted and the answer is 4-connected.
    EXPECT_FALSE(wand.legacy_eight_connected(sparse, 5, 0));  // empty block
    // A nonzero tolerance turns legacy on, and the sparse image overrides the 4-connected flag.
    ASSERT_TRUE(wand.trace_outline(sparse, 0, 0, WandLegacy | WandFourConnected, 0.5f));
    EXPECT_EQ(wand.points.size(), 8u);  // around both pixels
    ASSERT_TRUE(wand.trace_outline(sparse, 0, 0, WandLegacy, 0.0f));
    EXPECT_EQ(wand.points.size(), 8u);  // a zero tolerance: not legacy, mode 1 walks 8-wise
    ASSERT_TRUE(wand.trace_outline(sparse, 0, 0, WandLegacy | WandFourConnected, 0.0f));
    EXPECT_EQ(wand.points.size(), 4u);
    // The dense image forces 4-connected walking despite the 8-connected flag.
    ASSERT_TRUE(wand.trace_outline(dense, 0, 0, WandLegacy | WandEightConnected, 0.5f));
    EXPECT_EQ(wand.points.size(), 4u);  // 4-connected: pixel (0, 0) alone
    // In thresholded mode the NaN tolerance does not matter, and the walk joins all six '#' pixels
    // diagonally.
    ASSERT_TRUE(
        wand.trace_outline(dense, 0, 0, WandLegacy | WandThresholded | WandFourConnected, kNaN));
    EXPECT_EQ(wand.points.size(), 10u);  // thresholded legacy is 8-connected
}

TEST(Wand, ReadsThroughTheSteps) {
    const std::vector<std::string> rows = {"..#.", ".##.", "#..#"};
    const ImageMat<std::uint16_t> right = draw<std::uint16_t>(rows);
    // The same rows stored in the other layout; the corner lists must match exactly, start and
    // order included.
    const ImageMat<std::uint16_t> left = draw<std::uint16_t>(rows, LayoutLeft);
    Wand<std::uint16_t> a;
    Wand<std::uint16_t> b;
    a.upper = b.upper = 255;
    ASSERT_TRUE(a.trace_outline(right, 1, 1, WandEightConnected));
    ASSERT_TRUE(b.trace_outline(left, 1, 1, WandEightConnected));
    EXPECT_EQ(to_string(a.points), to_string(b.points));
}

// The outline traced from any region pixel encloses exactly the pixels of its component and
// of the component's holes.
TEST(Wand, OutlineEnclosesComponentAndHolesOnRandomMasks) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        // Height cycles through 1..9 and width steps through 1..11 every nine trials, so the 300
        // trials cover all 99 shapes about three times.
        const int h = 1 + trial % 9;
        const int w = 1 + (trial / 9) % 11;
        const Grid g = telv::testing::random_grid(rng, h, w, 0.55);
        // Set cells become 255, which lies inside the bounds formed by a start value of 255 and
        // `upper` = 255.
        const ImageMat<std::uint8_t> image = telv::testing::image_of<std::uint8_t>(g, 255);
        for (const bool eight : {false, true}) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    if (!g.at(x, y)) continue;
                    Wand<std::uint8_t> wand;
                    wand.upper = 255;
                    ASSERT_TRUE(wand.trace_outline(
                        image, x, y, eight ? WandEightConnected : WandFourConnected, 0.0f));
                    // The expected inside set is the start's component under the same
                    // connectivity, together with the holes that `filled` adds.
                    const Grid expected = filled(component(g, x, y, eight), eight);
                    for (int py = 0; py < h; ++py) {
                        for (int px = 0; px < w; ++px) {
                            // Every pixel of the image is probed, so both a missing pixel and an
                            // extra one fail.
                            ASSERT_EQ(polygon_contains_point(wand.points, px, py),
                                      expected.at(px, py) == 1)
                                << "trial " << trial << " start (" << x << "," << y << ") eight "
                                << eight << " pixel (" << px << "," << py << ")";
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
