// Region labelling and region outlines on one 2048 x 2048 tile of about 5,000 nucleus-sized
// regions, single-threaded, side by side with OpenCV's connectedComponents and findContours on
// the same mask when it is available.
//
// The tile comes from the sample image: its hematoxylin plane (colour deconvolution of the
// H-DAB stains), tiled 4 x 4, blurred with sigma 1 and thresholded where the region count is
// nearest 5,000. Without OpenCV to read the image, a field of jittered discs stands in.
//
// Pairs are registered as <op>/kelvora/<case> and <op>/opencv/<case>.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <random>
#include <vector>

#include "bench_support.h"
#include "image_proc/roi_labeling.h"
#include "image_proc/wand.h"

#ifdef KELVORA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace telv::bench;
using telv::image_proc::OutlinePolygons;
using telv::image_proc::PolyMasks;
using telv::image_proc::WandFourConnected;
namespace poly_mask = telv::image_proc::poly_mask;

// Target count for the threshold search in load_tile; the synthetic tile does not use it.
constexpr int kWantedRegions = 5000;

// The tile: a float plane whose positive pixels are the regions, and the same as a 0/255 mask.
struct Tile {
    // Pixels above zero are foreground, because load_tile subtracts the chosen threshold before
    // storing a value, and synthesize_tile writes 1 inside discs and -1 elsewhere.
    ImageMat<float> plane{kTileSide, kTileSide, 1, LayoutRight};
    ImageMat<std::uint8_t> mask{kTileSide, kTileSide, 1, LayoutRight};
    // Filled once by tile() from count_regions on the final plane, and reported as the "regions"
    // counter of every benchmark.
    int regions = 0;

    // Must run only after the plane is final; a pixel equal to zero counts as background, the same
    // strict rule that threshold_label_opencv applies with CMP_GT.
    void set_mask() {
        for (std::ptrdiff_t i = 0; i < plane.element_count(); ++i)
            mask.data[i] = plane.data[i] > 0.0f ? 255 : 0;
    }
};

// Labels the plane and takes the largest label as the count; a failed labelling gives 0 rather
// than an error.
int count_regions(const ImageMat<float>& plane) {
    ImageMat<std::int32_t> labels;
    if (telv::image_proc::compute_image_label(plane, labels, false, 0.0f) != Status::ErrorCode::Ok)
        return 0;
    return *std::max_element(labels.data, labels.data + labels.element_count());
}

#ifdef KELVORA_HAVE_OPENCV
// Hematoxylin optical density of an RGB image by colour deconvolution of the H-DAB stains.
cv::Mat hematoxylin(const cv::Mat& rgb) {
    // Unit-less hematoxylin and DAB absorbance vectors; the zero third row is only a placeholder
    // that the cross product below replaces.
    const double stains[3][3] = {{0.650, 0.704, 0.286}, {0.268, 0.570, 0.776}, {0, 0, 0}};
    cv::Mat m(3, 3, CV_64F);
    // Only the two real stains are normalised here; normalising the zero third row would divide by
    // zero.
    for (int r = 0; r < 2; ++r) {
        const double n = std::sqrt(stains[r][0] * stains[r][0] + stains[r][1] * stains[r][1] +
                                   stains[r][2] * stains[r][2]);
        for (int c = 0; c < 3; ++c) m.at<double>(r, c) = stains[r][c] / n;
    }
    // The cross product is orthogonal to both stains, so the matrix is invertible whenever the two
    // stain vectors are not parallel.
    const cv::Mat third = m.row(0).cross(m.row(1));
    third.copyTo(m.row(2));
    // m.row(2) is a view into m, so the normalised third stain lands in m itself.
    cv::normalize(m.row(2), m.row(2));
    // Column 0 of the inverse turns an optical-density triple into the hematoxylin amount.
    const cv::Mat inverse = m.inv();
    cv::Mat h(rgb.rows, rgb.cols, CV_32F);
    for (int y = 0; y < rgb.rows; ++y) {
        for (int x = 0; x < rgb.cols; ++x) {
            const cv::Vec3b p = rgb.at<cv::Vec3b>(y, x);
            double od[3];
            // OpenCV stores BGR, so p[2 - c] reads R, G and B for c = 0, 1 and 2; clamping to 1
            // avoids log10(0), so a byte of 255 gives density 0 and a byte of 0 gives about 2.41.
            for (int c = 0; c < 3; ++c) od[c] = -std::log10(std::max<int>(p[2 - c], 1) / 255.0);
            double v = 0;
            // Dot product of the density vector with the first column of the inverse.
            for (int c = 0; c < 3; ++c) v += od[c] * inverse.at<double>(c, 0);
            h.at<float>(y, x) = static_cast<float>(v);
        }
    }
    return h;
}

