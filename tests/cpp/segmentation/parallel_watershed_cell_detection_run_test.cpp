#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "segmentation/parallel_watershed_cell_detection.h"
#include "support/log_capture.h"
#include "support/runner_access.h"

namespace {

using namespace telv::segmentation::parallel_watershed_cell_detection;
using namespace telv::segmentation::watershed_cell_detection;
using telv::core::base::Status;
using telv::core::mat::ImageMat;
using telv::core::mat::LayoutRight;
using telv::testing::LogCapture;
using telv::testing::RunnerAccess;
using Code = Status::ErrorCode;
using telv::segmentation::color_transform::ColorImageType;
using telv::segmentation::color_transform::ImageColorSpaceType;
using telv::segmentation::color_transform::StainChoiceType;

WatershedRunningParams plain_params() {
    WatershedRunningParams p;
    p.guassian_sigma = 1.5;
    p.cell_expansion_radius = 3.0;
    return p;
}

// A dark image of the given size: no nucleus, so only the driver's own work shows.
ImageMat<float> dark(int height, int width, int channels = 1) {
    ImageMat<float> image(height, width, channels, LayoutRight);
    std::fill(image.data, image.data + image.element_count(), 0.0f);
    return image;
}

TEST(RunDriverTest, RefusedRunsRecordWhy) {
    const ImageMat<float> two_channels = dark(8, 8, 2);
    const ImageMat<float> none;
    const ImageMat<float> large = dark(4096, 4097);
    struct Case {
        const char* name;
        const ImageMat<float>& image;
        std::size_t overlap, parallel;
        Code code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"two channels", two_channels, 25, 2, Code::InvalidMatChannel,
         "error|run_impl|invalid image!"},
        {"empty", none, 25, 2, Code::InvalidMatShape, "error|run_impl|invalid image!"},
        {"no overlap", large, 0, 2, Code::InvalidTileError,
         "error|run_impl|unable to compute the tile ranges info,just return..."},
        {"overlap above the tile side", large, 1367, 2, Code::InvalidTileError,
         "the overlap is not correct,overlap:1367 tile_w:1366 tile_h:2048"},
        {"overlap wrapping to a small int", large, (std::size_t(1) << 32) + 25, 2,
         Code::InvalidTileError, "unable to compute the tile ranges info,just return..."},
        {"no thread", large, 25, 0, Code::InitializeChunkResourceError,
         "info|run_impl|run tasks with 0 threads"},
        // Three tiles of 1366 along the width: beyond 683 the outer two share pixels, which the
        // overlap resolution never compares.
        {"overlap above half a core", large, 684, 2, Code::InvalidTileError,
         "error|run_impl|the overlap 684 lets tiles that are not neighbours overlap,the largest "
         "overlap this tile layout supports is 683"},
        {"overlap of a whole core", large, 1366, 2, Code::InvalidTileError,
         "error|run_impl|the overlap 1366 lets tiles that are not neighbours overlap,the "
         "largest overlap this tile layout supports is 683"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerAccess r;
        r.chunk_status = {Code::Ok, Code::Ok};  // a previous run's results are not kept
        LogCapture log;
        EXPECT_FALSE(r.run_impl(c.image, plain_params(), 1.0, c.overlap, c.parallel));
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>{c.code});
        EXPECT_FALSE(r.is_success());
        // Refused before any work: nothing sized, nothing detected.
        EXPECT_TRUE(r.tile_image_buffers.empty());
        EXPECT_TRUE(r.runtime_buffers.empty());
        EXPECT_TRUE(r.nuclei_polygons.empty());
        EXPECT_TRUE(r.nuclei_polygon_flags.empty());
    }
    // The largest overlap the layout supports runs.
    RunnerAccess r;
    ASSERT_TRUE(r.run_impl(large, plain_params(), 1.0, 683, 1));
    EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>(6, Code::Ok));
    EXPECT_EQ(r.nuclei_polygon_flags.size(), 6u);
}

