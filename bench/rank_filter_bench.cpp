// rank_filter on whole tiles, single-threaded, side by side with OpenCV doing the same work
// where it has an equivalent:
//   BM_RankMax       MAX radius 10, float        cv::dilate, 21 x 21 elliptical element
//   BM_RankMean      MEAN radius 10, float       cv::filter2D, the same disc normalised
//   BM_RankMedian    MEDIAN radius 2, float      cv::medianBlur ksize 5 (a 5 x 5 square)
//   BM_RankMedianU8  MEDIAN radius 2, uint8      cv::medianBlur ksize 5
//   BM_RankMedianRadius     MEDIAN, float, by radius (no peer: OpenCV's float median stops at 5)
//   BM_RankMedianU8Radius   MEDIAN, uint8, by radius  cv::medianBlur ksize 2r + 1 (a square)
//   BM_RankMedianU16Radius  MEDIAN, uint16, by radius (no peer: OpenCV's 16-bit median stops
//                           at 5)
// Arguments: width, height (and the radius for the *Radius ones). Borders replicate the edge
// pixel on both sides.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "bench_support.h"
#include "image_proc/rank_filter.h"

#ifdef KELVORA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace telv::bench;
using telv::image_proc::rank_filter;
using telv::image_proc::RankFilterType;

// The fixed seed 7 gives the same input for every run; uniform_real_distribution excludes 255, so
// integer types get values 0 to 254 after truncation.
template <typename T>
void fill_random(ImageMat<T>& img, int height, int width) {
    img.resize(height, width, 1, true);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(0.0f, 255.0f);
    for (std::ptrdiff_t i = 0; i < img.element_count(); ++i)
        img.data[i] = static_cast<T>(uniform(rng));
}

template <typename T>
void run_kelvora(benchmark::State& state, RankFilterType kind, double radius) {
    // Benchmark argument 0 is the width and argument 1 is the height.
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    ImageMat<T> in;
    // The input is built outside the timed loop.
    fill_random(in, height, width);
    ImageMat<T> out(height, width, 1, LayoutRight);
    for (auto _ : state) {
        // On failure the error is recorded and the loop is left at once.
        if (rank_filter(in, out, kind, radius) != Status::ErrorCode::Ok) {
            state.SkipWithError("rank_filter failed");
            break;
        }
        // Passing the output pointer keeps the filter's writes from being optimised away.
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    set_pixels_processed(state, height, width);
}

void BM_RankMax_kelvora(benchmark::State& state) {
    run_kelvora<float>(state, RankFilterType::MAX, 10.0);
}
void BM_RankMean_kelvora(benchmark::State& state) {
    run_kelvora<float>(state, RankFilterType::MEAN, 10.0);
}
void BM_RankMedian_kelvora(benchmark::State& state) {
    run_kelvora<float>(state, RankFilterType::MEDIAN, 2.0);
}
void BM_RankMedianU8_kelvora(benchmark::State& state) {
    run_kelvora<std::uint8_t>(state, RankFilterType::MEDIAN, 2.0);
}

// The median's cost by radius: the compiled networks up to 4, the sliding histogram beyond.
template <typename T>
void median_by_radius(benchmark::State& state) {
    // Argument 2 is the radius, passed on as a double.
    run_kelvora<T>(state, RankFilterType::MEDIAN, static_cast<double>(state.range(2)));
}
void BM_RankMedianRadius_kelvora(benchmark::State& state) { median_by_radius<float>(state); }
void BM_RankMedianU8Radius_kelvora(benchmark::State& state) {
    median_by_radius<std::uint8_t>(state);
}
void BM_RankMedianU16Radius_kelvora(benchmark::State& state) {
    median_by_radius<std::uint16_t>(state);
}

#ifdef KELVORA_HAVE_OPENCV

// cv::randu draws uniformly in [0, 255) with OpenCV's own generator, so the pixels differ from the
// kelvora input while following the same distribution.
cv::Mat random_plane(benchmark::State& state, int type) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    cv::Mat plane(height, width, type);
    cv::randu(plane, 0, 255);
    return plane;
}

template <typename F>
void run_opencv(benchmark::State& state, const cv::Mat& in, F&& filter) {
    // The output is allocated once with the input's size and type, so the filters can write into
    // it without reallocating.
    cv::Mat out(in.size(), in.type());
    for (auto _ : state) {
        filter(in, out);
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    set_pixels_processed(state, in.rows, in.cols);
}

// The disc of radius 10 as rank_filter builds it: d*d + dy*dy <= int(10^2) + 1.
cv::Mat normalised_disc() {
    const int k = 10;
    // 101 is int(10^2) + 1, so the disc reaches slightly past the exact radius.
    const int r2 = 101;
    cv::Mat disc = cv::Mat::zeros(2 * k + 1, 2 * k + 1, CV_32F);
    int n = 0;
    for (int dy = -k; dy <= k; ++dy)
        for (int d = -k; d <= k; ++d)
            if (d * d + dy * dy <= r2) {
                disc.at<float>(dy + k, d + k) = 1.0f;
                ++n;
            }
    // Dividing by the number of set cells makes the weights sum to 1, so filter2D yields the disc
    // mean.
    return disc / n;
}

void BM_RankMax_opencv(benchmark::State& state) {
    const cv::Mat in = random_plane(state, CV_32F);
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, {21, 21});
    run_opencv(state, in, [&](const cv::Mat& src, cv::Mat& dst) {
        // The anchor (-1, -1) centres the element; the 1 is a single dilation pass.
        cv::dilate(src, dst, element, {-1, -1}, 1, cv::BORDER_REPLICATE);
    });
}

