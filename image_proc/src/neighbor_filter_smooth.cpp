// BLUR_MORE and FIND_EDGES: the two arithmetic 3 x 3 kinds, on the replicated window.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/pixel_types.h"
#include "neighbor_filter_detail.h"
#include "neighbor_filter_walk_detail.h"

namespace telv::image_proc::detail {
namespace {

using core::mat::ImageMat;

// Integer pixels are summed exactly in 32 bits (nine uint16 values and the 4 fit easily); float
// pixels in single precision.
template <typename T>
using Sum3x3 = std::conditional_t<std::is_integral_v<T>, std::int32_t, float>;

// (p1 + p2 + ... + p9 + 4) / 9, added left to right: integer division for integers, a true
// single-precision division for float (the + 4 included, so a constant v becomes (9v + 4) / 9).
template <typename T>
struct BlurMore {
    static constexpr Outside3x3 kOutside = Outside3x3::Replicate;

    void operator()(const T* a, const T* b, const T* c, T* __restrict out, int n) const noexcept {
        using S = Sum3x3<T>;
        for (int x = 0; x < n; ++x) {
            const S sum = S(a[x - 1]) + S(a[x]) + S(a[x + 1]) + S(b[x - 1]) + S(b[x]) +
                          S(b[x + 1]) + S(c[x - 1]) + S(c[x]) + S(c[x + 1]);
            out[x] = static_cast<T>((sum + S(4)) / S(9));
        }
    }
};

// Sobel magnitude, truncated toward zero. s1 (top row minus bottom row) and s2 (left column
// minus right column) are evaluated left to right as written, 2p as p + p. Integers: the
// squares are summed exactly in 64 bits (2 * (4 * 65535)^2 exceeds 32), the root taken in
// double and capped at the type's maximum. Float: everything in single precision, the root
// truncated to a whole number by std::trunc, so NaN and infinities pass through.
template <typename T>
struct FindEdges {
    static constexpr Outside3x3 kOutside = Outside3x3::Replicate;

    static T magnitude(Sum3x3<T> s1, Sum3x3<T> s2) noexcept {
        if constexpr (std::is_integral_v<T>) {
            const std::int64_t squares = std::int64_t{s1} * s1 + std::int64_t{s2} * s2;
            const auto root = static_cast<std::int64_t>(std::sqrt(static_cast<double>(squares)));
            constexpr std::int64_t kMax = std::numeric_limits<T>::max();
            return static_cast<T>(root < kMax ? root : kMax);
        } else {
            return std::trunc(std::sqrt(s1 * s1 + s2 * s2));
        }
    }

    void operator()(const T* a, const T* b, const T* c, T* __restrict out, int n) const noexcept {
        using S = Sum3x3<T>;
        for (int x = 0; x < n; ++x) {
            const S s1 = S(a[x - 1]) + (S(a[x]) + S(a[x])) + S(a[x + 1]) - S(c[x - 1]) -
                         (S(c[x]) + S(c[x])) - S(c[x + 1]);
            const S s2 = S(a[x - 1]) + (S(b[x - 1]) + S(b[x - 1])) + S(c[x - 1]) - S(a[x + 1]) -
                         (S(b[x + 1]) + S(b[x + 1])) - S(c[x + 1]);
            out[x] = magnitude(s1, s2);
        }
    }
};

}  // namespace

template <typename T, bool kPadEdges>
void filter_3x3_blur_more(const ImageMat<T>& input, ImageMat<T>& output, int channel, int) {
    walk_3x3(input, output, channel, BlurMore<T>{});
}

template <typename T, bool kPadEdges>
void filter_3x3_find_edges(const ImageMat<T>& input, ImageMat<T>& output, int channel, int) {
    walk_3x3(input, output, channel, FindEdges<T>{});
}

#define TELV_INSTANTIATE_SMOOTH_KINDS(T)                                                           \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_blur_more, T)                                      \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_find_edges, T)
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_SMOOTH_KINDS)
#undef TELV_INSTANTIATE_SMOOTH_KINDS

}  // namespace telv::image_proc::detail