TEST(RunDriverTest, RoadsAndWorkerBuffers) {
    {
        // 4096 x 4096 pixels run in one piece.
        RunnerAccess r;
        LogCapture log;
        ASSERT_TRUE(r.run_impl(dark(4096, 4096), plain_params(), 1.0, 25, 8));
        EXPECT_TRUE(
            log.contains("the image shape:(4096,4096) is less than 4096,so we will run it "
                         "with single thread..."));
        EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>{Code::Ok});
        EXPECT_EQ(r.runtime_buffers.size(), 1u);
        EXPECT_TRUE(r.tile_image_buffers.empty());
        EXPECT_EQ(r.nuclei_polygon_flags.size(), 1u);
    }
    // The worked tiled run: 3 x 2 tiles of 1667 x 2000, buffers for (2000 + 50) x (1667 + 50).
    RunnerAccess r;
    LogCapture log;
    ASSERT_TRUE(r.run_impl(dark(4000, 5000), plain_params(), 1.0, 25, 2));
    EXPECT_TRUE(log.contains("run tasks with 2 threads"));
    EXPECT_TRUE(
        log.contains("start process block -> Block with [xi=1,yi=1 x1:1642 y1:1975 "
                     "x2:3359 y2:4000]"));
    EXPECT_TRUE(
        log.contains("******************* block -> Block with [xi=2,yi=0 x1:3309 y1:0 "
                     "x2:5000 y2:2025] find 0 nuceli and 0 cells"));
    EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>(6, Code::Ok));
    ASSERT_EQ(r.runtime_buffers.size(), 2u);
    for (int w = 0; w < 2; ++w) {
        EXPECT_EQ(r.runtime_buffers[w].size(), 70397000u);
        EXPECT_EQ(r.tile_image_buffers[w].size(), 14079400u);
        EXPECT_EQ(r.temp_polygon_buffers[w].size(), 2097152u);
    }
    EXPECT_EQ(r.next_chunk_index, 6u);
    EXPECT_EQ(r.nuclei_polygon_flags.size(), 6u);
    EXPECT_EQ(r.cell_polygons.size(), 6u);
}

// --- detection on synthetic fixtures ----------------------------------------------------------

struct Blob {
    float x, y;
};

// Gaussian blobs of sigma 4 (peak 1) on a dark field: one nucleus each for the detector.
ImageMat<float> blobs(int height, int width, const std::vector<Blob>& centres) {
    ImageMat<float> image = dark(height, width);
    for (const auto& b : centres) {
        for (int y = std::max(0, static_cast<int>(b.y) - 14);
             y < std::min(height, static_cast<int>(b.y) + 15); ++y) {
            for (int x = std::max(0, static_cast<int>(b.x) - 14);
                 x < std::min(width, static_cast<int>(b.x) + 15); ++x) {
                const float dx = static_cast<float>(x) + 0.5f - b.x;
                const float dy = static_cast<float>(y) + 0.5f - b.y;
                image.at(y, x) = std::max(image.at(y, x), std::exp(-(dx * dx + dy * dy) / 32.0f));
            }
        }
    }
    return image;
}

WatershedRunningParams blob_params(double cell_radius) {
    WatershedRunningParams p;
    p.guassian_sigma = 2.0;
    p.brightness_threshold = 0.1;
    p.polygon_min_area = 10;
    p.polygon_max_area = 2000;
    p.cell_expansion_radius = cell_radius;
    return p;
}

struct Shape {
    double cx, cy, area;
};

Shape shape_of(const std::vector<FloatPoint>& p) {
    double a = 0, cx = 0, cy = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto& u = p[i];
        const auto& v = p[(i + 1) % p.size()];
        const double cross = static_cast<double>(u.x) * v.y - static_cast<double>(v.x) * u.y;
        a += cross;
        cx += (u.x + v.x) * cross;
        cy += (u.y + v.y) * cross;
    }
    return {cx / (3 * a), cy / (3 * a), std::fabs(a) / 2};
}

