/*
 * Tests the runner's per-tile pieces: threshold_to_mask, the tile pipeline
 * watershed_cell_detection_impl reached through RunnerAccess, and extract_pmr_polygons_to_result.
 * Pipeline inputs are synthetic Gaussian blobs from tile_of. TileCall holds the parameters the two
 * call overloads forward. The short call first sizes chunk 0's buffers with
 * initialize_chunk_resource_st and then passes those buffers to the long one, and nuclei_kept
 * wraps this for a fresh runner. LogCapture checks the error line behind each refusal, and the
 * extraction tests build rectangle outlines in a pmr pool through Outlines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory_resource>
#include <tuple>
#include <vector>

#include "parallel_watershed_cell_detection_extraction_detail.h"
#include "segmentation/parallel_watershed_cell_detection.h"
#include "support/log_capture.h"
#include "support/runner_access.h"

namespace {

using namespace telv::segmentation::parallel_watershed_cell_detection;
using telv::core::base::Status;
using telv::core::mat::ImageMat;
using telv::core::mat::LayoutLeft;
using telv::core::mat::LayoutRight;
using Code = Status::ErrorCode;

TEST(ThresholdToMaskTest, ThresholdsReshapesAndRefuses) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Only values strictly above the 0 threshold map to 255: 1e-7 and 3 do, while -1, 0, -0 and
    // NaN give 0, since any comparison with NaN is false.
    std::vector<float> values = {-1.0f, 0.0f, 1e-7f, nan, 3.0f, -0.0f};
    const ImageMat<float> src(2, 3, 1, values.data(), LayoutRight, false);
    ImageMat<std::uint8_t> dst;  // empty: reshaped and owned
    ASSERT_EQ(threshold_to_mask(src, dst, 0.0f), Code::Ok);
    ASSERT_TRUE(dst.same_shape(2, 3, 1));
    EXPECT_TRUE(dst.owns_data);
    EXPECT_EQ(std::vector<std::uint8_t>(dst.data, dst.data + 6),
              (std::vector<std::uint8_t>{0, 0, 255, 0, 255, 0}));

    std::vector<std::uint8_t> bytes(6, 7);
    ImageMat<std::uint8_t> other_layout(2, 3, 1, bytes.data(), LayoutLeft, false);
    // Matching shape alone is not enough here; a column-major destination against a row-major
    // source is refused.
    EXPECT_EQ(threshold_to_mask(src, other_layout, 0.0f), Code::MatLayoutMismatch);
    ImageMat<std::uint8_t> wrong_shape(3, 2, 1, bytes.data(), LayoutLeft, false);
    EXPECT_EQ(threshold_to_mask(src, wrong_shape, 0.0f), Code::MatLayoutMismatch);
    EXPECT_TRUE(wrong_shape.same_shape(3, 2, 1));  // refused before any reshape
    EXPECT_EQ(wrong_shape.data, bytes.data());
    // A refusal leaves the caller's bytes untouched, all still 7.
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(6, 7));

    std::vector<float> three(18, 1.0f);
    const ImageMat<float> colour(2, 3, 3, three.data(), LayoutRight, false);
    // The source must have one channel; three channels are refused even though dst has already
    // been shaped.
    EXPECT_EQ(threshold_to_mask(colour, dst, 0.0f), Code::InvalidMatChannel);
}

// --- the per-tile pipeline -------------------------------------------------------------------

using namespace telv::segmentation::watershed_cell_detection;
using telv::testing::LogCapture;
using telv::testing::RunnerAccess;

// Radii of 0 leave the median and background steps off, as RankFilterRadii shows. A cell_radius of
// 0 also sizes the buffers without cell room, and sigma and the area bounds are nonzero by
// default.
struct TileCall {
    double background_radius = 0, max_background = 0, median_radius = 0, sigma = 2.0,
           threshold = 0.1, min_area = 10, max_area = 2000, cell_radius = 0;
    bool smooth = false;
};

// A tile of Gaussian blobs (sigma 4, peak `peak`) over `field`.
ImageMat<float> tile_of(int height, int width, float field,
                        const std::vector<std::tuple<float, float, float>>& blobs) {
    ImageMat<float> t(height, width, 1, LayoutRight);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float v = field;
            for (const auto& [bx, by, peak] : blobs) {
                const float dx = x + 0.5f - bx, dy = y + 0.5f - by;
                // exp(-d² / 32) is a Gaussian with 2σ² = 32, that is σ = 4, sampled at pixel
                // centres (hence +0.5). Taking the max rather than summing keeps overlapping blobs
                // from adding: four pixels from a centre the value is field + peak * exp(-0.5),
                // about 0.61 of the peak.
                v = std::max(v, field + peak * std::exp(-(dx * dx + dy * dy) / 32.0f));
            }
            t.at(y, x) = v;
        }
    }
    return t;
}

Code call(RunnerAccess& r, const ImageMat<float>& tile, const TileCall& c,
          std::vector<char>& shared, std::vector<char>& temp) {
    // The arguments that TileCall does not carry are held at fixed values in every test.
    return r.watershed_cell_detection_impl(tile, c.background_radius, c.max_background,
                                           c.median_radius, c.sigma, c.threshold, c.min_area,
                                           c.max_area, false, false, c.cell_radius, c.smooth, false,
                                           false, 1.0, shared, temp, 0);
}

Code call(RunnerAccess& r, const ImageMat<float>& tile, const TileCall& c) {
    // Sizes chunk 0's buffers for this tile, asking for cell room only when cell_radius is
    // positive, then runs with buffers at index 0.
    EXPECT_EQ(r.initialize_chunk_resource_st(tile.height, tile.width, c.cell_radius > 0, false),
              Code::Ok);
    return call(r, tile, c, r.runtime_buffers[0], r.temp_polygon_buffers[0]);
}

// How many nuclei a fresh runner keeps from one call, which must end with `code`.
std::size_t nuclei_kept(const ImageMat<float>& tile, const TileCall& c, Code code = Code::Ok) {
    RunnerAccess r;
    EXPECT_EQ(call(r, tile, c), code);
    // Reports 0 when the runner holds no chunk entry at all, so refused runs can still be counted.
    return r.nuclei_polygons.empty() ? 0 : r.nuclei_polygons[0].size();
}

TEST(TilePipelineTest, RefusalsAndQuietEnds) {
    RunnerAccess r;
    ASSERT_EQ(r.initialize_chunk_resource_st(10, 10, false, false), Code::Ok);
    const ImageMat<float> flat = tile_of(10, 10, 0.5f, {});
    // One byte short of the 10 x 10 x 20 = 2000 bytes the log names as the minimum.
    std::vector<char> shared(1999);
    std::vector<char> temp(1000);
    {
        LogCapture log;
        EXPECT_EQ(call(r, flat, {}, shared, temp), Code::InvalidbufferSize);
        EXPECT_TRUE(
            log.contains("error|watershed_cell_detection_impl|the given shared buffer less "
                         "than minimum required,we nedd 10x10x20=2000,but get 1999"))
            << log.text();
        // Although the call is refused, temp has already grown from 1000 to 2097152 bytes (2 MiB).
        EXPECT_EQ(temp.size(), 2097152u);  // grown before any check
    }
    shared.resize(2000);
    // A temp buffer larger than 2 MiB keeps its size, as checked below, so the buffer is only ever
    // grown.
    temp.assign(3000000, 0);
    {
        LogCapture log;
        EXPECT_EQ(call(r, flat, {}, shared, temp), Code::Ok);  // uniform: no maximum
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(temp.size(), 3000000u);
        EXPECT_TRUE(r.nuclei_polygons[0].empty());
    }
    std::vector<float> three(300, 1.0f);
    const ImageMat<float> colour(10, 10, 3, three.data(), LayoutRight, false);
    const ImageMat<float> none;
    EXPECT_EQ(call(r, colour, {}, shared, temp), Code::InvalidMatChannel);
    // A default ImageMat has no pixels and is refused as EmptyImage, ahead of any filtering.
    EXPECT_EQ(call(r, none, {}, shared, temp), Code::EmptyImage);
    LogCapture log;
    TileCall no_sigma;
    no_sigma.sigma = 0;
    // A sigma of zero makes the Gaussian blur step fail, and that failure is both returned and
    // logged.
    EXPECT_EQ(call(r, flat, no_sigma, shared, temp), Code::InvalidGuassianParam);
    EXPECT_TRUE(log.contains("error|watershed_cell_detection_impl|fail to apply guassian blur"));
}

TEST(TilePipelineTest, AreaBoundsAndBrightness) {
    // A bright and a dim blob of one size: the area bounds keep or reject both; the brightness
    // threshold drops the dim one.
    const ImageMat<float> tile = tile_of(64, 128, 0.0f, {{32, 32, 1.0f}, {96, 32, 0.12f}});
    struct Case {
        const char* name;
        double threshold, min_area, max_area;
        std::size_t found;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A max_area of 0 means no upper bound, as the "no bound" and "too small" rows show. A NaN
    // minimum with an infinite maximum also bounds nothing, while any infinite minimum rejects
    // every region.
    const std::vector<Case> cases = {
        {"no bound", 0.01, 0, 0, 2},
        {"dim below the threshold", 0.1, 10, 2000, 1},
        {"too small", 0.01, 1000, 0, 0},
        {"too large", 0.01, 0, 20, 0},
        {"a NaN minimum and an infinite maximum are no bounds", 0.01, nan, inf, 2},
        {"an infinite minimum is a bound no region reaches", 0.01, inf, 0, 0},
        {"an infinite minimum under an infinite maximum", 0.01, inf, inf, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileCall t;
        t.threshold = c.threshold;
        t.min_area = c.min_area;
        t.max_area = c.max_area;
        EXPECT_EQ(nuclei_kept(tile, t), c.found);
    }
}

TEST(TilePipelineTest, RankFilterRadii) {
    // 0 and negative radii turn the median or the background off; NaN is refused by the filter
    // as infinity is, instead of turning the step off.
    const ImageMat<float> tile = tile_of(64, 128, 0.0f, {{32, 32, 1.0f}, {96, 32, 1.0f}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double median_radius, background_radius;
        Code code;
        const char* record;
    };
    // Each refusal's log line prints the radius, including the sign of -NaN; -1 is accepted like
    // 0.
    const std::vector<Case> cases = {
        {"no median, no background", 0, -1, Code::Ok, ""},
        {"median NaN", nan, 0, Code::InvalidRankFilterRandius, "got invalid radius nan for"},
        {"median infinite", inf, 0, Code::InvalidRankFilterRandius, "got invalid radius inf for"},
        {"background NaN", -1, nan, Code::InvalidRankFilterRandius, "got invalid radius nan for"},
        {"background -NaN", 0, -nan, Code::InvalidRankFilterRandius, "got invalid radius -nan for"},
        {"background infinite", 0, inf, Code::InvalidRankFilterRandius,
         "got invalid radius inf for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileCall t;
        t.median_radius = c.median_radius;
        t.background_radius = c.background_radius;
        LogCapture log;
        // A refused run must leave nothing kept; an accepted one finds both blobs.
        EXPECT_EQ(nuclei_kept(tile, t, c.code), c.code == Code::Ok ? 2u : 0u);
        EXPECT_TRUE(log.contains(c.record)) << log.text();
    }
}

TEST(TilePipelineTest, BrightBackgroundIsExcludedWithoutNaN) {
    // The right half's background (3) exceeds max_background: its blob is excluded and its
    // background reads -FLT_MAX; the blobs on the dark half are found, every vertex finite.
    ImageMat<float> tile =
        tile_of(96, 192, 0.0f, {{30, 30, 1.0f}, {50, 70, 1.0f}, {150, 48, 1.0f}});
    // Raises columns 110 to 191 by 3, so the blob at x = 150 sits on a background above
    // max_background 1.0.
    for (int y = 0; y < 96; ++y)
        for (int x = 110; x < 192; ++x) tile.at(y, x) += 3.0f;
    // Both outline paths, with and without smoothing, must keep the vertices finite next to the
    // -FLT_MAX background.
    for (const bool smooth : {false, true}) {
        RunnerAccess r;
        TileCall t;
        t.background_radius = 6;
        t.max_background = 1.0;
        t.smooth = smooth;
        // A positive cell radius makes call size the buffers for cells, so cell_polygons is filled
        // and checked as well.
        t.cell_radius = 4;
        ASSERT_EQ(call(r, tile, t), Code::Ok);
        ASSERT_EQ(r.nuclei_polygons[0].size(), 2u);
        for (const auto* list : {&r.nuclei_polygons[0], &r.cell_polygons[0]})
            for (const auto& polygon : *list)
                for (const auto& v : polygon) ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y));
        for (const auto& polygon : r.nuclei_polygons[0])
            for (const auto& v : polygon) EXPECT_LT(v.x, 110.0f);
    }
}

// --- polygon extraction ----------------------------------------------------------------------

// Outlines of axis-aligned rectangles {width, height} at (k * 10, 0), traced as their corners.
struct Outlines {
    // Owns the vertex memory of every outline in list, each of which is emplaced with &pool.
    std::pmr::monotonic_buffer_resource pool;
    telv::image_proc::OutlinePolygons list;

    explicit Outlines(std::initializer_list<std::pair<int, int>> sizes) {
        int k = 0;
        for (const auto& [w, h] : sizes) {
            auto& o = list.emplace_back(&pool);
            const int x = 10 * k++;
            // Corners run (x,0), (x+w,0), (x+w,h), (x,h), so with sizes {4,4},{5,5},{6,6} the
            // first x values are 0, 10 and 20.
            o = {{x, 0}, {x + w, 0}, {x + w, h}, {x, h}};
        }
    }
};

TEST(PolygonExtractionTest, FlagsSelectOutlinesInOrder) {
    struct Case {
        std::vector<char> flags;
        Code code;
        std::vector<float> first_x;
    };
    // Empty flags keep every outline in order; two flags for three outlines are refused, leaving
    // out empty.
    const std::vector<Case> cases = {
        {{}, Code::Ok, {0, 10, 20}},
        {{1, 0, 1}, Code::Ok, {0, 20}},
        {{1, 2, 0}, Code::Ok, {0}},  // only 1 keeps
        {{1, 0}, Code::FilterFlagsMismatchPolygons, {}},
    };
    for (const auto& c : cases) {
        Outlines outlines({{4, 4}, {5, 5}, {6, 6}});
        // A fresh arena and output for each case, so no case sees an earlier result.
        std::pmr::monotonic_buffer_resource arena;
        PmrFloatPolygons out;
        LogCapture log;
        EXPECT_EQ(extract_pmr_polygons_to_result(outlines.list, c.flags, out, &arena, false, 1.0),
                  c.code);
        std::vector<float> xs;
        for (const auto& p : out) xs.push_back(p[0].x);
        EXPECT_EQ(xs, c.first_x);
        if (c.code != Code::Ok) {
            EXPECT_TRUE(
                log.contains("error|extract_pmr_polygons_to_result|filter flags mismatch "
                             "with polgyons"));
        }
    }
    Outlines none({});
    PmrFloatPolygons out;
    // Zero outlines with no flags succeed, one flag for zero outlines is a mismatch, and a null
    // pool is refused; out stays empty throughout.
    EXPECT_EQ(extract_pmr_polygons_to_result(none.list, {}, out, &none.pool, true, 1.0), Code::Ok);
    EXPECT_EQ(extract_pmr_polygons_to_result(none.list, {1}, out, &none.pool, true, 1.0),
              Code::FilterFlagsMismatchPolygons);
    EXPECT_EQ(extract_pmr_polygons_to_result(none.list, {}, out, nullptr, true, 1.0),
              Code::NullMemoryPool);
    EXPECT_TRUE(out.empty());
}

TEST(PolygonExtractionTest, ExactCornersOrSmoothedFromTheArena) {
    Outlines outlines({{4, 1}, {30, 30}});
    std::vector<char> buffer(4096);
    // Backed by null_memory_resource, this arena throws std::bad_alloc instead of falling back
    // once its 4096 bytes run out, so both results must fit in the buffer.
    std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size(),
                                              std::pmr::null_memory_resource());
    PmrFloatPolygons plain;
    ASSERT_EQ(extract_pmr_polygons_to_result(outlines.list, {}, plain, &arena, false, 1.0),
              Code::Ok);
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_EQ(plain[1].size(), 4u);
    // The second rectangle starts at x = 10 and is 30 wide, so its third corner is exactly (40,
    // 30).
    EXPECT_EQ(std::make_tuple(plain[1][2].x, plain[1][2].y), std::make_tuple(40.0f, 30.0f));
    // Result vertices are allocated from the given arena.
    EXPECT_EQ(plain[0].get_allocator().resource(), &arena);

    PmrFloatPolygons smooth;
    ASSERT_EQ(extract_pmr_polygons_to_result(outlines.list, {}, smooth, &arena, true, 2.0),
              Code::Ok);
    ASSERT_EQ(smooth.size(), 2u);
    // Every height of the thin 4 x 1 outline is within the tolerance of 1 pixel: it keeps a
    // triangle. The 30-pixel square keeps a few vertices near its corners, open.
    EXPECT_EQ(smooth[0].size(), 3u);
    ASSERT_GE(smooth[1].size(), 4u);
    EXPECT_LT(smooth[1].size(), 20u);
    const auto within = [](const auto& polygon, float x0, float x1, float y0, float y1) {
        for (const auto& v : polygon)
            if (!(v.x >= x0 && v.x <= x1 && v.y >= y0 && v.y <= y1)) return false;
        return true;
    };
    // Each box is its rectangle with a 1-pixel margin: 0..4 x 0..1 for the thin one and 10..40 x
    // 0..30 for the square.
    EXPECT_TRUE(within(smooth[0], -1.0f, 5.0f, -1.0f, 2.0f));
    EXPECT_TRUE(within(smooth[1], 9.0f, 41.0f, -1.0f, 31.0f));
}

}  // namespace
