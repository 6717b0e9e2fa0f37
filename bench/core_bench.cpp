// Element-wise image arithmetic and thread-pool overhead.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "core/mat_ops.h"
#include "utils/thread_pool.h"

namespace {

using telv::core::mat::copy_image_mat;
using telv::core::mat::ImageMat;
using telv::core::mat::LayoutRight;
using telv::core::mat::ValueOp;

// Every element gets (i * 7 + seed) mod 251, which keeps values in [0, 250] so they fit uint8 as
// well as float; for example, i = 2 with seed 3 gives 17. The seeds 3 and 5 give src and dst
// different contents.
template <typename T>
void fill(ImageMat<T>& m, int seed) {
    for (std::ptrdiff_t i = 0; i < m.element_count(); ++i) {
        m.data[i] = static_cast<T>((i * 7 + seed) % 251);
    }
}

// Each iteration times one copy_image_mat call with op on two side x side one-channel planes.
// Bytes processed counts three planes per iteration: a 2048 float side gives 3 * 4194304 * 4 =
// 50331648 bytes.
template <typename T>
void BM_CopyImageMat(benchmark::State& state, ValueOp op) {
    const int side = static_cast<int>(state.range(0));
    ImageMat<T> src(side, side, 1, LayoutRight);
    ImageMat<T> dst(side, side, 1, LayoutRight);
    fill(src, 3);
    fill(dst, 5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(copy_image_mat(src, dst, op));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 3 * src.element_count() *
                            static_cast<std::int64_t>(sizeof(T)));
}
void BM_SubtractFloat(benchmark::State& state) { BM_CopyImageMat<float>(state, ValueOp::SUBTRACT); }
void BM_AndUint8(benchmark::State& state) { BM_CopyImageMat<std::uint8_t>(state, ValueOp::AND); }
// 2047 is an odd side, set beside the 2048 tile side.
BENCHMARK(BM_SubtractFloat)->Arg(2048)->Arg(2047);
BENCHMARK(BM_AndUint8)->Arg(2048)->Arg(2047);

// Cost of queueing and running one empty indexed task, including the final wait.
void BM_PoolTaskOverhead(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    constexpr int kTasks = 1000;
    telv::utils::parallel::TaskThreadPool pool(workers, 0);
    // The sink gives each task a side effect on shared state. Relaxed order is enough because no
    // other memory is ordered through it.
    std::atomic<std::size_t> sink{0};
    for (auto _ : state) {
        for (int i = 0; i < kTasks; ++i) {
            pool.add_indexed_task(
                [&sink](std::size_t index) { sink.fetch_add(index, std::memory_order_relaxed); });
        }
        // Waiting inside the loop puts the completion of all 1000 tasks into every timed
        // iteration.
        pool.wait_all_tasks();
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
// Real time is used because the tasks run on pool threads, and the main thread's CPU time alone
// would miss that work.
BENCHMARK(BM_PoolTaskOverhead)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
