// The median selection networks compiled for the 16-byte baseline vectors, in a file of their
// own: together with the AVX2 ones they are most of the compile time of the rank filters, and
// the two build in parallel.

#include "core/pixel_types.h"
#include "rank_filter_median_rows_detail.h"

namespace telv::image_proc::detail {
namespace {

template <typename T>
struct BaselineRows {
    template <int N>
    static void row(const MedianRowArgs<T>& args) {
        compiled_median_row<T, N, core::simd::kBaselineBytes>(args);
    }
    static void interpreted(const MedianRowArgs<T>& args) {
        interpreted_median_row<T, core::simd::kBaselineBytes>(args);
    }
};

}  // namespace

template <typename T>
MedianRowFunction<T> baseline_median_row(int n_points, MedianNetwork network) {
    return median_row_of<T, BaselineRows<T>>(n_points, network);
}

#define TELV_INSTANTIATE_BASELINE_MEDIAN_ROW(T)                                                    \
    template MedianRowFunction<T> baseline_median_row(int, MedianNetwork);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_BASELINE_MEDIAN_ROW)
#undef TELV_INSTANTIATE_BASELINE_MEDIAN_ROW

}  // namespace telv::image_proc::detail