// Returns false when the image cannot be read or does not tile to exactly kTileSide; tile() then
// falls back to synthesize_tile.
bool load_tile(Tile& tile) {
    const cv::Mat bgr = cv::imread(KELVORA_SAMPLE_IMAGE, cv::IMREAD_COLOR);
    if (bgr.empty()) return false;
    cv::Mat tiled;
    // The repeat counts use integer division, so only an image whose sides divide 2048 fills the
    // tile; a 512 x 512 image repeats 4 x 4, and a 600-row one would give 1800 rows and be
    // rejected below.
    cv::repeat(hematoxylin(bgr), kTileSide / bgr.rows, kTileSide / bgr.cols, tiled);
    cv::Mat blurred;
    cv::GaussianBlur(tiled, blurred, cv::Size(0, 0), 1.0, 1.0, cv::BORDER_REPLICATE);
    if (blurred.rows != kTileSide || blurred.cols != kTileSide) return false;
    // The threshold, among the quantiles, whose region count is nearest the wanted one.
    std::vector<float> values(blurred.begin<float>(), blurred.end<float>());
    std::sort(values.begin(), values.end());
    // Always replaced on the first pass of the loop, because best_count starts negative.
    float best = values[values.size() / 2];
    int best_count = -1;
    // Tries 25 thresholds, the 50th to the 98th percentile in steps of 2, each labelling the whole
    // tile, so this search dominates the setup time; q stays below 100, so the index stays inside
    // values.
    for (int q = 50; q < 100; q += 2) {
        const float t = values[values.size() * q / 100];
        for (int y = 0; y < kTileSide; ++y)
            for (int x = 0; x < kTileSide; ++x) tile.plane.at(y, x) = blurred.at<float>(y, x) - t;
        const int n = count_regions(tile.plane);
        // A tie keeps the earlier, lower quantile, because the test is a strict less-than.
        if (best_count < 0 ||
            std::abs(n - kWantedRegions) < std::abs(best_count - kWantedRegions)) {
            best = t;
            best_count = n;
        }
    }
    // The loop leaves the last candidate in the plane, so the winning threshold is written again.
    for (int y = 0; y < kTileSide; ++y)
        for (int x = 0; x < kTileSide; ++x) tile.plane.at(y, x) = blurred.at<float>(y, x) - best;
    return true;
}
#endif

// About 5,000 discs of radius 5 to 9 on a jittered grid.
void synthesize_tile(Tile& tile) {
    // Background is -1, so only disc pixels end up positive.
    std::fill(tile.plane.data, tile.plane.data + tile.plane.element_count(), -1.0f);
    // Fixed seed, so every run benchmarks the same tile.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> jitter(-4, 4);
    std::uniform_int_distribution<int> radius(5, 9);
    // Centres run 14, 43, ..., 2044, which is 71 per axis and 71 x 71 = 5041 discs; neighbouring
    // centres stay at least 29 - 8 = 21 apart and two radii sum to at most 18, so discs never
    // touch and each is its own region.
    for (int cy = 14; cy < kTileSide; cy += 29) {
        for (int cx = 14; cx < kTileSide; cx += 29) {
            const int r = radius(rng);
            const int x0 = cx + jitter(rng);
            const int y0 = cy + jitter(rng);
            // The disc's bounding box is clipped to the tile, so the last row and column of discs
            // may be cut off at the edge.
            for (int y = std::max(0, y0 - r); y <= std::min(kTileSide - 1, y0 + r); ++y)
                for (int x = std::max(0, x0 - r); x <= std::min(kTileSide - 1, x0 + r); ++x)
                    if ((x - x0) * (x - x0) + (y - y0) * (y - y0) <= r * r)
                        tile.plane.at(y, x) = 1.0f;
        }
    }
}

