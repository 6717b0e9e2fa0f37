/*
 * Tests PolygonRasterizer's even-odd fill of integer polygons into ImageMat masks and local
 * PreferPolyMask masks, make_polygon_mask, and clear_outside_impl. Each mask is rendered as text
 * by picture, so a whole expected mask fits in one string. A pixel is filled when its centre (x +
 * 0.5, y + 0.5) is inside the polygon. Two thousand seeded random polygons are compared with an
 * exact crossing count on doubled coordinates.
 */
#include "image_proc/polygon_rasterizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "image_proc/roi_labeling.h"
#include "support/images.h"
#include "support/log_capture.h"
#include "support/outline_reference.h"

namespace {

using telv::core::mat::ImageMat;
using telv::core::mat::LayoutLeft;
using telv::core::mat::LayoutRight;
using telv::image_proc::clear_outside_impl;
using telv::image_proc::IntPoint;
using telv::image_proc::PolygonRasterizer;
using telv::image_proc::poly_mask::PreferPolyMask;

using Polygon = std::vector<IntPoint>;

ImageMat<std::uint8_t> blank(int h, int w, std::uint8_t v = 0, std::uint8_t layout = LayoutRight) {
    ImageMat<std::uint8_t> m;
    // One fill value for every pixel, in the requested layout, with one channel.
    telv::testing::fill(m, h, w, 1, std::vector<std::uint8_t>{v}, layout);
    return m;
}

// The mask as text, '#' for `value` and '.' for anything else, rows separated by '/'.
std::string picture(const ImageMat<std::uint8_t>& m, std::uint8_t value = 255) {
    std::string s;
    for (int y = 0; y < m.height; ++y) {
        if (y > 0) s += '/';
        // Reads through at(y, x), so column-major and padded-row masks render the same way as
        // row-major ones.
        for (int x = 0; x < m.width; ++x) s += m.at(y, x) == value ? '#' : '.';
    }
    return s;
}

std::string picture(const PreferPolyMask& m) {
    std::string s;
    for (int y = 0; y < m.height; ++y) {
        if (y > 0) s += '/';
        // The local mask is read as row-major with no row step, index y * width + x.
        for (int x = 0; x < m.width; ++x) s += m.mask[y * m.width + x] == 255 ? '#' : '.';
    }
    return s;
}

TEST(PolygonRasterizer, FillsWorkedExamples) {
    struct Case {
        const char* name;
        Polygon polygon;
        int height, width;
        const char* expected;
    };
    // In the right-slope triangle, row 0's centre line y = 0.5 meets the hypotenuse at x = 3.5,
    // exactly pixel 3's centre. That side is the span's right end, so the pixel is filled. In the
    // left-slope triangle the same point is the span's left end, so it stays empty. Collinear and
    // two-vertex polygons enclose no centre.
    const Case cases[] = {
        {"pixel square", {{1, 1}, {2, 1}, {2, 2}, {1, 2}}, 3, 3, ".../.#./..."},
        {"rectangle", {{0, 0}, {3, 0}, {3, 2}, {0, 2}}, 3, 4, "###./###./...."},
        {"centres on a right slope are in", {{0, 0}, {4, 0}, {0, 4}}, 4, 4, "####/###./##../#..."},
        {"centres on a left slope are out", {{4, 0}, {4, 4}, {0, 4}}, 4, 4, "..../...#/..##/.###"},
        {"above and left of the mask",
         {{-2, -2}, {3, -2}, {3, 3}, {-2, 3}},
         4,
         4,
         "###./###./###./...."},
        {"wider than the mask", {{-5, 1}, {9, 1}, {9, 2}, {-5, 2}}, 3, 3, ".../###/..."},
        {"below the mask", {{0, 5}, {2, 5}, {2, 7}, {0, 7}}, 3, 3, ".../.../..."},
        {"self-intersecting, even-odd",
         {{0, 0}, {6, 6}, {6, 0}, {0, 6}},
         6,
         6,
         "#...../##...#/###.##/###.##/##...#/#....."},
        {"concave", {{0, 0}, {4, 0}, {4, 4}, {2, 4}, {2, 2}, {0, 2}}, 4, 4, "####/####/..##/..##"},
        {"two vertices", {{0, 0}, {3, 3}}, 3, 3, ".../.../..."},
        {"one row", {{0, 1}, {3, 1}, {2, 1}}, 3, 3, ".../.../..."},
        {"no vertices", {}, 3, 3, ".../.../..."},
    };
    // The same object fills every case, so each fill must not depend on what earlier fills left
    // behind.
    PolygonRasterizer rasterizer;  // one object for every case
    for (const Case& c : cases) {
        ImageMat<std::uint8_t> mask = blank(c.height, c.width);
        rasterizer.fill(c.polygon.data(), c.polygon.size(), mask, 255);
        EXPECT_EQ(picture(mask), c.expected) << c.name;
    }
}

TEST(PolygonRasterizer, WritesTheValueUnchangedAndNothingOutsideThePolygon) {
    PolygonRasterizer rasterizer;
    const Polygon square = {{1, 0}, {3, 0}, {3, 2}, {1, 2}};
    ImageMat<std::uint8_t> mask = blank(2, 4, 7);
    // Pixels x = 1..2 receive 0 and the rest keep 7. The second fill writes 200 over the same
    // pixels and still leaves pixel (0, 0) at 7.
    rasterizer.fill(square.data(), square.size(), mask, 0);
    EXPECT_EQ(picture(mask, 7), "#..#/#..#");
    rasterizer.fill(square.data(), square.size(), mask, 200);
    EXPECT_EQ(picture(mask, 200), ".##./.##.");
    EXPECT_EQ(mask.at(0, 0), 7);
}

TEST(PolygonRasterizer, HonoursTheSteps) {
    // A column-major mask and a row-major view whose rows are padded.
    const Polygon triangle = {{0, 0}, {4, 0}, {0, 4}};
    PolygonRasterizer rasterizer;
    ImageMat<std::uint8_t> left = blank(4, 5, 0, LayoutLeft);
    // The triangle is clipped to the 5-column mask. In a column-major mask the same pixels are
    // filled as in a row-major one.
    rasterizer.fill(triangle.data(), triangle.size(), left, 255);
    EXPECT_EQ(picture(left), "####./###../##.../#....");
    std::vector<std::uint8_t> buffer(4 * 8, 9);
    ImageMat<std::uint8_t> view;
    ASSERT_TRUE(view.set_shared_buffer(4, 5, 1, buffer.data(), LayoutRight));
    // Rows are 8 elements apart, so columns 5..7 of each row are padding. They stay 9 together
    // with every pixel where x >= 4 - y.
    view.row_step = 8;
    rasterizer.fill(triangle.data(), triangle.size(), view, 255);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(buffer[y * 8 + x], x < 4 - y ? 255 : 9) << x << "," << y;
        }
    }
}

