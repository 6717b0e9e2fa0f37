// neighbor_filter_with_3x3_window on one tile, single-threaded, side by side with OpenCV doing
// the same work when it is available:
//   BM_Max3x3   MAX, uint8 0/255 mask, pad_edges false   cv::dilate, 3 x 3 rectangle
//   BM_Min3x3   MIN, uint8 0/255 mask, pad_edges false   cv::erode, 3 x 3 rectangle
//   BM_BlurMore BLUR_MORE, float plane                   cv::blur 3 x 3, edge replicated
// The pipeline dilates and erodes its nucleus mask this way on every tile. OpenCV's default
// morphology border ignores outside pixels, as MAX and MIN do; its blur sums in another order
// and so is not bit-identical, but does the same work.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_support.h"
#include "image_proc/neighbor_filter.h"

#ifdef KELVORA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace telv::bench;
using telv::image_proc::neighbor_filter_with_3x3_window;
using Kind = telv::image_proc::NeighborFilterType;

// A nucleus-like mask: discs of radius 9 on a 24-pixel grid, some of them touching.
void fill_mask(std::uint8_t* data) {
    for (int y = 0; y < kTileSide; ++y) {
        for (int x = 0; x < kTileSide; ++x) {
            const int dy = y % 24 - 12;
            const int dx = (x + (y / 24) * 5) % 24 - 12;
            data[static_cast<std::ptrdiff_t>(y) * kTileSide + x] =
                dx * dx + dy * dy <= 81 ? 255 : 0;
        }
    }
}

template <typename T>
void fill(T* data) {
    if constexpr (std::is_same_v<T, float>)
        fill_plane_values(data, std::int64_t{kTileSide} * kTileSide);
    else fill_mask(data);
}

template <typename T>
void run_kelvora(benchmark::State& state, Kind kind) {
    ImageMat<T> input(kTileSide, kTileSide, 1, LayoutRight);
    fill(input.data);
    ImageMat<T> output(kTileSide, kTileSide, 1, LayoutRight);
    for (auto _ : state) {
        const Status::ErrorCode code =
            neighbor_filter_with_3x3_window(input, output, kind, false, 0);
        if (code != Status::ErrorCode::Ok) {
            state.SkipWithError("neighbor_filter_with_3x3_window failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    set_pixels_processed(state, kTileSide, kTileSide);
}

#ifdef KELVORA_HAVE_OPENCV
enum class CvOp { Dilate, Erode, Blur };

template <typename T>
void run_opencv(benchmark::State& state, CvOp op) {
    cv::Mat input(kTileSide, kTileSide, std::is_same_v<T, float> ? CV_32F : CV_8U);
    fill(input.ptr<T>());
    cv::Mat output;
    const cv::Mat rect = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    for (auto _ : state) {
        switch (op) {
            case CvOp::Dilate: cv::dilate(input, output, rect); break;
            case CvOp::Erode: cv::erode(input, output, rect); break;
            default:
                cv::blur(input, output, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
                break;
        }
        benchmark::ClobberMemory();
    }
    set_pixels_processed(state, kTileSide, kTileSide);
}
#endif

void add(const std::string& name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMicrosecond);
}

void register_benchmarks() {
    const std::string size = "/" + std::to_string(kTileSide) + "x" + std::to_string(kTileSide);
    add("BM_Max3x3/kelvora/uint8" + size,
        [](benchmark::State& s) { run_kelvora<std::uint8_t>(s, Kind::MAX); });
#ifdef KELVORA_HAVE_OPENCV
    add("BM_Max3x3/opencv/dilate" + size,
        [](benchmark::State& s) { run_opencv<std::uint8_t>(s, CvOp::Dilate); });
#endif
    add("BM_Min3x3/kelvora/uint8" + size,
        [](benchmark::State& s) { run_kelvora<std::uint8_t>(s, Kind::MIN); });
#ifdef KELVORA_HAVE_OPENCV
    add("BM_Min3x3/opencv/erode" + size,
        [](benchmark::State& s) { run_opencv<std::uint8_t>(s, CvOp::Erode); });
#endif
    add("BM_BlurMore/kelvora/float" + size,
        [](benchmark::State& s) { run_kelvora<float>(s, Kind::BLUR_MORE); });
#ifdef KELVORA_HAVE_OPENCV
    add("BM_BlurMore/opencv/blur" + size,
        [](benchmark::State& s) { run_opencv<float>(s, CvOp::Blur); });
#endif
}

}  // namespace

int main(int argc, char** argv) { return run_single_threaded(argc, argv, register_benchmarks); }