// Every blob is found exactly once, where it is, with a plausible size, and nothing else.
void expect_each_blob_once(const std::vector<std::vector<FloatPoint>>& nuclei,
                           const std::vector<Blob>& centres) {
    EXPECT_EQ(nuclei.size(), centres.size());
    for (const auto& b : centres) {
        int found = 0;
        for (const auto& n : nuclei) {
            const Shape s = shape_of(n);
            if (std::hypot(s.cx - b.x, s.cy - b.y) < 2.0) {
                ++found;
                EXPECT_GT(s.area, 60.0);
                EXPECT_LT(s.area, 250.0);
            }
        }
        EXPECT_EQ(found, 1) << "blob at " << b.x << "," << b.y;
    }
}

TEST(DetectionTest, BlobsAndTouchingPairsInOnePiece) {
    std::vector<Blob> centres = {{40, 40}, {100.5f, 40}, {200, 200}, {300.3f, 120.7f}};
    // Touching pairs: 12 pixels apart, their slopes merge, their peaks stay apart.
    for (int i = 0; i < 4; ++i) {
        const float x = 60.0f + 90.0f * static_cast<float>(i);
        centres.push_back({x, 400});
        centres.push_back({x + 12.0f, 400 + (i % 2 ? 0.0f : 3.0f)});
    }
    for (const double cell_radius : {0.0, 4.0}) {
        SCOPED_TRACE(cell_radius);
        RunnerAccess r;
        ASSERT_TRUE(r.run_impl(blobs(480, 512, centres), blob_params(cell_radius), 1.0, 25, 4));
        EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>{Code::Ok});
        const auto nuclei = r.get_nuclei_polygons_f32();
        expect_each_blob_once(nuclei, centres);
        // Cells only with a radius, one per nucleus, each around its own nucleus.
        const auto cells = r.get_cell_polygons_f32();
        ASSERT_EQ(cells.size(), cell_radius > 0 ? nuclei.size() : 0u);
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const Shape n = shape_of(nuclei[r.cell_nuclei_indexes[0][k]]);
            const Shape c = shape_of(cells[k]);
            EXPECT_LT(std::hypot(n.cx - c.cx, n.cy - c.cy), 3.0);
            EXPECT_GT(c.area, n.area);
        }
    }
}

// A nucleus the area filter rejects leaves its label in the plane the cells grow in; above the
// kept one, in the lower three quarters of the tile, that stale label would seed a second cell
// for the kept nucleus.
TEST(DetectionTest, RejectedNucleiSeedNoCells) {
    ImageMat<float> image = blobs(480, 512, {{256, 400}});
    // A dome of sigma 15 above it: one peak, too large a region for the area bound.
    for (int y = 140; y < 260; ++y) {
        for (int x = 196; x < 316; ++x) {
            const float dx = static_cast<float>(x) + 0.5f - 256.0f;
            const float dy = static_cast<float>(y) + 0.5f - 200.0f;
            image.at(y, x) = std::exp(-(dx * dx + dy * dy) / 450.0f);
        }
    }
    WatershedRunningParams params = blob_params(4.0);
    params.polygon_max_area = 400;
    RunnerAccess r;
    ASSERT_TRUE(r.run_impl(image, params, 1.0, 25, 4));
    const auto nuclei = r.get_nuclei_polygons_f32();
    expect_each_blob_once(nuclei, {{256, 400}});
    ASSERT_EQ(r.cell_polygons.size(), 1u);
    EXPECT_EQ(r.cell_polygons[0].size(), 1u);
    EXPECT_EQ(r.get_cell_polygons_f32().size(), 1u);
}

// The blobs as bytes, for the entry that converts an 8-bit image first.
ImageMat<std::uint8_t> bytes_of(const ImageMat<float>& plane) {
    ImageMat<std::uint8_t> image(plane.height, plane.width, 1, LayoutRight);
    for (int y = 0; y < plane.height; ++y)
        for (int x = 0; x < plane.width; ++x)
            image.at(y, x) = static_cast<std::uint8_t>(std::lround(10 + 200 * plane.at(y, x)));
    return image;
}

