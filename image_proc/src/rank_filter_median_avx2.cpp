// The median selection networks compiled for AVX2: 32-byte vectors, and three-operand
// instructions that spare the register copy every compare-exchange needs with SSE
// (radius 2, float, 2048 x 2048: 24 ms against 41 ms). rank_median takes its rows from here
// when the processor has AVX2; everything else of the rank filters stays on the baseline.

#include "core/pixel_types.h"
#include "rank_filter_median_rows_detail.h"

namespace telv::image_proc::detail {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Only these members are compiled for AVX2; the network code they inline follows their
// target.
template <typename T>
struct Avx2Rows {
    template <int N>
    __attribute__((target("avx2"))) static void row(const MedianRowArgs<T>& args) {
        compiled_median_row<T, N, core::simd::kWideBytes>(args);
    }

    __attribute__((target("avx2"))) static void interpreted(const MedianRowArgs<T>& args) {
        interpreted_median_row<T, core::simd::kWideBytes>(args);
    }
};

}  // namespace

template <typename T>
MedianRowFunction<T> avx2_median_row(int n_points, MedianNetwork network) {
    return median_row_of<T, Avx2Rows<T>>(n_points, network);
}

#else

template <typename T>
MedianRowFunction<T> avx2_median_row(int, MedianNetwork) {
    return nullptr;
}

#endif

#define TELV_INSTANTIATE_AVX2_MEDIAN_ROW(T)                                                        \
    template MedianRowFunction<T> avx2_median_row(int, MedianNetwork);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_AVX2_MEDIAN_ROW)
#undef TELV_INSTANTIATE_AVX2_MEDIAN_ROW

}  // namespace telv::image_proc::detail
