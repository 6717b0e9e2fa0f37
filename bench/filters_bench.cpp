// Gaussian blur and 3 x 3 convolution on one float tile plane, single-threaded, side by side
// with OpenCV doing the same work (same sigma, same kernel, edge pixels replicated) when it is
// available. Each pair is registered as <op>/kelvora/<case> then <op>/opencv/<case>.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_support.h"
#include "image_proc/convolution.h"
#include "image_proc/guassian_blur.h"

#ifdef KELVORA_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace telv::bench;

struct PlaneSize {
    int height;
    int width;
};

// The pipeline's tile, and an odd size that exercises every tail of the vector loops.
constexpr PlaneSize kSizes[] = {{kTileSide, kTileSide}, {1531, 2047}};

// The per-tile pipeline's edge kernel.
constexpr float kLaplacian[9] = {0, -1, 0, -1, 4, -1, 0, -1, 0};

// Builds op/who/params/WxH with the width first. For example, BM_GaussianBlur, kelvora, sigma:2
// and {1531, 2047} give BM_GaussianBlur/kelvora/sigma:2/2047x1531.
std::string case_name(const char* op, const char* who, const std::string& params, PlaneSize size) {
    return std::string(op) + "/" + who + "/" + params + "/" + std::to_string(size.width) + "x" +
           std::to_string(size.height);
}

// One untimed call checks the status and skips the case on failure. The timed loop then only keeps
// the code alive with DoNotOptimize, and ClobberMemory forces the writes to output to count.
void gaussian_kelvora(benchmark::State& state, PlaneSize size, double sigma) {
    ImageMat<float> input(size.height, size.width, 1, LayoutRight);
    fill_plane_values(input.data, input.element_count());
    ImageMat<float> output(size.height, size.width, 1, LayoutRight);
    if (telv::image_proc::guassian_blur_2d(input, output, sigma) != Status::ErrorCode::Ok) {
        state.SkipWithError("guassian_blur_2d failed");
        return;
    }
    for (auto _ : state) {
        const Status::ErrorCode code = telv::image_proc::guassian_blur_2d(input, output, sigma);
        benchmark::DoNotOptimize(code);
        benchmark::ClobberMemory();
    }
    set_pixels_processed(state, size.height, size.width);
}

// Follows the same pattern as gaussian_kelvora, applying the 3 x 3 Laplacian through
// convolution_2d: the first call is checked untimed, and the loop keeps the code without checking
// it.
void laplacian_kelvora(benchmark::State& state, PlaneSize size) {
    ImageMat<float> input(size.height, size.width, 1, LayoutRight);
    fill_plane_values(input.data, input.element_count());
    ImageMat<float> output(size.height, size.width, 1, LayoutRight);
    if (telv::image_proc::convolution_2d(input, output, kLaplacian, 3, 3) !=
        Status::ErrorCode::Ok) {
        state.SkipWithError("convolution_2d failed");
        return;
    }
    for (auto _ : state) {
        const Status::ErrorCode code =
            telv::image_proc::convolution_2d(input, output, kLaplacian, 3, 3);
        benchmark::DoNotOptimize(code);
        benchmark::ClobberMemory();
    }
    set_pixels_processed(state, size.height, size.width);
}

#ifdef KELVORA_HAVE_OPENCV
// cv::Size(0, 0) lets OpenCV derive the kernel size from sigma, and BORDER_REPLICATE matches the
// replicated edges. The output is allocated by the first call inside the timed loop.
void gaussian_opencv(benchmark::State& state, PlaneSize size, double sigma) {
    cv::Mat input(size.height, size.width, CV_32F);
    fill_plane_values(input.ptr<float>(), static_cast<std::int64_t>(input.total()));
    cv::Mat output;
    for (auto _ : state) {
        cv::GaussianBlur(input, output, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
    set_pixels_processed(state, size.height, size.width);
}

void laplacian_opencv(benchmark::State& state, PlaneSize size) {
    cv::Mat input(size.height, size.width, CV_32F);
    fill_plane_values(input.ptr<float>(), static_cast<std::int64_t>(input.total()));
    // The cv::Mat constructor takes a non-const pointer, while filter2D only reads the kernel.
    // filter2D correlates rather than convolves, and the symmetric Laplacian makes the two give
    // the same result.
    const cv::Mat kernel(3, 3, CV_32F, const_cast<float*>(kLaplacian));
    cv::Mat output;
    for (auto _ : state) {
        cv::filter2D(input, output, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
    set_pixels_processed(state, size.height, size.width);
}
#endif

// Runs as the prepare step before benchmark::Initialize. For each size it registers the kelvora
// case, then the OpenCV case for each sigma and for the Laplacian. The lambdas capture size and
// sigma by value because they run long after this loop ends.
void register_benchmarks() {
    for (const PlaneSize size : kSizes) {
        // sigma 2 blurs the lines directly; sigma 20 takes the reducing path.
        for (const double sigma : {2.0, 20.0}) {
            // The cast truncates sigma for the name only, so 2.0 gives sigma:2 and 20.0 gives
            // sigma:20.
            const std::string params = "sigma:" + std::to_string(static_cast<int>(sigma));
            benchmark::RegisterBenchmark(
                case_name("BM_GaussianBlur", "kelvora", params, size).c_str(),
                [size, sigma](benchmark::State& st) { gaussian_kelvora(st, size, sigma); })
                ->Unit(benchmark::kMillisecond);
#ifdef KELVORA_HAVE_OPENCV
            benchmark::RegisterBenchmark(
                case_name("BM_GaussianBlur", "opencv", params, size).c_str(),
                [size, sigma](benchmark::State& st) { gaussian_opencv(st, size, sigma); })
                ->Unit(benchmark::kMillisecond);
#endif
        }
        benchmark::RegisterBenchmark(
            case_name("BM_Laplacian3x3", "kelvora", "convolution_2d", size).c_str(),
            [size](benchmark::State& st) { laplacian_kelvora(st, size); })
            ->Unit(benchmark::kMillisecond);
#ifdef KELVORA_HAVE_OPENCV
        benchmark::RegisterBenchmark(
            case_name("BM_Laplacian3x3", "opencv", "filter2D", size).c_str(),
            [size](benchmark::State& st) { laplacian_opencv(st, size); })
            ->Unit(benchmark::kMillisecond);
#endif
    }
}

}  // namespace

// run_single_threaded holds OpenCV to one thread and registers these cases before parsing the
// arguments, so filters on the command line can match them.
int main(int argc, char** argv) { return run_single_threaded(argc, argv, register_benchmarks); }
