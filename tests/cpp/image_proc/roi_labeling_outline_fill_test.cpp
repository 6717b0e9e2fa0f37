#include <gtest/gtest.h>

#include <cstdint>
#include <memory_resource>
#include <random>
#include <vector>

#include "image_proc/polygon_rasterizer.h"
#include "image_proc/roi_labeling.h"
#include "image_proc/wand.h"
#include "roi_labeling_outline_fill_detail.h"
#include "support/images.h"
#include "support/outline_checks.h"

namespace {

using telv::image_proc::IntPoint;
using telv::image_proc::PolygonRasterizer;
using telv::image_proc::WandEightConnected;
using telv::image_proc::WandFourConnected;
using telv::image_proc::detail::fill_rectilinear_outline;
using telv::image_proc::poly_mask::PolygonOnly;
using telv::image_proc::poly_mask::PreferPolyMask;
using namespace telv::testing;

// A zeroed mask over the corner rectangle of `corners`, as the outline collector makes it.
PreferPolyMask empty_mask(const std::vector<IntPoint>& corners) {
    const auto rect = telv::image_proc::get_polygon_bounding_rect(corners);
    return {rect.x, rect.y, rect.width, rect.height,
            std::pmr::vector<std::uint8_t>(
                static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height), 0)};
}

// Every outline the wand traces on random images (sparse to dense, with holes, diagonal
// touches and regions on the image's edges), 4- and 8-connected, filled by the parity run and
// by the scan-line rasterizer into the same mask and the same partly set visited plane: both
// must agree byte for byte, the bytes the fill does not set included.
TEST(RectilinearOutlineFill, MatchesTheScanLineFillOnTracedOutlines) {
    std::mt19937 rng(19);
    int outlines = 0;
    for (const int mode : {WandFourConnected, WandEightConnected}) {
        for (const int percent : {15, 45, 60, 85}) {
            for (int round = 0; round < 4; ++round) {
                const int h = 5 + static_cast<int>(rng() % 40);
                const int w = 5 + static_cast<int>(rng() % 40);
                ImageMat<std::uint8_t> image(h, w, 1, LayoutRight);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        image.at(y, x) = static_cast<int>(rng() % 100) < percent ? 255 : 0;
                OutlineOutputs out;
                ASSERT_EQ(telv::image_proc::get_filled_polygon<std::uint8_t>(
                              image, out.visited, mode, out.polygons, out.masks, 127, 255,
                              PolygonOnly, &out.polygon_pool, nullptr),
                          Status::ErrorCode::Ok);
                const auto noise = random_integer_image<std::uint8_t>(h, w, 1, LayoutRight, rng,
                                                                      0, 255);
                for (const auto& polygon : out.polygons) {
                    const std::vector<IntPoint> corners(polygon.begin(), polygon.end());
                    ImageMat<std::uint8_t> fast_visited;
                    ImageMat<std::uint8_t> slow_visited;
                    copy_into(noise, fast_visited, LayoutRight);
                    copy_into(noise, slow_visited, LayoutRight);
                    PreferPolyMask fast = empty_mask(corners);
                    PreferPolyMask slow = empty_mask(corners);
                    ASSERT_TRUE(fill_rectilinear_outline(corners, fast_visited, fast));
                    PolygonRasterizer().fill(corners.data(), corners.size(), slow_visited, slow,
                                             255);
                    ASSERT_EQ(std::vector<std::uint8_t>(fast.mask.begin(), fast.mask.end()),
                              std::vector<std::uint8_t>(slow.mask.begin(), slow.mask.end()));
                    ASSERT_EQ(elements(fast_visited), elements(slow_visited));
                    ++outlines;
                }
            }
        }
    }
    EXPECT_GT(outlines, 100);
}

// What the parity run cannot fill is left to the general fill, untouched.
TEST(RectilinearOutlineFill, RefusesWhatItCannotFill) {
    struct Case {
        const char* name;
        std::vector<IntPoint> corners;
        std::uint8_t layout;
    };
    const std::vector<Case> cases = {
        {"sloped side", {{1, 1}, {4, 1}, {4, 4}}, LayoutRight},
        {"leaves the plane on the right", {{2, 0}, {7, 0}, {7, 2}, {2, 2}}, LayoutRight},
        {"leaves the plane below", {{0, 3}, {2, 3}, {2, 7}, {0, 7}}, LayoutRight},
        {"columns not adjacent", {{1, 1}, {3, 1}, {3, 3}, {1, 3}}, LayoutLeft},
    };
    for (const Case& c : cases) {
        ImageMat<std::uint8_t> visited = image_of<std::uint8_t>(6, 6, {0}, c.layout);
        PreferPolyMask mask = empty_mask(c.corners);
        EXPECT_FALSE(fill_rectilinear_outline(c.corners, visited, mask)) << c.name;
        EXPECT_EQ(elements(visited), std::vector<std::uint8_t>(36, 0)) << c.name;
        EXPECT_EQ(std::vector<std::uint8_t>(mask.mask.begin(), mask.mask.end()),
                  std::vector<std::uint8_t>(mask.mask.size(), 0))
            << c.name;
    }
}

}  // namespace