// The tile is built on the first call, with thread-safe static initialisation, and is never
// deleted, so the reference stays valid until the program exits.
const Tile& tile() {
    static const Tile* t = [] {
        auto* made = new Tile;
        bool loaded = false;
#ifdef KELVORA_HAVE_OPENCV
        loaded = load_tile(*made);
#endif
        // The synthetic discs are used whenever OpenCV is absent or load_tile failed.
        if (!loaded) synthesize_tile(*made);
        made->set_mask();
        made->regions = count_regions(made->plane);
        return made;
    }();
    return *t;
}

void report(benchmark::State& state) {
    // Throughput is per tile pixel, which makes the kelvora and OpenCV rows directly comparable.
    set_pixels_processed(state, kTileSide, kTileSide);
    state.counters["regions"] = tile().regions;
}

void label_kelvora(benchmark::State& state) {
    // The label image is allocated once, before the timed loop.
    ImageMat<std::int32_t> labels(kTileSide, kTileSide, 1, LayoutRight);
    for (auto _ : state) {
        const Status::ErrorCode code =
            telv::image_proc::compute_image_label(tile().plane, labels, false, 0.0f);
        // Keeping the status code and clobbering memory stops the compiler from dropping the call
        // or its writes to labels.
        benchmark::DoNotOptimize(code);
        benchmark::ClobberMemory();
    }
    report(state);
}

// The pipeline's arenas: one byte per tile pixel for masks, 2 MiB for polygons.
struct Arenas {
    // 2048 x 2048 bytes is 4 MiB for masks, and 2 << 20 bytes is 2 MiB for polygons.
    std::vector<std::byte> mask_buffer = std::vector<std::byte>(std::size_t{kTileSide} * kTileSide);
    std::vector<std::byte> polygon_buffer = std::vector<std::byte>(std::size_t{2} << 20);
    // The pools must be declared after the buffers, because members are constructed in declaration
    // order; a pool that runs out falls back to its upstream resource, the default one here.
    std::pmr::monotonic_buffer_resource mask_pool{mask_buffer.data(), mask_buffer.size()};
    std::pmr::monotonic_buffer_resource polygon_pool{polygon_buffer.data(), polygon_buffer.size()};
    OutlinePolygons polygons;
    PolyMasks masks;
    ImageMat<std::uint8_t> visited{kTileSide, kTileSide, 1, LayoutRight};

    // The result containers are cleared before the pools are rewound, so each iteration starts
    // from empty containers and the whole arena again.
    void reset() {
        polygons.clear();
        masks.clear();
        mask_pool.release();
        polygon_pool.release();
    }
};

template <typename T>
void outlines_kelvora(benchmark::State& state, const ImageMat<T>& image, T lower, T upper,
                      int mode) {
    // One set of arenas is reused across iterations, including the visited image handed to each
    // call.
    Arenas arenas;
    for (auto _ : state) {
        arenas.reset();
        const Status::ErrorCode code = telv::image_proc::get_filled_polygon(
            image, arenas.visited, WandFourConnected, arenas.polygons, arenas.masks, lower, upper,
            mode, &arenas.polygon_pool, &arenas.mask_pool);
        benchmark::DoNotOptimize(code);
        benchmark::ClobberMemory();
    }
    // Counts from the last iteration; the larger of the two counts reports whichever output the
    // mode filled.
    state.counters["results"] =
        static_cast<double>(std::max(arenas.polygons.size(), arenas.masks.size()));
    report(state);
}

void outlines_int32_masks(benchmark::State& state) {
    // Labelling happens outside the timed loop, so this case times outlines only.
    ImageMat<std::int32_t> labels;
    if (telv::image_proc::compute_image_label(tile().plane, labels, false, 0.0f) !=
        Status::ErrorCode::Ok) {
        state.SkipWithError("compute_image_label failed");
        return;
    }
    outlines_kelvora<std::int32_t>(state, labels, 1, -1, poly_mask::MaskOnly);
}

void outlines_uint8_both(benchmark::State& state) {
    // The 0/255 mask, with the range 127 to 255, selects exactly the foreground pixels.
    outlines_kelvora<std::uint8_t>(state, tile().mask, 127, 255, poly_mask::PolygonAndMask);
}