// Both entries of the base runner with smoothed outlines and cells: the 8-bit one (whose
// brightness threshold is in bytes) and the float one.
bool run_entry(RunnerAccess& r, bool bytes, double downsample_factor) {
    static const std::vector<Blob> centres = {{40.5f, 40.5f}, {100.5f, 40.5f}, {200.5f, 200.5f}};
    static const ImageMat<float> plane = blobs(256, 256, centres);
    WatershedRunningParams p = blob_params(4.0);
    p.smooth_boundaries = true;
    if (!bytes) return r.run_impl(plane, p, downsample_factor, 25, 2);
    p.brightness_threshold = 30;
    return r.run(bytes_of(plane), false, ColorImageType::Unspecified,
                 ImageColorSpaceType::GrayScale, StainChoiceType::ImageOPticalDensity, false, 0, p,
                 downsample_factor, 25, 2);
}

// The smoothing's tolerance is half the factor in float: NaN or +infinity there cuts every
// outline down to a triangle and -infinity leaves them unsimplified, so such a factor would pass
// for a run with outlines no factor gives.
TEST(DetectionTest, DownsampleFactorsWithoutAFiniteFloatAreRefused) {
    const struct {
        double factor;
        const char* record;
    } refused[] = {
        {std::nan(""),
         "error|{}|the downsample factor nan is not finite in single precision,"
         "the run is refused"},
        {HUGE_VAL,
         "error|{}|the downsample factor inf is not finite in single precision,"
         "the run is refused"},
        {-HUGE_VAL,
         "error|{}|the downsample factor -inf is not finite in single precision,"
         "the run is refused"},
        // Finite in double, infinite once the tiles narrow it.
        {1e39,
         "error|{}|the downsample factor 1e+39 is not finite in single precision,"
         "the run is refused"},
    };
    for (const auto& c : refused) {
        for (const bool bytes : {true, false}) {
            SCOPED_TRACE(std::to_string(c.factor) + (bytes ? " run" : " run_impl"));
            RunnerAccess r;
            r.chunk_status = {Code::Ok};  // a previous run's results are not kept
            LogCapture log;
            EXPECT_FALSE(run_entry(r, bytes, c.factor));
            EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>{Code::ExceedMaxSupportedSize});
            EXPECT_FALSE(r.is_success());
            // One record, before any work: the 8-bit image is not even converted.
            EXPECT_TRUE(
                log.contains(fmt::format(fmt::runtime(c.record), bytes ? "run" : "run_impl")))
                << log.text();
            std::size_t errors = 0;
            for (std::size_t at = 0; (at = log.text().find("error|", at)) != std::string::npos;
                 ++at)
                ++errors;
            EXPECT_EQ(errors, 1u) << log.text();
            EXPECT_FALSE(log.contains("preprocess image")) << log.text();
            EXPECT_TRUE(r.runtime_buffers.empty());
            EXPECT_TRUE(r.get_nuclei_polygons_f32().empty());
            EXPECT_TRUE(r.get_cell_polygons_f32().empty());
        }
    }
    // Zero, negative and small factors keep every vertex a smaller tolerance leaves.
    for (const double factor : {0.0, -1.0, 0.5, 1.0, 2.0}) {
        for (const bool bytes : {true, false}) {
            SCOPED_TRACE(std::to_string(factor) + (bytes ? " run" : " run_impl"));
            RunnerAccess r;
            ASSERT_TRUE(run_entry(r, bytes, factor));
            EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>{Code::Ok});
            const auto nuclei = r.get_nuclei_polygons_f32();
            EXPECT_EQ(nuclei.size(), 3u);
            EXPECT_EQ(r.get_cell_polygons_f32().size(), 3u);
            for (const auto& n : nuclei) EXPECT_GE(n.size(), 3u);
        }
    }
}

std::vector<std::vector<std::pair<float, float>>> vertices_of(
    const std::vector<std::vector<FloatPoint>>& polygons) {
    std::vector<std::vector<std::pair<float, float>>> out;
    for (const auto& polygon : polygons) {
        auto& v = out.emplace_back();
        for (const auto& p : polygon) v.emplace_back(p.x, p.y);
    }
    return out;
}

