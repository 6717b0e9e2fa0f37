// The merge step of the tile pipeline on a 2048 x 2048 nucleus mask, single-threaded:
//   BM_DistanceMap/kelvora   distance_transform, background 0, into a float plane
//   BM_DistanceMap/opencv    cv::distanceTransform, DIST_L2, DIST_MASK_PRECISE (exact)
//   BM_CellMap/R             the cell step's map: the distance from the nuclei (background 255),
//                            whole (R = 0) or by distance_transform_below up to R pixels (the
//                            expansion radius at 20x and 40x)
//   BM_FindMaxima/kelvora    find_maxima_into on that map (EDM, Segmented, tolerance 0.5) with
//                            the point and type buffers carved from one shared buffer
//
// The mask is the sample brightfield image tiled 4 x 4, its hematoxylin optical density
// clipped at 0, blurred (sigma 2) and thresholded by Otsu's method, which needs OpenCV to read and
// prepare; without OpenCV a mask of random discs stands in and only kelvora is measured.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_support.h"
#include "image_proc/distance_map.h"
#include "image_proc/find_maximum.h"
#include "parallel_watershed_cell_detection_planes_detail.h"

#ifdef KELVORA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace telv::bench;

#ifdef KELVORA_HAVE_OPENCV
// Hematoxylin optical density by colour deconvolution with the usual H-DAB stain vectors.
cv::Mat hematoxylin_density(const cv::Mat& bgr) {
    const cv::Matx33d stains(0.650, 0.704, 0.286,   // hematoxylin (r, g, b)
                             0.268, 0.570, 0.776,   // DAB
                             0.711, 0.424, 0.562);  // residual
    cv::Matx33d unit;
    for (int i = 0; i < 3; ++i) {
        const cv::Vec3d row(stains(i, 0), stains(i, 1), stains(i, 2));
        const cv::Vec3d n = row / cv::norm(row);
        for (int j = 0; j < 3; ++j) unit(i, j) = n[j];
    }
    const cv::Matx33d inverse = unit.inv();
    cv::Mat density(bgr.rows, bgr.cols, CV_32F);
    for (int y = 0; y < bgr.rows; ++y) {
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            double od[3];
            for (int c = 0; c < 3; ++c) {
                od[c] = -std::log10(std::max(1.0, double(p[2 - c])) / 255.0);  // r, g, b
            }
            density.at<float>(y, x) =
                float(od[0] * inverse(0, 0) + od[1] * inverse(1, 0) + od[2] * inverse(2, 0));
        }
    }
    return density;
}

bool sample_mask(ImageMat<std::uint8_t>& mask) {
    const cv::Mat sample = cv::imread(KELVORA_SAMPLE_IMAGE, cv::IMREAD_COLOR);
    if (sample.empty()) return false;
    cv::Mat tiled;
    cv::repeat(sample, 4, 4, tiled);
    // Negative densities (mostly under DAB) carry no hematoxylin.
    cv::Mat density =
        cv::max(hematoxylin_density(tiled(cv::Rect(0, 0, kTileSide, kTileSide))), 0.0);
    cv::GaussianBlur(density, density, cv::Size(0, 0), 2.0);
    cv::Mat scaled;
    cv::normalize(density, scaled, 0, 255, cv::NORM_MINMAX, CV_8U);
    cv::Mat binary;
    cv::threshold(scaled, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    mask.resize(kTileSide, kTileSide, 1, true);
    for (int y = 0; y < kTileSide; ++y) {
        for (int x = 0; x < kTileSide; ++x) mask.at(y, x) = binary.at<std::uint8_t>(y, x);
    }
    return true;
}
#endif

// Random discs of radius 4 to 14: touching and overlapping nuclei.
void disc_mask(ImageMat<std::uint8_t>& mask) {
    mask.resize(kTileSide, kTileSide, 1, true);
    std::fill(mask.data, mask.data + mask.element_count(), std::uint8_t{0});
    std::mt19937 rng(3);
    for (int k = 0; k < 9000; ++k) {
        const int cx = int(rng() % kTileSide);
        const int cy = int(rng() % kTileSide);
        const int r = 4 + int(rng() % 11);
        for (int y = std::max(0, cy - r); y <= std::min(kTileSide - 1, cy + r); ++y) {
            for (int x = std::max(0, cx - r); x <= std::min(kTileSide - 1, cx + r); ++x) {
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) mask.at(y, x) = 255;
            }
        }
    }
}

