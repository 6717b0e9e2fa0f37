/*
 * Runs the parallel watershed runner end to end on a PNG sample that is read once per suite: first
 * on the 512 x 512 sample itself, then on a 4096 x 4097 mirror tiling of it. Each test wraps an
 * RGB byte buffer as an ImageMat in detect, which fixes the stain choice and takes the pixel
 * parameters from sample_params. The tests then check polygon counts, the median nucleus area, and
 * that every vertex is finite and lies inside the image. The tiled test reruns the same runner on
 * fewer threads and compares the flattened vertex lists for exact equality.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "segmentation/parallel_watershed_cell_detection.h"
#include "support/png_image.h"

namespace {

using namespace telv::segmentation::parallel_watershed_cell_detection;
using namespace telv::segmentation::watershed_cell_detection;
using telv::core::base::Status;
using telv::core::mat::ImageMat;
using telv::core::mat::LayoutRight;
using Code = Status::ErrorCode;
using telv::segmentation::color_transform::ColorImageType;
using telv::segmentation::color_transform::ImageColorSpaceType;
using telv::segmentation::color_transform::StainChoiceType;

// The sample mirrored into a height x width RGB image (seamless at the copies' borders).
std::vector<std::uint8_t> mirrored(const telv::testing::RgbImage& s, int height, int width) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(height) * width * 3);
    for (int y = 0; y < height; ++y) {
        // Odd-numbered copies are flipped so the rows meet at each seam. For s.height 512: y = 600
        // lies in copy 1 (odd), so sy = 511 - 88 = 423; y = 1100 lies in copy 2 (even), so sy =
        // 76.
        const int sy = (y / s.height) % 2 ? s.height - 1 - y % s.height : y % s.height;
        for (int x = 0; x < width; ++x) {
            const int sx = (x / s.width) % 2 ? s.width - 1 - x % s.width : x % s.width;
            // Both offsets are computed in std::size_t and scaled by 3 bytes a pixel, so one
            // memcpy moves one whole RGB triple.
            std::memcpy(&out[(static_cast<std::size_t>(y) * width + x) * 3],
                        &s.pixels[(static_cast<std::size_t>(sy) * s.width + sx) * 3], 3);
        }
    }
    return out;
}

// Parameters in pixels for the sample (haematoxylin counterstain, about 0.5 um a pixel).
WatershedRunningParams sample_params() {
    // At 0.5 um a pixel, the area bounds of 40 and 1600 square pixels correspond to 10 and 400
    // square um.
    WatershedRunningParams p;
    p.background_radius = 16;
    p.median_radius = 2;
    p.guassian_sigma = 3;
    p.brightness_threshold = 0.1;
    p.polygon_min_area = 40;
    p.polygon_max_area = 1600;
    p.cell_expansion_radius = 10;
    p.merge_all = true;
    p.apply_watershed_postprocess = true;
    p.smooth_boundaries = true;
    p.refine_boundary = true;
    return p;
}

class SampleImageTest : public ::testing::Test {
protected:
    // The static sample is filled once before any test in the suite runs, and every test reads
    // from it.
    static void SetUpTestSuite() { sample = telv::testing::read_png_rgb(KELVORA_SAMPLE_IMAGE); }

    bool detect(ParallelWatershedCellRunner& runner, std::vector<std::uint8_t>& rgb, int height,
                int width, std::size_t threads) {
        // Presents rgb as height x width x 3 in row-major LayoutRight order, with no copy made
        // here.
        const ImageMat<std::uint8_t> image(height, width, 3, rgb.data(), LayoutRight, false);
        // The call's boolean result is what detect returns; the thread count is passed last, so
        // the two runs in TiledRunsRepeatExactly differ only in threads.
        return runner.run(image, true, ColorImageType::BrightfieldHAndDAB, ImageColorSpaceType::RGB,
                          StainChoiceType::ImageHematoxylin, false, 0, sample_params(), 1.0, 25,
                          threads);
    }

    static telv::testing::RgbImage sample;
};
telv::testing::RgbImage SampleImageTest::sample;

// Computes the polygon's area with the shoelace formula. For the square (0,0),(2,0),(2,2),(0,2)
// the terms are 0, 4, 4 and 0, giving 8 / 2 = 4. Taking the absolute value makes the result the
// same for either winding.
double abs_area(const std::vector<FloatPoint>& p) {
    double a = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto& u = p[i];
        const auto& v = p[(i + 1) % p.size()];
        a += static_cast<double>(u.x) * v.y - static_cast<double>(v.x) * u.y;
    }
    return std::fabs(a) / 2;
}

// Finite vertices inside the image (corners may lie on its right and bottom edges; resampling
// may stray from them by rounding).
void expect_sound_vertices(const std::vector<std::vector<FloatPoint>>& polygons, int height,
                           int width) {
    for (const auto& polygon : polygons) {
        for (const auto& v : polygon) {
            ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y));
            // The 1e-3 slack admits vertices lying exactly on, or rounded just past, the image's
            // right or bottom edge.
            ASSERT_TRUE(v.x > -1e-3f && v.x < width + 1e-3f && v.y > -1e-3f && v.y < height + 1e-3f)
                << v.x << "," << v.y;
        }
    }
}

// Concatenates every polygon's vertices into one list and drops the segment info, so two runs can
// be compared with == on vertex order and values alone.
std::vector<std::pair<float, float>> flat(const ParallelWatershedCellRunner& r, bool nuclei) {
    std::vector<FloatPoint> vertices;
    std::vector<PolygonSegmentInfo> segments;
    if (nuclei) {
        r.get_flatten_nuclei_polygons_f32(vertices, segments);
    } else {
        r.get_flatten_cell_polygons_f32(vertices, segments);
    }
    std::vector<std::pair<float, float>> out;
    for (const auto& v : vertices) out.emplace_back(v.x, v.y);
    return out;
}

TEST_F(SampleImageTest, NucleiOfTheSampleInOnePiece) {
    ASSERT_EQ(sample.height, 512);
    ParallelWatershedCellRunner r;
    ASSERT_TRUE(detect(r, sample.pixels, 512, 512, 4));
    EXPECT_TRUE(r.is_success());
    const auto nuclei = r.get_nuclei_polygons_f32();
    const auto cells = r.get_cell_polygons_f32();
    // The sample shows a few hundred counterstained nuclei of 5 to 15 um.
    EXPECT_GT(nuclei.size(), 100u);
    // The bound is strict, so exactly 1000 nuclei would fail.
    EXPECT_LT(nuclei.size(), 1000u);
    // Every nucleus grows one cell; a cell cut apart by its neighbours counts once per piece.
    EXPECT_GE(cells.size(), nuclei.size());
    std::vector<double> areas;
    for (const auto& n : nuclei) areas.push_back(abs_area(n));
    std::sort(areas.begin(), areas.end());
    // Takes the upper middle element when the count is even. At 0.5 um a pixel, the bounds of 60
    // and 600 correspond to 15 and 150 square um.
    const double median = areas[areas.size() / 2];
    EXPECT_GT(median, 60.0);
    EXPECT_LT(median, 600.0);
    expect_sound_vertices(nuclei, 512, 512);
    expect_sound_vertices(cells, 512, 512);
}

TEST_F(SampleImageTest, TiledRunsRepeatExactly) {
    // 4096 x 4097 pixels: the smallest image the tiled road takes (3 x 2 tiles).
    auto rgb = mirrored(sample, 4096, 4097);
    ParallelWatershedCellRunner r;
    ASSERT_TRUE(detect(r, rgb, 4096, 4097, 3));
    // A 3 x 2 tiling gives six chunks, and each must report Ok.
    EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>(6, Code::Ok));
    const auto nuclei = r.get_nuclei_polygons_f32();
    // The image holds 8 x 8 = 64 copies of the 512-pixel sample, and the bound asks for more than
    // 100 nuclei per copy.
    EXPECT_GT(nuclei.size(), 64u * 100u);
    expect_sound_vertices(nuclei, 4096, 4097);
    expect_sound_vertices(r.get_cell_polygons_f32(), 4096, 4097);
    const auto first_nuclei = flat(r, true);
    const auto first_cells = flat(r, false);

    // A second run of the same runner, on another number of threads, reusing its buffers.
    ASSERT_TRUE(detect(r, rgb, 4096, 4097, 2));
    // The float coordinates must match bit for bit, so the thread count may not change results or
    // their order.
    EXPECT_EQ(flat(r, true), first_nuclei);
    EXPECT_EQ(flat(r, false), first_cells);
}

}  // namespace
