/*
 * Checks get_filled_polygon, which scans an image in raster order and starts a region at each
 * unvisited pixel that passes the lower/upper bounds. It traces the region with the wand in 4- or
 * 8-connected mode and returns its outline polygon, its filled mask over the polygon's corner
 * rectangle, or both, marking taken pixels in the visited plane. Outlines holds the outputs, pools
 * and visited plane so one object can serve several calls. Worked, per-type and random tests
 * compare results with expected grids and a reference tracer. The refusal test checks each error
 * code, its exact log line, and which outputs and planes stay as an earlier call left them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "image_proc/roi_labeling.h"
#include "image_proc/wand.h"
#include "support/images.h"
#include "support/log_capture.h"
#include "support/outline_checks.h"
#include "support/outline_reference.h"

namespace {

using telv::image_proc::get_filled_polygon;
using telv::image_proc::OutlinePolygons;
using telv::image_proc::PolyMasks;
using telv::image_proc::WandEightConnected;
using telv::image_proc::WandFourConnected;
using telv::image_proc::WandThresholded;
using telv::image_proc::poly_mask::MaskOnly;
using telv::image_proc::poly_mask::PolygonAndMask;
using telv::image_proc::poly_mask::PolygonOnly;
using namespace telv::testing;

// Used to show that a value failing every comparison never starts a region.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Pools, outputs and a visited mask for one or more calls.
struct Outlines : OutlineOutputs {
    // run passes both pools on every call; cases that need a null pool call get_filled_polygon
    // directly.
    template <typename T>
    Status::ErrorCode run(const ImageMat<T>& image, int wand_mode, T lower, T upper, int mode) {
        return get_filled_polygon(image, visited, wand_mode, polygons, masks, lower, upper, mode,
                                  &polygon_pool, &mask_pool);
    }
};

TEST(GetFilledPolygon, SinglePixelGivesItsOutlineAndMask) {
    ImageMat<std::uint8_t> image(10, 12, 1, LayoutRight);
    // 120 bytes is the whole 10x12 single-channel plane.
    std::memset(image.data, 0, 120);
    image.at(7, 5) = 255;
    Outlines out;
    ASSERT_EQ(out.run<std::uint8_t>(image, WandFourConnected, 127, 255, PolygonAndMask),
              Status::ErrorCode::Ok);
    ASSERT_EQ(out.polygons.size(), 1u);
    ASSERT_EQ(out.masks.size(), 1u);
    // Points are (x, y) on pixel corners, so the pixel at x 5, y 7 is outlined by the square from
    // (5,7) to (6,8).
    EXPECT_TRUE(same_cycle({out.polygons[0].begin(), out.polygons[0].end()},
                           {{5, 7}, {6, 7}, {6, 8}, {5, 8}}));
    // Capacity equal to size means the polygon's storage holds no spare room.
    EXPECT_EQ(out.polygons[0].capacity(), out.polygons[0].size());
    const auto& m = out.masks[0];
    // The mask spans the polygon's corner rectangle, 2x2 for one pixel. Only its top-left byte is
    // set; the extra row and column stay 0.
    EXPECT_EQ(m.x, 5);
    EXPECT_EQ(m.y, 7);
    EXPECT_EQ(m.width, 2);
    EXPECT_EQ(m.height, 2);
    EXPECT_EQ(std::vector<std::uint8_t>(m.mask.begin(), m.mask.end()),
              (std::vector<std::uint8_t>{255, 0, 0, 0}));
    // visited takes the image's shape and marks only the region's pixel.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) EXPECT_EQ(out.visited.at(y, x), x == 5 && y == 7 ? 255 : 0);
}

// uint8 0/255 images, bounds 127..255: the regions found and their fills, every mode.
TEST(GetFilledPolygon, RegionsOfWorkedExamples) {
    // Each case is run in five modes; regions lists the expected fill of each result in the raster
    // order of its first pixel.
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        int wand_mode;
        std::vector<std::vector<std::string>> regions;  // the fill of each result, in order
    };
    // Traces: in the ring, the island is not 4-connected to the ring, yet the ring's fill covers
    // it, so there is one result over columns 0..4. With corner contact, 4-connected gives two
    // results and 8-connected one. In the last case the first in-range pixel met is (0,2), so the
    // right column comes before the left.
    const Case cases[] = {
        {"ring around an island: one result over ring, hole and island",
         {"#####.", "#...#.", "#.#.#.", "#...#.", "#####."},
         WandFourConnected,
         {{"#####.", "#####.", "#####.", "#####.", "#####."}}},
        {"corner contact, 4-connected",
         {"#..", ".#.", "..."},
         WandFourConnected,
         {{"#..", "...", "..."}, {"...", ".#.", "..."}}},
        {"corner contact, 8-connected",
         {"#..", ".#.", "..."},
         WandEightConnected,
         {{"#..", ".#.", "..."}}},
        {"touching the right and bottom edges",
         {"...", ".##", ".##"},
         WandFourConnected,
         {{"...", ".##", ".##"}}},
        {"nothing in range", {"...", "..."}, WandFourConnected, {}},
        {"raster order of first pixels",
         {"..#", "#.#", "#.."},
         WandFourConnected,
         {{"..#", "..#", "..."}, {"...", "#..", "#.."}}},
    };
    for (const Case& c : cases) {
        const ImageMat<std::uint8_t> image = draw<std::uint8_t>(c.rows);
        std::vector<Grid> expected;
        for (const auto& r : c.regions) expected.push_back(grid_of(r));
        // Modes 3 and -1 are accepted here. Any mode other than MaskOnly yields polygons and any
        // other than PolygonOnly yields masks, so both give both outputs.
        for (const int mode : {int{PolygonOnly}, int{MaskOnly}, int{PolygonAndMask}, 3, -1}) {
            Outlines out;
            ASSERT_EQ(out.run<std::uint8_t>(image, c.wand_mode, 127, 255, mode),
                      Status::ErrorCode::Ok);
            const bool polygons = mode != MaskOnly;
            const bool masks = mode != PolygonOnly;
            EXPECT_EQ(out.polygons.size(), polygons ? expected.size() : 0u) << c.name;
            EXPECT_EQ(out.masks.size(), masks ? expected.size() : 0u) << c.name;
            for (std::size_t k = 0; k < expected.size(); ++k) {
                // The index guards keep a failed size check from reading past the end.
                if (polygons && k < out.polygons.size()) {
                    EXPECT_TRUE(encloses(out.polygons[k], expected[k])) << c.name << " " << k;
                }
                if (masks && k < out.masks.size()) {
                    EXPECT_TRUE(covers(out.masks[k], expected[k])) << c.name << " " << k;
                }
            }
            // visited is checked against the same regions in every mode, so it must not depend on
            // which outputs were asked for.
            EXPECT_TRUE(marks(out.visited, expected, image.height, image.width)) << c.name;
        }
    }
}

TEST(GetFilledPolygon, ComparesAsThePixelTypeDoes) {
    // int32 with bounds 1 and -1: every value other than 0 starts, negative ones included, and
    // a region started at a lower value takes in the higher values next to it.
    ImageMat<std::int32_t> labels = draw<std::int32_t>({"1.3.", "2.3.", "...."});
    labels.at(2, 3) = -4;
    Outlines out;
    ASSERT_EQ(out.run<std::int32_t>(labels, WandFourConnected, 1, -1, PolygonAndMask),
              Status::ErrorCode::Ok);
    ASSERT_EQ(out.masks.size(), 3u);
    // The 1 at (0,0) starts the first region and takes in the 2 below it. The 3s are separate
    // because column 1 between them is 0. -4 touches the lower 3 only diagonally, which
    // 4-connected tracing does not join.
    EXPECT_TRUE(covers(out.masks[0], grid_of({"#...", "#...", "...."})));
    EXPECT_TRUE(covers(out.masks[1], grid_of({"..#.", "..#.", "...."})));
    EXPECT_TRUE(covers(out.masks[2], grid_of({"....", "....", "...#"})));

    // Lower above upper: nothing.
    ASSERT_EQ(out.run<std::int32_t>(labels, WandFourConnected, 5, 2, PolygonAndMask),
              Status::ErrorCode::Ok);
    // The three masks of the earlier call on this object are gone, so each call replaces its
    // outputs.
    EXPECT_TRUE(out.masks.empty());
    EXPECT_TRUE(out.polygons.empty());

    // Float: NaN never starts; unthresholded, a region holds only its start value.
    ImageMat<float> plane = draw<float>({"12", "11"});
    plane.at(0, 0) = kNaN;
    Outlines f;
    ASSERT_EQ(f.run<float>(plane, WandFourConnected, 0.5f, 5.0f, MaskOnly), Status::ErrorCode::Ok);
    ASSERT_EQ(f.masks.size(), 2u);
    // Without WandThresholded the 2 at (0,1) starts first and stays alone, since it is the only
    // pixel with its value; the two 1s form the second region.
    EXPECT_TRUE(covers(f.masks[0], grid_of({".#", ".."})));
    EXPECT_TRUE(covers(f.masks[1], grid_of({"..", "##"})));
    ASSERT_EQ(f.run<float>(plane, WandFourConnected | WandThresholded, 0.5f, 5.0f, MaskOnly),
              Status::ErrorCode::Ok);
    // With WandThresholded every pixel in 0.5..5.0 joins, giving one region over the three non-NaN
    // pixels.
    ASSERT_EQ(f.masks.size(), 1u);
    EXPECT_TRUE(covers(f.masks[0], grid_of({".#", "##"})));

    // uint16 works as uint8.
    const ImageMat<std::uint16_t> wide = draw<std::uint16_t>({"#.", ".#"});
    Outlines w;
    ASSERT_EQ(w.run<std::uint16_t>(wide, WandEightConnected, 127, 255, PolygonOnly),
              Status::ErrorCode::Ok);
    ASSERT_EQ(w.polygons.size(), 1u);
    // The two diagonal pixels join under 8-connected tracing.
    EXPECT_TRUE(encloses(w.polygons[0], grid_of({"#.", ".#"})));
}

TEST(GetFilledPolygon, ReshapesVisitedWhateverItHeld) {
    const ImageMat<std::uint8_t> image = draw<std::uint8_t>({"#..", "..#"});
    Outlines out;
    // visited starts as a 5x1 three-channel plane full of 255s; the call replaces it with a 2x3
    // plane marking only the two found pixels.
    out.visited = ImageMat<std::uint8_t>(5, 1, 3, LayoutRight);
    std::memset(out.visited.data, 255, 15);
    ASSERT_EQ(out.run<std::uint8_t>(image, WandFourConnected, 127, 255, MaskOnly),
              Status::ErrorCode::Ok);
    EXPECT_EQ(out.masks.size(), 2u);
    EXPECT_TRUE(marks(out.visited, {grid_of({"#..", "..#"})}, 2, 3));
    // Same shape: kept, and cleared.
    std::uint8_t* buffer = out.visited.data;
    // Stale 255s in a plane of the right shape: the buffer is reused, and both regions are found
    // again, so the marks were cleared before tracing.
    std::memset(buffer, 255, 6);
    ASSERT_EQ(out.run<std::uint8_t>(image, WandFourConnected, 127, 255, MaskOnly),
              Status::ErrorCode::Ok);
    EXPECT_EQ(out.visited.data, buffer);
    EXPECT_EQ(out.masks.size(), 2u);
}

// Each case primes the outputs with a successful call, then expects NullMemoryPool, a log line
// from get_filled_polygon_impl, and outputs and visited left as the priming call set them.
TEST(GetFilledPolygon, RefusesWithExactCodes) {
    const ImageMat<std::uint8_t> image = draw<std::uint8_t>({"#."});
    std::pmr::monotonic_buffer_resource pool;
    struct Case {
        int mode;
        bool polygon_pool, mask_pool;
        const char* message;
    };
    // PolygonAndMask with no polygon pool and mode 7 with no mask pool both get the combined
    // message.
    const Case cases[] = {
        {PolygonOnly, false, true, "polygon memory resource pool is null"},
        {MaskOnly, true, false,
         "polygon mask resource pool is null,and require return the polygon mask!"},
        {PolygonAndMask, false, true, "polygon/polygon mask memory resource pool is null"},
        {7, true, false, "polygon/polygon mask memory resource pool is null"},
    };
    for (const Case& c : cases) {
        Outlines out;
        ASSERT_EQ(out.run<std::uint8_t>(image, WandFourConnected, 127, 255, PolygonAndMask),
                  Status::ErrorCode::Ok);
        LogCapture log;
        EXPECT_EQ(get_filled_polygon<std::uint8_t>(
                      image, out.visited, WandFourConnected, out.polygons, out.masks, 127, 255,
                      c.mode, c.polygon_pool ? &pool : nullptr, c.mask_pool ? &pool : nullptr),
                  Status::ErrorCode::NullMemoryPool);
        EXPECT_EQ(log.text(), std::string("error|get_filled_polygon_impl|") + c.message + "\n");
        EXPECT_EQ(out.polygons.size(), 1u);  // untouched
        EXPECT_EQ(out.masks.size(), 1u);
        EXPECT_EQ(out.visited.at(0, 0), 255);
    }
    // A pool the mode does not use may be null.
    OutlinePolygons polygons;
    PolyMasks masks;
    ImageMat<std::uint8_t> visited;
    EXPECT_EQ(get_filled_polygon<std::uint8_t>(image, visited, WandFourConnected, polygons, masks,
                                               127, 255, PolygonOnly, &pool, nullptr),
              Status::ErrorCode::Ok);
    EXPECT_EQ(get_filled_polygon<std::uint8_t>(image, visited, WandFourConnected, polygons, masks,
                                               127, 255, MaskOnly, nullptr, &pool),
              Status::ErrorCode::Ok);
    // The MaskOnly call left the polygon from the PolygonOnly call in place, so each list holds
    // one result.
    EXPECT_EQ(polygons.size(), 1u);
    EXPECT_EQ(masks.size(), 1u);

    // In place: the same matrix, or another one over some of the same pixels. Outputs are
    // emptied, visited is not touched.
    {
        Outlines out;
        ImageMat<std::uint8_t> self = draw<std::uint8_t>({"#."});
        ImageMat<std::uint8_t> alias;
        // alias covers the same two bytes as self, and shifted covers only its second byte; each
        // is passed as visited for the image self.
        ASSERT_TRUE(alias.set_shared_buffer(1, 2, 1, self.data, LayoutRight));
        ImageMat<std::uint8_t> shifted;  // overlaps the image's second pixel only
        ASSERT_TRUE(shifted.set_shared_buffer(1, 1, 1, self.data + 1, LayoutRight));
        // Any overlap is refused with UnsupportedInvokeInplace: the outputs of the priming call
        // are emptied, and the pixels of self keep 255 and 0.
        for (ImageMat<std::uint8_t>* visited_mat : {&self, &alias, &shifted}) {
            ASSERT_EQ(out.run<std::uint8_t>(image, WandFourConnected, 127, 255, PolygonAndMask),
                      Status::ErrorCode::Ok);
            LogCapture log;
            EXPECT_EQ(get_filled_polygon<std::uint8_t>(
                          self, *visited_mat, WandFourConnected, out.polygons, out.masks, 127, 255,
                          PolygonAndMask, &out.polygon_pool, &out.mask_pool),
                      Status::ErrorCode::UnsupportedInvokeInplace);
            EXPECT_EQ(log.text(),
                      "error|get_filled_polygon_impl|the image and image mask can not "
                      "be same one!\n");
            EXPECT_TRUE(out.polygons.empty());
            EXPECT_TRUE(out.masks.empty());
            EXPECT_EQ(self.at(0, 0), 255);
            EXPECT_EQ(self.at(0, 1), 0);
        }
    }
    // Other than one channel, an empty image included: outputs emptied, no log.
    for (const int channels : {3, 0}) {
        Outlines out;
        ASSERT_EQ(out.run<std::uint8_t>(image, WandFourConnected, 127, 255, MaskOnly),
                  Status::ErrorCode::Ok);
        // Either a 2x2 three-channel matrix or a default one with no channels; visited stays the
        // 1x2 plane of the priming call.
        const ImageMat<std::uint8_t> rgb =
            channels == 0 ? ImageMat<std::uint8_t>() : ImageMat<std::uint8_t>(2, 2, 3, LayoutRight);
        LogCapture log;
        EXPECT_EQ(out.run<std::uint8_t>(rgb, WandFourConnected, 127, 255, MaskOnly),
                  Status::ErrorCode::InvalidMatChannel);
        EXPECT_EQ(log.text(), "");
        EXPECT_TRUE(out.masks.empty());
        EXPECT_EQ(out.visited.width, 2);  // untouched
        EXPECT_EQ(out.visited.at(0, 0), 255);
    }
}

// Against the reference on random images: uint8 masks of several values (regions of [v, 255]),
// and int32 labels with bounds 1 and -1.
template <typename T>
void check_random_regions(int values, T lower, T upper) {
    // A fixed seed keeps trials repeatable. About 45% of pixels are forced to 0 and the rest draw
    // from 0..values-1, so a grid holds several nonzero levels.
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> value(0, values - 1);
    std::bernoulli_distribution background(0.45);
    for (int trial = 0; trial < 250; ++trial) {
        // Shapes run over 1..10 rows and 1..13 columns; trial 4 is 5x13.
        const int h = 1 + trial % 10;
        const int w = 1 + (trial * 3) % 13;
        Grid g(h, w);
        for (auto& c : g.cells) c = background(rng) ? 0 : static_cast<std::uint8_t>(value(rng));
        const ImageMat<T> image = image_of<T>(g);
        for (const bool eight : {false, true}) {
            // The reference starts a region at any nonzero value and grows it over neighbours at
            // or above the start value.
            const auto expected = reference_outlines(
                g, eight, [](std::uint8_t v) { return v != 0; },
                [](std::uint8_t start, std::uint8_t v) { return v >= start; });
            // Three runs per grid show that the mode does not change results: the polygons of
            // PolygonAndMask must equal those of PolygonOnly point for point, and its masks those
            // of MaskOnly byte for byte.
            Outlines both;
            Outlines polygons_only;
            Outlines masks_only;
            const int mode = eight ? WandEightConnected : WandFourConnected;
            ASSERT_EQ(both.run<T>(image, mode, lower, upper, PolygonAndMask),
                      Status::ErrorCode::Ok);
            ASSERT_EQ(polygons_only.run<T>(image, mode, lower, upper, PolygonOnly),
                      Status::ErrorCode::Ok);
            ASSERT_EQ(masks_only.run<T>(image, mode, lower, upper, MaskOnly),
                      Status::ErrorCode::Ok);
            ASSERT_EQ(both.polygons.size(), expected.size()) << "trial " << trial;
            ASSERT_EQ(both.masks.size(), expected.size());
            ASSERT_EQ(polygons_only.polygons.size(), expected.size());
            ASSERT_EQ(masks_only.masks.size(), expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k) {
                ASSERT_TRUE(encloses(both.polygons[k], expected[k]))
                    << "trial " << trial << " " << k;
                ASSERT_TRUE(covers(both.masks[k], expected[k])) << "trial " << trial << " " << k;
                ASSERT_TRUE(std::equal(both.polygons[k].begin(), both.polygons[k].end(),
                                       polygons_only.polygons[k].begin(),
                                       polygons_only.polygons[k].end(),
                                       [](auto a, auto b) { return a.x == b.x && a.y == b.y; }));
                ASSERT_TRUE(both.masks[k].mask == masks_only.masks[k].mask);
            }
            // visited must match the reference in all three runs.
            for (const Outlines* o : {&both, &polygons_only, &masks_only})
                ASSERT_TRUE(marks(o->visited, expected, h, w)) << "trial " << trial;
        }
    }
}

TEST(GetFilledPolygon, MatchesReferenceOnRandomImages) {
    // uint8 with bounds 1..255 and int32 with bounds 1 and -1 must both match the same reference
    // rule.
    check_random_regions<std::uint8_t>(4, 1, 255);
    check_random_regions<std::int32_t>(4, 1, -1);
}

}  // namespace
