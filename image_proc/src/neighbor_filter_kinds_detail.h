#pragma once

// The formulas of the 3 x 3 neighbourhood kinds, each a struct the row walk of
// neighbor_filter_walk_detail.h runs (its comment gives the interface). They are plain loops
// over independent pixels, which the compiler vectorises for each instruction set the walk
// compiles them for; no loop reorders a pixel's own arithmetic, so every width gives the same
// bits. The workers live in neighbor_filter_workers.cpp; a test calls the formulas here
// directly to run them as compiled for the baseline.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "filter_extreme_fold_detail.h"
#include "neighbor_filter_walk_detail.h"

namespace telv::image_proc::detail {

// ---------------------------------------------------------------------------------------------
// BLUR_MORE and FIND_EDGES: arithmetic on the replicated window.

// Integer pixels are summed exactly in 32 bits (nine uint16 values and the 4 fit easily); float
// pixels in single precision.
template <typename T>
using Sum3x3 = std::conditional_t<std::is_integral_v<T>, std::int32_t, float>;

// (p1 + p2 + ... + p9 + 4) / 9, added left to right: integer division for integers, a true
// single-precision division for float (the + 4 included, so a constant v becomes (9v + 4) / 9).
template <typename T>
struct BlurMore {
    static constexpr Outside3x3 kOutside = Outside3x3::Replicate;