PreferPolyMask local_mask(std::pmr::memory_resource* pool, int x, int y, int w, int h) {
    // The pixel count is computed in size_t, and the storage is allocated from the given pool.
    return {x, y, w, h, std::pmr::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, 0, pool)};
}

TEST(PolygonRasterizer, TwoTargetFillsClipToBoth) {
    std::pmr::monotonic_buffer_resource pool;
    PolygonRasterizer rasterizer;
    // The polygon block covers pixels x = 1..3, y = 1..2 in the coordinates passed to fill.
    const Polygon block = {{1, 1}, {4, 1}, {4, 3}, {1, 3}};  // pixels (1..3, 1..2)

    // Image coordinates; the local mask covers only part of the polygon.
    ImageMat<std::uint8_t> image = blank(4, 5);
    PreferPolyMask part = local_mask(&pool, 2, 0, 2, 2);
    // The local mask at offset (2, 0) and size 2 x 2 covers image pixels x = 2..3, y = 0..1. Only
    // its row y = 1 meets the block.
    rasterizer.fill(block.data(), block.size(), image, part, 255);
    EXPECT_EQ(picture(image), "...../.###./.###./.....");
    EXPECT_EQ(picture(part), "../##");

    // The local mask's own coordinates; the image covers only part of the rectangle.
    ImageMat<std::uint8_t> small = blank(3, 3);
    PreferPolyMask whole = local_mask(&pool, 1, 1, 5, 4);
    // fill_local takes the vertices in the local mask's own coordinates. The block's local pixels
    // (1..3, 1..2) shifted by the offset (1, 1) land on image pixels (2..4, 2..3). The 3 x 3 image
    // holds only (2, 2) of these.
    rasterizer.fill_local(block.data(), block.size(), small, whole, 255);
    EXPECT_EQ(picture(whole), "...../.###./.###./.....");
    EXPECT_EQ(picture(small), ".../.../..#");

    PreferPolyMask alone = local_mask(&pool, 9, 9, 3, 3);
    // Without an image, only the local mask is written. Its 3 x 3 area holds local pixels (1..2,
    // 1..2) of the block.
    rasterizer.fill_local(block.data(), block.size(), alone, 255);
    EXPECT_EQ(picture(alone), ".../.##/.##");
}