const ImageMat<std::uint8_t>& nucleus_mask() {
    static const ImageMat<std::uint8_t> mask = [] {
        ImageMat<std::uint8_t> m;
#ifdef KELVORA_HAVE_OPENCV
        if (sample_mask(m)) return m;
#endif
        disc_mask(m);
        return m;
    }();
    return mask;
}

void report(benchmark::State& state) {
    set_pixels_processed(state, kTileSide, kTileSide);
    const ImageMat<std::uint8_t>& mask = nucleus_mask();
    std::int64_t inside = 0;
    for (std::ptrdiff_t i = 0; i < mask.element_count(); ++i) inside += mask.data[i] != 0;
    state.counters["foreground"] = double(inside) / double(mask.element_count());
}

void BM_DistanceMap_kelvora(benchmark::State& state) {
    const ImageMat<std::uint8_t>& mask = nucleus_mask();
    ImageMat<float> map(kTileSide, kTileSide, 1, LayoutRight);
    for (auto _ : state) {
        if (telv::image_proc::distance_transform(mask, map, false, 0) != Status::ErrorCode::Ok) {
            state.SkipWithError("distance_transform failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_DistanceMap_kelvora)->Unit(benchmark::kMillisecond);

#ifdef KELVORA_HAVE_OPENCV
void BM_DistanceMap_opencv(benchmark::State& state) {
    const ImageMat<std::uint8_t>& mask = nucleus_mask();
    const cv::Mat input(kTileSide, kTileSide, CV_8U, mask.data);
    cv::Mat map;
    for (auto _ : state) {
        cv::distanceTransform(input, map, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_DistanceMap_opencv)->Unit(benchmark::kMillisecond);
#endif

void BM_CellMap(benchmark::State& state) {
    const ImageMat<std::uint8_t>& mask = nucleus_mask();
    ImageMat<float> map(kTileSide, kTileSide, 1, LayoutRight);
    const auto limit = static_cast<float>(state.range(0));
    for (auto _ : state) {
        const Status::ErrorCode code =
            limit > 0 ? telv::image_proc::distance_transform_below(mask, map, 255, limit)
                      : telv::image_proc::distance_transform(mask, map, false, 255);
        if (code != Status::ErrorCode::Ok) {
            state.SkipWithError("distance map failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_CellMap)->Arg(0)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

// As the tile pipeline calls it: the map, the output and the point and type buffers are the
// pipeline's own views of one worker's scratch buffer.
void BM_FindMaxima_kelvora(benchmark::State& state) {
    using telv::segmentation::parallel_watershed_cell_detection::ParallelWatershedCellRunnerBase;
    using telv::segmentation::parallel_watershed_cell_detection::TilePlanes;
    const ImageMat<std::uint8_t>& mask = nucleus_mask();
    const std::size_t n = std::size_t(kTileSide) * kTileSide;
    std::vector<char> shared(ParallelWatershedCellRunnerBase::kRuntimeBytesPerPixel * n);
    TilePlanes planes(shared, kTileSide, kTileSide);
    ImageMat<float> map = planes.second();
    ImageMat<std::uint8_t> out = planes.scratch();
    auto* points = planes.maxima_points();
    auto* types = planes.maxima_types();
    const ImageMat<std::uint8_t> no_mask;
    if (telv::image_proc::distance_transform(mask, map, false, 0) != Status::ErrorCode::Ok) {
        state.SkipWithError("distance_transform failed");
        return;
    }
    for (auto _ : state) {
        const Status::ErrorCode code = telv::image_proc::find_maxima_into(
            map, no_mask, out, false, telv::image_proc::MaximaOutputType::Segmented, false, 0.5f,
            telv::image_proc::kNoMaximaThreshold, true, points, types);
        if (code != Status::ErrorCode::Ok) {
            state.SkipWithError("find_maxima_into failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(BM_FindMaxima_kelvora)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return run_single_threaded(argc, argv); }
