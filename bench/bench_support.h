#pragma once

// What the tile benchmarks share: the names they use, the pipeline's tile side, deterministic
// pixel values, the items-processed figure and a main that holds the peer to one thread.
// Benchmarks say `using namespace telv::bench;`.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/mat.h"
#include "core/status.h"

#ifdef KELVORA_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace telv::bench {

using core::base::Status;
using core::mat::ImageMat;
using core::mat::LayoutRight;

// The side of the pipeline's square tile.
constexpr int kTileSide = 2048;

// Deterministic values in [0, 255), like an optical-density plane scaled to 8 bits; the same
// sequence on every call, so that kelvora and its peer see the same pixels.
inline void fill_plane_values(float* data, std::int64_t count) {
    std::uint32_t state = 12345u;
    for (std::int64_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        data[i] = static_cast<float>(state >> 8) * (255.0f / 16777216.0f);
    }
}

// Items per second counts the pixels of a height x width plane once per iteration.
inline void set_pixels_processed(benchmark::State& state, int height, int width) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(height) * width);
}

// The main of the single-threaded benchmarks. kelvora works a tile on one thread, so OpenCV is
// held to one thread as well; `prepare` then builds what must exist before any timing and
// registers run-time benchmarks.
inline int run_single_threaded(int argc, char** argv, void (*prepare)() = nullptr) {
#ifdef KELVORA_HAVE_OPENCV
    cv::setNumThreads(1);
#endif
    if (prepare != nullptr) prepare();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace telv::bench
