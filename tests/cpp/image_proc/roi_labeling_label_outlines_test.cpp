/*
 * Checks labels_to_filled_polygon. For each 8-connected piece of equal labels within 1..count, it
 * returns an outline polygon on pixel-corner coordinates and/or a filled mask, and it marks the
 * pixels it took in the visited plane. Each test builds a fresh Outlines, whose run helper
 * supplies the outputs and both pools. Results are compared against expected grids with encloses,
 * covers and marks, in the raster order of each piece's first pixel. Refusals are checked for
 * their exact code and log line, and for what they leave in outputs filled by an earlier
 * successful call.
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
#include "support/images.h"
#include "support/log_capture.h"
#include "support/outline_checks.h"
#include "support/outline_reference.h"

namespace {

using telv::image_proc::labels_to_filled_polygon;
using telv::image_proc::OutlinePolygons;
using telv::image_proc::PolyMasks;
using telv::image_proc::poly_mask::MaskOnly;
using telv::image_proc::poly_mask::PolygonAndMask;
using telv::image_proc::poly_mask::PolygonOnly;
using namespace telv::testing;

// run always passes both pools, so only the null-pool cases below call labels_to_filled_polygon
// directly.
struct Outlines : OutlineOutputs {
    template <typename T>
    Status::ErrorCode run(const ImageMat<T>& labels, int label_count, int mode) {
        return labels_to_filled_polygon(labels, visited, label_count, polygons, masks, mode,
                                        &polygon_pool, &mask_pool);
    }
};

// int32 labels (digits), label count 2 unless stated, both outputs.
TEST(LabelsToFilledPolygon, PiecesOfWorkedExamples) {
    // pieces holds one grid per expected result, in output order; the same list drives the
    // polygon, mask and visited checks.
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        int label_count;
        std::vector<std::vector<std::string>> pieces;
    };
    // Traces: in ".22","112" the raster scan meets label 2 at row 0, column 1 before label 1 at
    // row 1, so 2 comes first. "3.1" with count 2 gives one piece, since 3 is above the count and
    // 2 is absent. In the 3x3 ring the 2 is enclosed, so the piece of label 1 covers all nine
    // pixels and no second piece is reported.
    const Case cases[] = {
        {"label 2 first when its first pixel comes first",
         {".22", "112"},
         2,
         {{".##", "..#"}, {"...", "##."}}},
        {"one label in two pieces", {"1.1"}, 1, {{"#.."}, {"..#"}}},
        {"a missing label and one above the count", {"3.1"}, 2, {{"..#"}}},
        {"corner contact is one piece", {"1.", ".1"}, 1, {{"#.", ".#"}}},
        {"a label in a hole is covered", {"111", "121", "111"}, 2, {{"###", "###", "###"}}},
    };
    for (const Case& c : cases) {
        const ImageMat<std::int32_t> labels = draw<std::int32_t>(c.rows);
        std::vector<Grid> expected;
        for (const auto& p : c.pieces) expected.push_back(grid_of(p));
        Outlines out;
        ASSERT_EQ(out.run(labels, c.label_count, PolygonAndMask), Status::ErrorCode::Ok);
        ASSERT_EQ(out.polygons.size(), expected.size()) << c.name;
        ASSERT_EQ(out.masks.size(), expected.size()) << c.name;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_TRUE(encloses(out.polygons[k], expected[k])) << c.name << " " << k;
            EXPECT_TRUE(covers(out.masks[k], expected[k])) << c.name << " " << k;
        }
        EXPECT_TRUE(marks(out.visited, expected, labels.height, labels.width)) << c.name;
    }
}

// Polygons run along pixel corners. In "12","12" the boundary between the labels is the line x = 1
// from y = 0 to y = 2, so each polygon must hold both ends of it.
TEST(LabelsToFilledPolygon, TouchingLabelsShareTheirBoundaryCorners) {
    const ImageMat<std::int32_t> labels = draw<std::int32_t>({"12", "12"});
    Outlines out;
    ASSERT_EQ(out.run(labels, 2, PolygonOnly), Status::ErrorCode::Ok);
    ASSERT_EQ(out.polygons.size(), 2u);
    EXPECT_TRUE(out.masks.empty());
    for (const auto& polygon : out.polygons) {
        int shared = 0;
        // Counts the vertices at (1,0) or (1,2); a count of exactly 2 rules out a missing or
        // repeated corner.
        for (const auto& p : polygon) shared += p.x == 1 && (p.y == 0 || p.y == 2);
        EXPECT_EQ(shared, 2);
    }
}

TEST(LabelsToFilledPolygon, StartTestsOfEachLabelType) {
    // int32: negative labels never start a piece.
    ImageMat<std::int32_t> ints = draw<std::int32_t>({"1.."});
    // -1 lies outside 1..5, and the single mask shows it was skipped.
    ints.at(0, 2) = -1;
    Outlines a;
    ASSERT_EQ(a.run(ints, 5, MaskOnly), Status::ErrorCode::Ok);
    ASSERT_EQ(a.masks.size(), 1u);
    EXPECT_TRUE(covers(a.masks[0], grid_of({"#.."})));

    // float: a fractional label within the count is a piece of its own.
    ImageMat<float> floats = draw<float>({"1..", "..1"});
    // 0.5 touches the 1 at column 0 but is not equal to it, so it forms a piece of its own. The 1
    // at row 1, column 2 is two columns from the first 1 and stays separate, and the NaN yields
    // nothing, for three masks in all.
    floats.at(0, 1) = 0.5f;
    floats.at(0, 2) = std::numeric_limits<float>::quiet_NaN();
    Outlines b;
    ASSERT_EQ(b.run(floats, 1, MaskOnly), Status::ErrorCode::Ok);
    ASSERT_EQ(b.masks.size(), 3u);
    EXPECT_TRUE(covers(b.masks[0], grid_of({"#..", "..."})));
    EXPECT_TRUE(covers(b.masks[1], grid_of({".#.", "..."})));
    EXPECT_TRUE(covers(b.masks[2], grid_of({"...", "..#"})));
}

// Each case starts from a successful call that leaves one polygon, one mask and visited(0,0) =
// 255. It then makes the refusing call and checks the exact code and log line, and that those
// outputs survive, except for three channels.
TEST(LabelsToFilledPolygon, RefusesWithExactCodes) {
    const ImageMat<std::int32_t> ints = draw<std::int32_t>({"1."});
    const ImageMat<std::uint16_t> shorts = draw<std::uint16_t>({"1."});
    const ImageMat<float> floats = draw<float>({"1."});
    struct Case {
        const char* name;
        Status::ErrorCode (*call)(Outlines&, const ImageMat<std::int32_t>&,
                                  const ImageMat<std::uint16_t>&, const ImageMat<float>&);
        Status::ErrorCode code;
        const char* log;
        bool emptied;
    };
    // The paired cases fix the order of checks: for float the mode is refused before the count,
    // for int32 the count before the mode. int32 refuses count 0 without a log line, while uint16
    // takes only 1..65535 and logs the count it got.
    const Case cases[] = {
        {"int32 count 0",
         [](Outlines& o, auto& i, auto&, auto&) { return o.run(i, 0, PolygonAndMask); },
         Status::ErrorCode::ExceedMaxSupportedSize, "", false},
        {"uint16 count 0",
         [](Outlines& o, auto&, auto& s, auto&) { return o.run(s, 0, PolygonAndMask); },
         Status::ErrorCode::ExceedMaxSupportedSize,
         "error|labels_to_filled_polygon|current func only support 65535 labels,but got 0\n",
         false},
        {"uint16 count 65536",
         [](Outlines& o, auto&, auto& s, auto&) { return o.run(s, 65536, PolygonAndMask); },
         Status::ErrorCode::ExceedMaxSupportedSize,
         "error|labels_to_filled_polygon|current func only support 65535 labels,but got 65536\n",
         false},
        {"float count 0",
         [](Outlines& o, auto&, auto&, auto& f) { return o.run(f, 0, PolygonAndMask); },
         Status::ErrorCode::Unknown,
         "error|labels_to_filled_polygon_impl|the number of expand polygon is invalid,should be "
         "positive value,but got 0\n",
         false},
        {"mode 3", [](Outlines& o, auto& i, auto&, auto&) { return o.run(i, 1, 3); },
         Status::ErrorCode::Unknown, "error|labels_to_filled_polygon|unsupported type....\n",
         false},
        {"float count 0 and mode 3: the mode first",
         [](Outlines& o, auto&, auto&, auto& f) { return o.run(f, 0, 3); },
         Status::ErrorCode::Unknown, "error|labels_to_filled_polygon|unsupported type....\n",
         false},
        {"int32 count 0 and mode 3: the count first",
         [](Outlines& o, auto& i, auto&, auto&) { return o.run(i, 0, 3); },
         Status::ErrorCode::ExceedMaxSupportedSize, "", false},
        {"null polygon pool",
         [](Outlines& o, auto& i, auto&, auto&) {
             return labels_to_filled_polygon(i, o.visited, 1, o.polygons, o.masks, PolygonOnly,
                                             nullptr, &o.mask_pool);
         },
         Status::ErrorCode::NullMemoryPool,
         "error|labels_to_filled_polygon_impl|polygon memory resource pool is null\n", false},
        {"null mask pool",
         [](Outlines& o, auto&, auto& s, auto&) {
             return labels_to_filled_polygon(s, o.visited, 1, o.polygons, o.masks, MaskOnly,
                                             &o.polygon_pool, nullptr);
         },
         Status::ErrorCode::NullMemoryPool,
         "error|labels_to_filled_polygon_impl|polygon mask resource pool is null,and require "
         "return the polygon mask!\n",
         false},
        {"three channels",
         [](Outlines& o, auto&, auto&, auto&) {
             // A 1x2 three-channel matrix is refused without a log line, and it is the one case
             // that empties the outputs.
             const ImageMat<std::int32_t> rgb(1, 2, 3, LayoutRight);
             return o.run(rgb, 1, PolygonAndMask);
         },
         Status::ErrorCode::InvalidMatChannel, "", true},
    };
    for (const Case& c : cases) {
        Outlines out;
        ASSERT_EQ(out.run(ints, 1, PolygonAndMask), Status::ErrorCode::Ok);
        LogCapture log;
        EXPECT_EQ(c.call(out, ints, shorts, floats), c.code) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
        EXPECT_EQ(out.polygons.size(), c.emptied ? 0u : 1u) << c.name;
        EXPECT_EQ(out.masks.size(), c.emptied ? 0u : 1u) << c.name;
        EXPECT_EQ(out.visited.at(0, 0), 255) << c.name;  // never touched
    }
    // The largest uint16 count is accepted.
    Outlines out;
    // 65535, the top of the uint16 range, is taken, and the single 1 gives one piece.
    EXPECT_EQ(out.run(shorts, 65535, PolygonOnly), Status::ErrorCode::Ok);
    EXPECT_EQ(out.polygons.size(), 1u);
}

// Against the reference on random label images: every piece of a label in 1..count, 8-connected,
// equal labels only.
template <typename T>
void check_random_labels() {
    // A fixed seed makes every trial repeatable. Labels are drawn from 0..4 with count 3, so 0 and
    // 4 occur but must never start a piece.
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> label(0, 4);
    const int label_count = 3;
    for (int trial = 0; trial < 250; ++trial) {
        // Shapes cycle through 1..9 rows and 1..12 columns; trial 0 is 1x1 and trial 3 is 4x4.
        const int h = 1 + trial % 9;
        const int w = 1 + (trial * 5) % 12;
        Grid g(h, w);
        for (auto& c : g.cells) c = static_cast<std::uint8_t>(label(rng));
        const ImageMat<T> labels = image_of<T>(g);
        // The reference traces 8-connected pieces started by values in 1..count and grown only
        // over pixels equal to the start value.
        const auto expected = reference_outlines(
            g, true, [&](std::uint8_t v) { return v >= 1 && v <= label_count; },
            [](std::uint8_t start, std::uint8_t v) { return v == start; });
        Outlines out;
        ASSERT_EQ(out.run(labels, label_count, PolygonAndMask), Status::ErrorCode::Ok);
        ASSERT_EQ(out.polygons.size(), expected.size()) << "trial " << trial;
        ASSERT_EQ(out.masks.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            ASSERT_TRUE(encloses(out.polygons[k], expected[k])) << "trial " << trial << " " << k;
            ASSERT_TRUE(covers(out.masks[k], expected[k])) << "trial " << trial << " " << k;
        }
        ASSERT_TRUE(marks(out.visited, expected, h, w)) << "trial " << trial;
    }
}

TEST(LabelsToFilledPolygon, MatchesReferenceOnRandomLabels) {
    // Each instantiation reseeds its generator, so all three pixel types see the same grids.
    check_random_labels<std::int32_t>();
    check_random_labels<std::uint16_t>();
    check_random_labels<float>();
}

}  // namespace
