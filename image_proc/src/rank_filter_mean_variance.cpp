// MEAN and VARIANCE over the circular kernel, summed in double.
//
// Small kernels (k_radius < 2) sum the whole window at every pixel. Larger ones sum it at
// x = 0 and then carry the sums along the row: the change d(x) of a step is folded over the
// kernel lines, left end out before right end in, and added to the running sum. The changes
// of all columns are independent of each other, so they are formed a kernel line at a time
// over the whole row, each column keeping the order above; only the running sums themselves
// are a sequence.

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "core/pixel_types.h"
#include "core/saturate_round.h"
#include "rank_filter_detail.h"

namespace telv::image_proc::detail {
namespace {

template <typename T>
double square(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v * v);  // the single-precision product
    } else {
        return static_cast<double>(v) * static_cast<double>(v);  // exact up to 65535^2
    }
}

template <typename T>
T mean_pixel(double s1, double inv) {
    return core::base::saturate_round<T>(static_cast<float>(s1 * inv));
}

template <typename T>
T variance_pixel(double s1, double s2, double inv) {
    double t = s1 * s1;
    t = t * inv;
    const double v = (s2 - t) * inv;
    return v < 0.0 ? T{0} : core::base::saturate_round<T>(static_cast<float>(v));
}

template <typename T, bool kVariance>
T sums_pixel(double s1, double s2, double inv) {
    if constexpr (kVariance) return variance_pixel<T>(s1, s2, inv);
    static_cast<void>(s2);
    return mean_pixel<T>(s1, inv);
}

// The sums over the whole window of column x, lines top down, each left to right.
template <typename T, bool kSquares>
void window_sums(const T* cache, const int* pointers, int pointer_count, int x, double& s1,
                 double& s2) {
    s1 = 0.0;
    s2 = 0.0;
    for (int i = 0; i < pointer_count; i += 2) {
        for (int p = pointers[i] + x; p <= pointers[i + 1] + x; ++p) {
            s1 = s1 + static_cast<double>(cache[p]);
            if constexpr (kSquares) s2 = s2 + square(cache[p]);
        }
    }
}

// Full form: every column sums its whole window, cell after cell in the scan order; the
// cells are the outer loop so that each pass over the row runs on whole vectors.
template <typename T, bool kSquares>
void full_sums(RankWorkspace<T>& ws, double* __restrict s1, double* __restrict s2) {
    const T* cache = ws.cache.data();
    const int* pointers = ws.cache.pointers();
    const int width = ws.width;
    std::fill(s1, s1 + width, 0.0);
    if constexpr (kSquares) std::fill(s2, s2 + width, 0.0);
    for (int i = 0; i < ws.cache.pointer_count(); i += 2) {
        for (int p = pointers[i]; p <= pointers[i + 1]; ++p) {
            const T* __restrict cell = cache + p;
            for (int x = 0; x < width; ++x) {
                s1[x] = s1[x] + static_cast<double>(cell[x]);
                if constexpr (kSquares) s2[x] = s2[x] + square(cell[x]);
            }
        }
    }
}

// Running form: d(x) for x >= 1 of the value sums (and of the squares), every kernel line
// contributing its left end at x - 1 (subtracted first) and its right end at x.
template <typename T, bool kSquares>
void running_changes(RankWorkspace<T>& ws, double* __restrict d1, double* __restrict d2) {
    const T* cache = ws.cache.data();
    const int* pointers = ws.cache.pointers();
    const int width = ws.width;
    std::fill(d1, d1 + width, 0.0);
    if constexpr (kSquares) std::fill(d2, d2 + width, 0.0);
    for (int i = 0; i < ws.cache.pointer_count(); i += 2) {
        const T* __restrict left = cache + pointers[i];
        const T* __restrict right = cache + pointers[i + 1];
        for (int x = 1; x < width; ++x) {
            d1[x] = d1[x] - static_cast<double>(left[x - 1]);
            if constexpr (kSquares) d2[x] = d2[x] - square(left[x - 1]);
            d1[x] = d1[x] + static_cast<double>(right[x]);
            if constexpr (kSquares) d2[x] = d2[x] + square(right[x]);
        }
    }
}

// rank_mean_line and rank_variance_line.
template <typename T, bool kVariance>
void rank_sums_line(RankWorkspace<T>& ws, ImageMat<T>& output, int y, int channel) {
    const int width = ws.width;
    const double inv = 1.0 / ws.kernel.n_points;
    double* a = ws.sums.data();
    double* b = kVariance ? ws.squares.data() : nullptr;
    T* row = ws.row.data();
    if (ws.kernel.k_radius < 2) {
        full_sums<T, kVariance>(ws, a, b);
        for (int x = 0; x < width; ++x)
            row[x] = sums_pixel<T, kVariance>(a[x], kVariance ? b[x] : 0.0, inv);
    } else {
        double s1 = 0.0;
        double s2 = 0.0;
        window_sums<T, kVariance>(ws.cache.data(), ws.cache.pointers(), ws.cache.pointer_count(), 0,
                                  s1, s2);
        row[0] = sums_pixel<T, kVariance>(s1, s2, inv);
        running_changes<T, kVariance>(ws, a, b);
        for (int x = 1; x < width; ++x) {
            s1 = s1 + a[x];
            if constexpr (kVariance) s2 = s2 + b[x];
            row[x] = sums_pixel<T, kVariance>(s1, s2, inv);
        }
    }
    write_line(output, y, channel, row);
}

template <typename T, bool kVariance>
void rank_sums(const ImageMat<T>& input, ImageMat<T>& output, int channel, RankWorkspace<T>& ws) {
    ws.cache.walk(
        input, channel, [](int) {},
        [&](int y) { rank_sums_line<T, kVariance>(ws, output, y, channel); });
}

}  // namespace

template <typename T>
void rank_mean(const ImageMat<T>& input, ImageMat<T>& output, int channel, RankWorkspace<T>& ws) {
    rank_sums<T, false>(input, output, channel, ws);
}

template <typename T>
void rank_variance(const ImageMat<T>& input, ImageMat<T>& output, int channel,
                   RankWorkspace<T>& ws) {
    rank_sums<T, true>(input, output, channel, ws);
}

#define TELV_INSTANTIATE_RANK_MEAN_VARIANCE(T)                                                     \
    template void rank_mean(const ImageMat<T>&, ImageMat<T>&, int, RankWorkspace<T>&);             \
    template void rank_variance(const ImageMat<T>&, ImageMat<T>&, int, RankWorkspace<T>&);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_RANK_MEAN_VARIANCE)
#undef TELV_INSTANTIATE_RANK_MEAN_VARIANCE

}  // namespace telv::image_proc::detail
