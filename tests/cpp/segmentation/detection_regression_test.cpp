// Whole-detection results pinned to the bit: a digest of every chunk's status, nuclei polygons,
// alive flags, cell polygons and cell-to-nucleus indexes, for runs on the sample image in one
// piece, for a tiled run over a synthetic field of nuclei, and for the sample tiled to a 3 x 3
// grid on both roads (a whole float plane copied tile by tile, and the Python runner's road,
// which converts each tile's rectangle of the 8-bit image). The expected digests were recorded
// from the pipeline before any of its steps was optimised, and again when the cell expansion
// stopped taking seeds from stale labels (the 3 x 3 ones from the Python runner's own driver
// before the two drivers became one); a speed-up must leave them unchanged. A deliberate change
// of results records new ones (the failure prints them).
//
// The digests hold for this platform's float arithmetic (x86-64, no contraction) and libm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "segmentation/parallel_watershed_cell_detection.h"
#include "support/detection_params.h"
#include "support/png_image.h"
#include "support/runner_access.h"

namespace {

using namespace telv::segmentation::parallel_watershed_cell_detection;
using namespace telv::segmentation::watershed_cell_detection;
using telv::core::mat::ImageMat;
using telv::core::mat::LayoutRight;
using telv::segmentation::color_transform::ColorImageType;
using telv::segmentation::color_transform::ImageColorSpaceType;
using telv::segmentation::color_transform::StainChoiceType;
using telv::testing::every_step_params;
using telv::testing::RunnerAccess;

// 64-bit FNV-1a over the bytes of what is added.
class Digest {
public:
    template <typename T>
    void add(const T& value) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (const unsigned char b : bytes) hash_ = (hash_ ^ b) * 0x100000001b3ULL;
    }
    void add_polygons(const PmrFloatPolygons& polygons) {
        add(polygons.size());
        for (const auto& polygon : polygons) {
            add(polygon.size());
            for (const auto& v : polygon) {
                add(v.x);
                add(v.y);
            }
        }
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// One digest per chunk, as hex strings (readable in a failure, easy to paste).
std::vector<std::string> chunk_digests(const RunnerAccess& r) {
    std::vector<std::string> out;
    for (std::size_t c = 0; c < r.chunk_status.size(); ++c) {
        Digest d;
        d.add(r.chunk_status[c]);
        if (c < r.nuclei_polygons.size()) d.add_polygons(r.nuclei_polygons[c]);
        if (c < r.nuclei_polygon_flags.size())
            for (const auto flag : r.nuclei_polygon_flags[c]) d.add(flag);
        if (c < r.cell_polygons.size()) d.add_polygons(r.cell_polygons[c]);
        if (c < r.cell_nuclei_indexes.size())
            for (const std::size_t i : r.cell_nuclei_indexes[c]) d.add(i);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016" PRIx64, d.value());
        out.emplace_back(hex);
    }
    return out;
}

struct SampleCase {
    const char* name;
    WatershedRunningParams params;
    std::vector<std::string> expected;
};

std::vector<SampleCase> sample_cases() {
    std::vector<SampleCase> cases;
    cases.push_back({"20x, every step", every_step_params(0.5), {"b209f908d2dd8e78"}});
    cases.push_back({"40x, every step", every_step_params(0.25), {"901a2eb66819824d"}});
    {
        // Background by opening; the exclusion of bright background takes part.
        WatershedRunningParams p = every_step_params(0.5);
        p.background_by_reconstruction = false;
        p.max_background = 0.08;
        cases.push_back({"opening, exclusion", p, {"46814c567e0421db"}});
    }
    {
        // No median, no background, no merge, raw outlines, no area or brightness filter.
        WatershedRunningParams p;
        p.guassian_sigma = 2.0;
        p.brightness_threshold = 0.05;
        p.cell_expansion_radius = 6.0;
        cases.push_back({"plain", p, {"ab56fc43cead89fa"}});
    }
    {
        // Merged without the re-split; refinement asked but sigma too small for it.
        WatershedRunningParams p = every_step_params(0.5);
        p.apply_watershed_postprocess = false;
        p.guassian_sigma = 1.5;
        p.cell_expansion_radius = 0.0;
        cases.push_back({"merge only, no cells", p, {"de15fd4957c9cef1"}});
    }
    return cases;
}

// How the sample's colours become the plane to segment, on every road.
constexpr bool kBrightfield = true;
constexpr ColorImageType kImageType = ColorImageType::BrightfieldHAndDAB;
constexpr ImageColorSpaceType kColorSpace = ImageColorSpaceType::RGB;
constexpr StainChoiceType kStain = StainChoiceType::ImageHematoxylin;

// The two roads a detection of an 8-bit image takes: run (the whole image converted into one
// float plane, copied out tile by tile) and the Python runner's (each tile converts its own
// rectangle; the downsample factor reaches the tiles narrowed to float).
enum class Road { WholePlane, Python };

void detect(RunnerAccess& r, Road road, const ImageMat<std::uint8_t>& image,
            const WatershedRunningParams& params, std::size_t parallel) {
    if (road == Road::WholePlane) {
        ASSERT_TRUE(r.run(image, kBrightfield, kImageType, kColorSpace, kStain, false, 0, params,
                          1.0, 25, parallel));
        return;
    }
    const ConvertingRoad converting(
        image, {false, kBrightfield, kColorSpace, kImageType, kStain, 0}, nullptr);
    std::vector<telv::segmentation::tile_util::TileRect> rects;
    std::vector<telv::segmentation::tile_util::TileIndex> indexes;
    std::int32_t tiles_x = 0;
    std::int32_t tiles_y = 0;
    ASSERT_EQ(r.drive_run(converting, {params, 1.0, 25, parallel, false, -1},
                          {rects, indexes, tiles_x, tiles_y}),
              telv::core::base::Status::ErrorCode::Ok);
}

const char* road_name(Road road) { return road == Road::WholePlane ? "whole plane" : "python"; }

TEST(DetectionRegressionTest, SampleImageInOnePiece) {
    auto sample = telv::testing::read_png_rgb(KELVORA_SAMPLE_IMAGE);
    ASSERT_EQ(sample.height, 512);
    const ImageMat<std::uint8_t> image(sample.height, sample.width, 3, sample.pixels.data(),
                                       LayoutRight, false);
    for (const auto& c : sample_cases()) {
        for (const Road road : {Road::WholePlane, Road::Python}) {
            SCOPED_TRACE(std::string(c.name) + ", " + road_name(road));
            RunnerAccess r;
            detect(r, road, image, c.params, 1);
            EXPECT_EQ(chunk_digests(r), c.expected);
        }
    }
}

TEST(DetectionRegressionTest, SampleTiledInThreeByThree) {
    // 4097 x 4200: 3 x 3 tiles of 1400 x 1366, so corners shared by four tiles too.
    const auto sample = telv::testing::read_png_rgb(KELVORA_SAMPLE_IMAGE);
    ASSERT_EQ(sample.width, 512);
    constexpr int kHeight = 4097;
    constexpr int kWidth = 4200;
    std::vector<std::uint8_t> pixels(std::size_t{kHeight} * kWidth * 3);
    for (int y = 0; y < kHeight; ++y) {
        const std::uint8_t* row = sample.pixels.data() + std::size_t(y % sample.height) * 512 * 3;
        for (int x = 0; x < kWidth; ++x)
            std::memcpy(&pixels[(std::size_t(y) * kWidth + x) * 3], row + (x % 512) * 3, 3);
    }
    const ImageMat<std::uint8_t> image(kHeight, kWidth, 3, pixels.data(), LayoutRight, false);
    const std::vector<std::string> expected = {
        "5807073e2bbd7c9a", "6c0c66f7e2bb1987", "584271ac103cee19",
        "f86fcab5ecd76483", "6ea9b0edaf1bef49", "25e4219cf9e99f5e",
        "4cb01953e27888cf", "d9df0aae1de0caed", "463a885fae345993"};
    for (const Road road : {Road::WholePlane, Road::Python}) {
        SCOPED_TRACE(road_name(road));
        RunnerAccess r;
        detect(r, road, image, every_step_params(0.5), 4);
        EXPECT_EQ(chunk_digests(r), expected);
    }
}

// A field of nuclei-like spots on a jittered grid: sizes, brightness and spacing vary (some
// pairs touch), over a slowly varying background with a few bright blotches above the
// background limit, and a little fixed noise. Profiles are rational, so the field does not
// depend on libm.
std::uint32_t mix(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

float unit(std::uint32_t v) { return static_cast<float>(mix(v) >> 8) * (1.0f / 16777216.0f); }

ImageMat<float> synthetic_field(int height, int width) {
    ImageMat<float> image(height, width, 1, LayoutRight);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(width);
            const float fy = static_cast<float>(y) / static_cast<float>(height);
            const float noise = 0.02f * unit(static_cast<std::uint32_t>(y) * 7919U + x);
            image.at(y, x) = 0.05f + 0.1f * fx * fy + noise;
        }
    }
    constexpr int kStep = 28;
    for (int gy = 0; gy * kStep < height; ++gy) {
        for (int gx = 0; gx * kStep < width; ++gx) {
            const std::uint32_t seed = static_cast<std::uint32_t>(gy) * 65537U + gx;
            if (unit(seed) < 0.2f) continue;  // a gap
            const float cx = (gx + 0.2f + 0.6f * unit(seed + 1)) * kStep;
            const float cy = (gy + 0.2f + 0.6f * unit(seed + 2)) * kStep;
            const float s = 2.5f + 3.0f * unit(seed + 3);
            // One spot in a hundred is a wide bright blotch of background.
            const bool blotch = unit(seed + 5) < 0.01f;
            const float peak = blotch ? 3.0f : 0.15f + 1.0f * unit(seed + 4);
            const float s2 = blotch ? 900.0f : s * s;
            const int reach = blotch ? 90 : static_cast<int>(4 * s) + 1;
            for (int y = std::max(0, static_cast<int>(cy) - reach);
                 y < std::min(height, static_cast<int>(cy) + reach); ++y) {
                for (int x = std::max(0, static_cast<int>(cx) - reach);
                     x < std::min(width, static_cast<int>(cx) + reach); ++x) {
                    const float dx = static_cast<float>(x) + 0.5f - cx;
                    const float dy = static_cast<float>(y) + 0.5f - cy;
                    const float q = 1.0f + (dx * dx + dy * dy) / s2;
                    image.at(y, x) += peak / (q * q);
                }
            }
        }
    }
    return image;
}

TEST(DetectionRegressionTest, SyntheticFieldInTiles) {
    // 4096 x 4097: 3 x 2 tiles, the smallest tiled run.
    const ImageMat<float> image = synthetic_field(4096, 4097);
    WatershedRunningParams p = every_step_params(1.0);
    p.background_radius = 12.0;
    p.max_background = 1.5;
    p.median_radius = 1.5;
    p.guassian_sigma = 2.0;
    p.polygon_max_area = 1500.0;
    RunnerAccess r;
    ASSERT_TRUE(r.run_impl(image, p, 1.0, 25, 3));
    const std::vector<std::string> expected = {"6531ab0bdfafa9aa", "0edadf92b94d6318",
                                               "10febb1d0078c30a", "2756c60b13166121",
                                               "e3f9fdc5155e5751", "a11c3f2186f13a89"};
    EXPECT_EQ(chunk_digests(r), expected);
}

}  // namespace
