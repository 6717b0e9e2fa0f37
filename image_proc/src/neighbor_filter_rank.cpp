// MIN, MAX and MEDIAN_FILTER: the 3 x 3 kinds that only compare and select.

#include "core/pixel_types.h"
#include "neighbor_filter_detail.h"
#include "neighbor_filter_walk_detail.h"

namespace telv::image_proc::detail {
namespace {

using core::mat::ImageMat;

// The running extreme of the replicated window scanned p1, p2, ..., p9: a value replaces it only
// when strictly beyond it. For float that fixes what comparisons leave open: a NaN at p1 is the
// result, a NaN elsewhere is never taken, and of equal values (+0, -0) the first stays. Each
// step is one packed max/min with the new value first, which the compiler vectorises.
template <typename T, bool kMax>
struct Extreme3x3 {
    static constexpr Outside3x3 kOutside = Outside3x3::Replicate;

    static T step(T running, T v) noexcept {
        if constexpr (kMax) return v > running ? v : running;
        else return v < running ? v : running;
    }

    void operator()(const T* a, const T* b, const T* c, T* __restrict out, int n) const noexcept {
        for (int x = 0; x < n; ++x) {
            T r = a[x - 1];
            r = step(r, a[x]);
            r = step(r, a[x + 1]);
            r = step(r, b[x - 1]);
            r = step(r, b[x]);
            r = step(r, b[x + 1]);
            r = step(r, c[x - 1]);
            r = step(r, c[x]);
            r = step(r, c[x + 1]);
            out[x] = r;
        }
    }
};

// The median of the three row medians of the window (not always the median of its nine
// values); the first and last row and column are copied.
template <typename T>
struct Median3x3 {
    static constexpr Outside3x3 kOutside = Outside3x3::KeepBorder;

    static T lower(T u, T v) noexcept { return v < u ? v : u; }
    static T upper(T u, T v) noexcept { return u < v ? v : u; }
    static T med3(T u, T v, T w) noexcept { return lower(upper(lower(u, v), w), upper(u, v)); }

    void operator()(const T* a, const T* b, const T* c, T* __restrict out, int n) const noexcept {
        for (int x = 0; x < n; ++x) {
            out[x] = med3(med3(a[x - 1], a[x], a[x + 1]), med3(b[x - 1], b[x], b[x + 1]),
                          med3(c[x - 1], c[x], c[x + 1]));
        }
    }
};

}  // namespace

template <typename T, bool kPadEdges>
void filter_3x3_min(const ImageMat<T>& input, ImageMat<T>& output, int channel, int) {
    walk_3x3(input, output, channel, Extreme3x3<T, false>{});
}

template <typename T, bool kPadEdges>
void filter_3x3_max(const ImageMat<T>& input, ImageMat<T>& output, int channel, int) {
    walk_3x3(input, output, channel, Extreme3x3<T, true>{});
}

template <typename T, bool kPadEdges>
void filter_3x3_median(const ImageMat<T>& input, ImageMat<T>& output, int channel, int) {
    walk_3x3(input, output, channel, Median3x3<T>{});
}

#define TELV_INSTANTIATE_RANK_KINDS(T)                                                             \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_min, T)                                            \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_max, T)                                            \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_median, T)
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_RANK_KINDS)
#undef TELV_INSTANTIATE_RANK_KINDS

}  // namespace telv::image_proc::detail