#ifdef KELVORA_HAVE_OPENCV
cv::Mat cv_mask() {
    // Wraps the tile mask without copying; const_cast only satisfies cv::Mat's constructor, and
    // the callers pass the mask only as input.
    return cv::Mat(kTileSide, kTileSide, CV_8U, const_cast<std::uint8_t*>(tile().mask.data));
}

void label_opencv(benchmark::State& state) {
    const cv::Mat mask = cv_mask();
    cv::Mat labels;
    for (auto _ : state) {
        // 4-connectivity and CV_32S labels match the kelvora labelling case; labels keeps its
        // allocation across iterations.
        benchmark::DoNotOptimize(cv::connectedComponents(mask, labels, 4, CV_32S));
        benchmark::ClobberMemory();
    }
    report(state);
}

// The same work from the float plane: threshold, then label.
void threshold_label_opencv(benchmark::State& state) {
    const cv::Mat plane(kTileSide, kTileSide, CV_32F, const_cast<float*>(tile().plane.data));
    cv::Mat mask;
    cv::Mat labels;
    for (auto _ : state) {
        // CMP_GT writes 255 where the plane is above 0, the same rule that set_mask uses.
        cv::compare(plane, 0.0, mask, cv::CMP_GT);
        benchmark::DoNotOptimize(cv::connectedComponents(mask, labels, 4, CV_32S));
        benchmark::ClobberMemory();
    }
    report(state);
}

void contours_opencv(benchmark::State& state) {
    const cv::Mat mask = cv_mask();
    std::vector<std::vector<cv::Point>> contours;
    for (auto _ : state) {
        // RETR_EXTERNAL keeps only outer boundaries, skipping holes, and CHAIN_APPROX_SIMPLE keeps
        // only the end points of straight runs.
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        benchmark::ClobberMemory();
    }
    state.counters["results"] = static_cast<double>(contours.size());
    report(state);
}

// Outer contours, each filled into a mask of its bounding rectangle.
void contour_masks_opencv(benchmark::State& state) {
    const cv::Mat mask = cv_mask();
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Mat> masks;
    for (auto _ : state) {
        cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        // Each entry is replaced below, so resize only fixes the count.
        masks.resize(contours.size());
        for (std::size_t i = 0; i < contours.size(); ++i) {
            const cv::Rect r = cv::boundingRect(contours[i]);
            masks[i] = cv::Mat::zeros(r.height, r.width, CV_8U);
            // Shifting by -r.tl() moves the contour into the rectangle's own coordinates; FILLED
            // paints the interior as well as the outline.
            cv::drawContours(masks[i], contours, static_cast<int>(i), cv::Scalar(255), cv::FILLED,
                             cv::LINE_8, cv::noArray(), 0, -r.tl());
        }
        benchmark::ClobberMemory();
    }
    state.counters["results"] = static_cast<double>(contours.size());
    report(state);
}
#endif

void register_benchmarks() {
    // Every benchmark reports in milliseconds.
    const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond);
    };
    add("BM_ComputeImageLabel/kelvora/float_int32_4conn/2048x2048", label_kelvora);
#ifdef KELVORA_HAVE_OPENCV
    add("BM_ComputeImageLabel/opencv/connectedComponents_4conn/2048x2048", label_opencv);
    add("BM_ComputeImageLabel/opencv/compare+connectedComponents_4conn/2048x2048",
        threshold_label_opencv);
#endif
    add("BM_GetFilledPolygon/kelvora/int32_MaskOnly/2048x2048", outlines_int32_masks);
    add("BM_GetFilledPolygon/kelvora/uint8_PolygonAndMask/2048x2048", outlines_uint8_both);
#ifdef KELVORA_HAVE_OPENCV
    add("BM_GetFilledPolygon/opencv/findContours_external/2048x2048", contours_opencv);
    add("BM_GetFilledPolygon/opencv/findContours+rect_masks/2048x2048", contour_masks_opencv);
#endif
}

}  // namespace

// Registration happens in the callback, after the tile exists, so no benchmark pays for loading or
// the threshold search.
int main(int argc, char** argv) {
    return run_single_threaded(argc, argv, [] {
        tile();  // built before any timing
        register_benchmarks();
    });
}