// Cells are wanted for every radius > 0 in double; the growth takes it in float. A radius that
// narrows to 0 grows by the smallest one, so its cells are those of any radius too small to
// reach past a nucleus: every cell is its nucleus.
TEST(DetectionTest, RadiiThatNarrowToZeroGrowCellsAsTheSmallestDo) {
    const ImageMat<float> plane =
        blobs(256, 256, {{40.5f, 40.5f}, {100.5f, 40.5f}, {200.5f, 200.5f}});
    for (const bool smooth : {false, true}) {
        SCOPED_TRACE(smooth ? "smoothed" : "traced");
        WatershedRunningParams p = blob_params(1e-30);
        p.smooth_boundaries = smooth;
        RunnerAccess reference;
        ASSERT_TRUE(reference.run_impl(plane, p, 1.0, 25, 2));
        ASSERT_EQ(reference.get_chunk_running_flags(), std::vector<Code>{Code::Ok});
        const auto nuclei = vertices_of(reference.get_nuclei_polygons_f32());
        const auto cells = vertices_of(reference.get_cell_polygons_f32());
        ASSERT_EQ(nuclei.size(), 3u);
        ASSERT_EQ(cells.size(), nuclei.size());
        for (std::size_t k = 0; k < cells.size(); ++k)
            EXPECT_EQ(cells[k], nuclei[reference.cell_nuclei_indexes[0][k]]);
        for (const double radius : {1e-46, 1e-300, std::numeric_limits<double>::denorm_min()}) {
            SCOPED_TRACE(radius);
            p.cell_expansion_radius = radius;
            RunnerAccess r;
            ASSERT_TRUE(r.run_impl(plane, p, 1.0, 25, 2));
            EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>{Code::Ok});
            EXPECT_EQ(vertices_of(r.get_nuclei_polygons_f32()), nuclei);
            EXPECT_EQ(vertices_of(r.get_cell_polygons_f32()), cells);
            EXPECT_EQ(r.cell_nuclei_indexes, reference.cell_nuclei_indexes);
        }
    }
}

// 4096 x 4097 pixels: 3 x 2 tiles of 1366 x 2048 with boundaries at x = 1366 and 2732 and at
// y = 2048, each tile grown by 25 pixels.
std::vector<Blob> border_blobs() {
    return {{300, 300},  {1366, 500},  {1360, 900},  {1391, 1200}, {1341, 1500}, {2732, 3000},
            {800, 2048}, {1366, 2048}, {2735, 2046}, {3000, 2073}, {4000, 4000}, {2000, 2030}};
}

TEST(DetectionTest, BlobsAcrossTileBordersAreFoundOnce) {
    const ImageMat<float> image = blobs(4096, 4097, border_blobs());
    RunnerAccess r;
    ASSERT_TRUE(r.run_impl(image, blob_params(3.0), 1.0, 25, 3));
    EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>(6, Code::Ok));
    const auto nuclei = r.get_nuclei_polygons_f32();
    expect_each_blob_once(nuclei, border_blobs());
    // Blobs in the overlaps were found by two or four tiles: the copies were dropped.
    std::size_t found = 0;
    for (const auto& chunk : r.nuclei_polygons) found += chunk.size();
    EXPECT_GT(found, nuclei.size());
    EXPECT_EQ(r.get_cell_polygons_f32().size(), nuclei.size());

    // The same polygons on a second run of the same runner, on another number of threads.
    std::vector<FloatPoint> first, again;
    std::vector<PolygonSegmentInfo> segments;
    r.get_flatten_nuclei_polygons_f32(first, segments);
    ASSERT_TRUE(r.run_impl(image, blob_params(3.0), 1.0, 25, 2));
    r.get_flatten_nuclei_polygons_f32(again, segments);
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_TRUE(first[i].x == again[i].x && first[i].y == again[i].y) << i;
}

}  // namespace