    [[gnu::always_inline]] void operator()(const T* a, const T* b, const T* c, T* __restrict out,
                                           int n) const noexcept {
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

    [[gnu::always_inline]] static T magnitude(Sum3x3<T> s1, Sum3x3<T> s2) noexcept {
        if constexpr (std::is_integral_v<T>) {
            const std::int64_t squares = std::int64_t{s1} * s1 + std::int64_t{s2} * s2;
            const auto root = static_cast<std::int64_t>(std::sqrt(static_cast<double>(squares)));
            constexpr std::int64_t kMax = std::numeric_limits<T>::max();
            return static_cast<T>(root < kMax ? root : kMax);
        } else {
            return std::trunc(std::sqrt(s1 * s1 + s2 * s2));
        }
    }

    [[gnu::always_inline]] void operator()(const T* a, const T* b, const T* c, T* __restrict out,
                                           int n) const noexcept {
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

// ---------------------------------------------------------------------------------------------
// MIN, MAX and MEDIAN_FILTER: they only compare and select.

// The running extreme of the replicated window scanned p1, p2, ..., p9: a value replaces it only
// when strictly beyond it. For float that fixes what comparisons leave open: a NaN at p1 is the
// result, a NaN elsewhere is never taken, and of equal values (+0, -0) the first stays, so every
// pixel scans its own window in that order (one packed max or min per step). Integers have no
// such cases, and take the extreme of each column's three rows first and then of three
// neighbouring columns: half the operations, on the pipeline's uint8 masks of every tile.
template <typename T, bool kMax>
struct Extreme3x3 {
    static constexpr Outside3x3 kOutside = Outside3x3::Replicate;
    using Fold = Extreme<T, kMax>;

    [[gnu::always_inline]] static T fold3(T first, T second, T third) noexcept {
        return Fold::fold(third, Fold::fold(second, first));
    }

    [[gnu::always_inline]] void operator()(const T* a, const T* b, const T* c, T* __restrict out,
                                           int n) const noexcept {
        if constexpr (std::is_integral_v<T>) {
            T columns[kWalkChunk + 2];  // the extremes of columns x0 - 1 .. x0 + m
            for (int x0 = 0; x0 < n; x0 += kWalkChunk) {
                const int m = std::min(kWalkChunk, n - x0);
                for (int i = 0; i < m + 2; ++i) {
                    const int x = x0 - 1 + i;
                    columns[i] = fold3(a[x], b[x], c[x]);
                }
                for (int i = 0; i < m; ++i) {
                    out[x0 + i] = fold3(columns[i], columns[i + 1], columns[i + 2]);
                }
            }
        } else {
            for (int x = 0; x < n; ++x) {
                T running = fold3(a[x - 1], a[x], a[x + 1]);
                running = fold3(running, b[x - 1], b[x]);
                running = fold3(running, b[x + 1], c[x - 1]);
                out[x] = fold3(running, c[x], c[x + 1]);
            }
        }
    }
};

// The median of the three row medians of the window (not always the median of its nine
// values); the first and last row and column are copied.
template <typename T>
struct Median3x3 {
    static constexpr Outside3x3 kOutside = Outside3x3::KeepBorder;

    [[gnu::always_inline]] static T lower(T u, T v) noexcept { return v < u ? v : u; }
    [[gnu::always_inline]] static T upper(T u, T v) noexcept { return u < v ? v : u; }
    [[gnu::always_inline]] static T med3(T u, T v, T w) noexcept {
        return lower(upper(lower(u, v), w), upper(u, v));
    }

    [[gnu::always_inline]] void operator()(const T* a, const T* b, const T* c, T* __restrict out,
                                           int n) const noexcept {
        for (int x = 0; x < n; ++x) {
            out[x] = med3(med3(a[x - 1], a[x], a[x + 1]), med3(b[x - 1], b[x], b[x + 1]),
                          med3(c[x - 1], c[x], c[x + 1]));
        }
    }
};

// ---------------------------------------------------------------------------------------------
// ERODE and DILATE: 0/255 morphology by counting the window's zeros or 255s.
//
// Neither reads outside the image: an outside neighbour has a fixed class, which the walk
// supplies as a fill value of that class (0 is a zero and not 255, 255 is not a zero). The
// pixel's own value is only tested where it cannot change the count: an ERODE pixel that gets
// this far is non-zero, so it adds to the zeros only as a float with 0 < |v| <= 1e-5, as it
// must; a DILATE pixel that counts as 255 is 255 whatever the count.

// Value classes. Float compares within 1e-5 (in single precision, where 255 is the only value
// within 1e-5 of 255); a NaN is neither.
template <typename T>
[[gnu::always_inline]] inline bool counts_as_zero(T v) noexcept {
    if constexpr (std::is_integral_v<T>) return v == 0;
    else return std::fabs(v) <= 1e-5f;
}

template <typename T>
[[gnu::always_inline]] inline bool counts_as_255(T v) noexcept {
    if constexpr (std::is_integral_v<T>) return v == 255;
    else return std::fabs(v - 255.0f) <= 1e-5f;
}

// How many of the nine window values of column x pass `test`.
template <typename T, typename Test>
[[gnu::always_inline]] inline int count_window(const T* a, const T* b, const T* c, int x,
                                               Test test) noexcept {
    return int{test(a[x - 1])} + int{test(a[x])} + int{test(a[x + 1])} + int{test(b[x - 1])} +
           int{test(b[x])} + int{test(b[x + 1])} + int{test(c[x - 1])} + int{test(c[x])} +
           int{test(c[x + 1])};
}

constexpr int kForeground = 255;

// 255 where the pixel is not 0 and at most `count` window values count as zero, else 0.
// Outside neighbours count as zero unless `pad_edges`.
template <typename T>
struct Erode3x3 {
    static constexpr Outside3x3 kOutside = Outside3x3::Constant;
    int count;
    bool pad_edges;

    T fill() const noexcept { return static_cast<T>(pad_edges ? kForeground : 0); }

    [[gnu::always_inline]] void operator()(const T* a, const T* b, const T* c, T* __restrict out,
                                           int n) const noexcept {
        for (int x = 0; x < n; ++x) {
            const bool keep = b[x] != T{0} && count_window(a, b, c, x, [](T v) {
                                                  return counts_as_zero(v);
                                              }) <= count;
            out[x] = static_cast<T>(keep ? kForeground : 0);
        }
    }
};

// 255 where the pixel counts as 255 or at least `count` of its in-image neighbours do, else 0.
template <typename T>
struct Dilate3x3 {
    static constexpr Outside3x3 kOutside = Outside3x3::Constant;
    int count;

    T fill() const noexcept { return T{0}; }

    [[gnu::always_inline]] void operator()(const T* a, const T* b, const T* c, T* __restrict out,
                                           int n) const noexcept {
        for (int x = 0; x < n; ++x) {
            const bool set = counts_as_255(b[x]) || count_window(a, b, c, x, [](T v) {
                                                        return counts_as_255(v);
                                                    }) >= count;
            out[x] = static_cast<T>(set ? kForeground : 0);
        }
    }
};

}  // namespace telv::image_proc::detail