TEST(PolygonRasterizer, MakesTheMaskOfTheBoundingRectangle) {
    PolygonRasterizer rasterizer;
    const Polygon block = {{2, 1}, {5, 1}, {5, 3}, {2, 3}};
    // The mask spans the vertices' bounding rectangle, x = 2..5 and y = 1..3, inclusive, giving 3
    // rows of 4. Its origin is (2, 1), and the block fills its first two rows from column 0 to 2.
    ImageMat<std::uint8_t> m = rasterizer.make_polygon_mask(block.data(), 4, 10, 10, 255);
    EXPECT_EQ(picture(m), "###./###./....");
    // Clipped to the given height and width.
    ImageMat<std::uint8_t> clipped = rasterizer.make_polygon_mask(block.data(), 4, 2, 4, 255);
    EXPECT_EQ(picture(clipped), "##../..../....");
    telv::testing::LogCapture log;
    ImageMat<std::uint8_t> none = rasterizer.make_polygon_mask(block.data(), 0, 10, 10, 255);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(log.contains("maybe have invalid value"));
}

// The crossings of row y's centre line with the sides, in exact arithmetic: a pixel is filled
// when an odd number of crossings lie at or right of its centre (a centre on a side is filled
// when the side is the span's right end).
bool reference_filled(const Polygon& p, int x, int y) {
    // Doubling makes every centre 2x + 1 an odd integer, so crossings are compared without
    // rounding.
    return telv::testing::odd_crossings(p, 2 * std::int64_t{x} + 1, 2 * std::int64_t{y} + 1, true);
}

TEST(PolygonRasterizer, MatchesExactEvenOddOnRandomPolygons) {
    // The fixed seed makes every trial reproducible. Coordinates from -2 to 9 reach past the 8 x 7
    // mask on every side, and 0 to 2 vertices give degenerate polygons.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> coordinate(-2, 9);
    std::uniform_int_distribution<int> vertices(0, 8);
    PolygonRasterizer rasterizer;
    for (int trial = 0; trial < 2000; ++trial) {
        Polygon p(vertices(rng));
        for (IntPoint& v : p) v = {coordinate(rng), coordinate(rng)};
        ImageMat<std::uint8_t> mask = blank(7, 8);
        rasterizer.fill(p.data(), p.size(), mask, 255);
        for (int y = 0; y < 7; ++y) {
            for (int x = 0; x < 8; ++x) {
                ASSERT_EQ(mask.at(y, x) == 255, reference_filled(p, x, y))
                    << "trial " << trial << " pixel (" << x << "," << y << ")";
            }
        }
    }
}

TEST(ClearOutside, MasksThePolygonOrLeavesTheMask) {
    const ImageMat<float> image(3, 4, 1, LayoutRight);
    const Polygon whole = {{0, 0}, {3, 0}, {3, 2}, {0, 2}};  // bounding rectangle {0, 0, 3, 4}
    const Polygon inner = {{1, 1}, {3, 1}, {3, 2}, {1, 2}};
    {
        ImageMat<std::uint8_t> mask = blank(1, 1, 5);
        // The polygon's rectangle covers the whole image, so the call leaves the 1 x 1 mask and
        // its value 5 as they were.
        clear_outside_impl(image, mask, whole.data(), whole.size());
        EXPECT_EQ(mask.height, 1);
        EXPECT_EQ(mask.at(0, 0), 5);
    }
    {
        ImageMat<std::uint8_t> mask = blank(3, 4, 5);
        std::uint8_t* buffer = mask.data;
        // The mask already has the image's shape, so its buffer is reused. Pixels outside the
        // polygon become 0 and pixels inside become 255.
        clear_outside_impl(image, mask, inner.data(), inner.size());
        EXPECT_EQ(mask.data, buffer);
        EXPECT_EQ(picture(mask), "..../.##./....");
        EXPECT_EQ(mask.at(0, 0), 0);
    }
    {
        ImageMat<std::uint8_t> mask;
        // An empty mask is given the image's shape before the polygon is drawn.
        clear_outside_impl(image, mask, inner.data(), inner.size());
        EXPECT_EQ(picture(mask), "..../.##./....");
    }
    {
        telv::testing::LogCapture log;
        const ImageMat<std::uint16_t> rgb(3, 4, 3, LayoutRight);
        ImageMat<std::uint8_t> mask = blank(1, 1, 5);
        // A three-channel image is refused with a log line, and the mask keeps its shape.
        clear_outside_impl(rgb, mask, inner.data(), inner.size());
        EXPECT_EQ(mask.height, 1);
        EXPECT_EQ(log.text(), "error|clear_outside_impl|only support single channel mat....\n");
    }
}

}  // namespace