void BM_RankMean_opencv(benchmark::State& state) {
    const cv::Mat in = random_plane(state, CV_32F);
    const cv::Mat disc = normalised_disc();
    run_opencv(state, in, [&](const cv::Mat& src, cv::Mat& dst) {
        // filter2D correlates rather than convolves, which makes no difference for this symmetric
        // disc; delta 0 adds nothing.
        cv::filter2D(src, dst, CV_32F, disc, {-1, -1}, 0.0, cv::BORDER_REPLICATE);
    });
}

void BM_RankMedian_opencv(benchmark::State& state) {
    const cv::Mat in = random_plane(state, CV_32F);
    run_opencv(state, in, [](const cv::Mat& src, cv::Mat& dst) { cv::medianBlur(src, dst, 5); });
}

void BM_RankMedianU8_opencv(benchmark::State& state) {
    const cv::Mat in = random_plane(state, CV_8U);
    run_opencv(state, in, [](const cv::Mat& src, cv::Mat& dst) { cv::medianBlur(src, dst, 5); });
}

void BM_RankMedianU8Radius_opencv(benchmark::State& state) {
    const cv::Mat in = random_plane(state, CV_8U);
    // A radius of 2 gives ksize 5, 5 gives 11, and 10 gives 21.
    const int ksize = 2 * static_cast<int>(state.range(2)) + 1;
    run_opencv(state, in,
               [&](const cv::Mat& src, cv::Mat& dst) { cv::medianBlur(src, dst, ksize); });
}

#endif  // KELVORA_HAVE_OPENCV

void sizes(benchmark::internal::Benchmark* b) {
    // The odd 2047 x 1531 size exercises widths and heights that are not powers of two.
    b->Args({kTileSide, kTileSide})->Args({2047, 1531})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RankMax_kelvora)->Name("BM_RankMax/kelvora")->Apply(sizes);
#ifdef KELVORA_HAVE_OPENCV
BENCHMARK(BM_RankMax_opencv)->Name("BM_RankMax/opencv")->Apply(sizes);
#endif
BENCHMARK(BM_RankMean_kelvora)->Name("BM_RankMean/kelvora")->Apply(sizes);
#ifdef KELVORA_HAVE_OPENCV
BENCHMARK(BM_RankMean_opencv)->Name("BM_RankMean/opencv")->Apply(sizes);
#endif
BENCHMARK(BM_RankMedian_kelvora)->Name("BM_RankMedian/kelvora")->Apply(sizes);
#ifdef KELVORA_HAVE_OPENCV
BENCHMARK(BM_RankMedian_opencv)->Name("BM_RankMedian/opencv")->Apply(sizes);
#endif
BENCHMARK(BM_RankMedianU8_kelvora)->Name("BM_RankMedianU8/kelvora")->Apply(sizes);
#ifdef KELVORA_HAVE_OPENCV
BENCHMARK(BM_RankMedianU8_opencv)->Name("BM_RankMedianU8/opencv")->Apply(sizes);
#endif

// Every radius runs on a full 2048 x 2048 tile.
void tile_radii(benchmark::internal::Benchmark* b, std::initializer_list<int> radii) {
    for (int r : radii) b->Args({kTileSide, kTileSide, r});
    b->Unit(benchmark::kMillisecond);
}
// Radii 2 and 4 fall on the network side of the split described above median_by_radius, and 5, 8
// and 10 on the histogram side.
void float_radii(benchmark::internal::Benchmark* b) { tile_radii(b, {2, 4, 5, 8, 10}); }
void integer_radii(benchmark::internal::Benchmark* b) { tile_radii(b, {2, 5, 10}); }

BENCHMARK(BM_RankMedianRadius_kelvora)->Name("BM_RankMedianRadius/kelvora")->Apply(float_radii);
BENCHMARK(BM_RankMedianU8Radius_kelvora)
    ->Name("BM_RankMedianU8Radius/kelvora")
    ->Apply(integer_radii);
#ifdef KELVORA_HAVE_OPENCV
BENCHMARK(BM_RankMedianU8Radius_opencv)->Name("BM_RankMedianU8Radius/opencv")->Apply(integer_radii);
#endif
BENCHMARK(BM_RankMedianU16Radius_kelvora)
    ->Name("BM_RankMedianU16Radius/kelvora")
    ->Apply(integer_radii);

}  // namespace

// Nothing to prepare here, because every benchmark is registered statically and builds its own
// input.
int main(int argc, char** argv) { return run_single_threaded(argc, argv); }
