#pragma once

// The median rows of the rank filter: the median of every column of an output row by a
// selection network (filter_median_network_detail.h) over the kernel cells of the line cache,
// a whole vector of columns at a time. The kernels of radius below 5 (N <= 81 cells) use the
// networks compiled for their size; larger ones the network built at run time.

#include "core/simd.h"
#include "filter_median_network_detail.h"

namespace telv::image_proc::detail {

// What a median row function needs: the row's cache and rotated pointers, and for a network
// built at run time its exchanges and scratch (cells: n cache offsets; lanes: n vectors of
// the widest width).
template <typename T>
struct MedianRowArgs {
    const T* cache;
    const int* pointers;
    int pointer_count;
    int width;
    T* row;
    const CompareExchange* ops;
    int op_count;
    int n;
    int* cells;
    T* lanes;
};

template <typename T>
using MedianRowFunction = void (*)(const MedianRowArgs<T>&);

// The cache offsets of the cells of column 0 in the order of the kernel scan.
inline int kernel_cells(const int* pointers, int pointer_count, int* cells) {
    int n = 0;
    for (int i = 0; i < pointer_count; i += 2)
        for (int p = pointers[i]; p <= pointers[i + 1]; ++p) cells[n++] = p;
    return n;
}

// The median of every column 0 .. width - 1 of a row by the compiled network of N inputs,
// vectors of kBytes at a time. Reads and writes up to one vector past the row's end (the
// buffers are padded).
template <typename T, int N, int kBytes>
[[gnu::always_inline]] inline void compiled_median_row(const MedianRowArgs<T>& a) {
    using V = core::simd::Vec<T, kBytes>;
    constexpr int kLanes = core::simd::kLanes<T, kBytes>;
    int cells[N];
    kernel_cells(a.pointers, a.pointer_count, cells);
    for (int x = 0; x < a.width; x += kLanes) {
        V v[N];
        for (int j = 0; j < N; ++j) core::simd::load_into(v[j], a.cache + cells[j] + x);
        compiled_median<N>(v);
        core::simd::store_from(a.row + x, v[N / 2]);
    }
}

// The same by the network built at run time: the n vectors live in `lanes`, and every
// exchange writes both of its outputs (one the pruned network no longer reads is harmless).
template <typename T, int kBytes>
[[gnu::always_inline]] inline void interpreted_median_row(const MedianRowArgs<T>& a) {
    using V = core::simd::Vec<T, kBytes>;
    constexpr int kLanes = core::simd::kLanes<T, kBytes>;
    kernel_cells(a.pointers, a.pointer_count, a.cells);
    for (int x = 0; x < a.width; x += kLanes) {
        for (int j = 0; j < a.n; ++j) {
            V v;
            core::simd::load_into(v, a.cache + a.cells[j] + x);
            core::simd::store_from(a.lanes + j * kLanes, v);
        }
        for (int i = 0; i < a.op_count; ++i) {
            T* low = a.lanes + a.ops[i].low * kLanes;
            T* high = a.lanes + a.ops[i].high * kLanes;
            V u;
            V w;
            core::simd::load_into(u, low);
            core::simd::load_into(w, high);
            const V lo = u < w ? u : w;
            const V hi = u > w ? u : w;
            core::simd::store_from(low, lo);
            core::simd::store_from(high, hi);
        }
        V m;
        core::simd::load_into(m, a.lanes + (a.n / 2) * kLanes);
        core::simd::store_from(a.row + x, m);
    }
}

// Applies `F::template row<N>` for the compiled network of n_points inputs, or answers
// nullptr when there is none.
template <typename T, typename F>
MedianRowFunction<T> compiled_median_row_for(int n_points) {
    switch (n_points) {
        case 5: return F::template row<5>;
        case 9: return F::template row<9>;
        case 13: return F::template row<13>;
        case 21: return F::template row<21>;
        case 29: return F::template row<29>;
        case 37: return F::template row<37>;
        case 45: return F::template row<45>;
        case 49: return F::template row<49>;
        case 57: return F::template row<57>;
        case 61: return F::template row<61>;
        case 69: return F::template row<69>;
        case 81: return F::template row<81>;
        default: return nullptr;
    }
}

// Which network a row function runs: the one compiled for its kernel's size (none for most
// sizes) or the one built at run time (MedianRowArgs::ops).
enum class MedianNetwork { Compiled, BuiltAtRunTime };

// The row function of `Rows`, a struct with `template <int N> static row` (compiled networks)
// and `static interpreted` (the run-time one) compiled for one vector width, or nullptr.
template <typename T, typename Rows>
MedianRowFunction<T> median_row_of(int n_points, MedianNetwork network) {
    if (network == MedianNetwork::BuiltAtRunTime) return Rows::interpreted;
    return compiled_median_row_for<T, Rows>(n_points);
}

// The row function for a kernel of n_points cells by `network`, compiled for the 16-byte
// baseline (rank_filter_median_baseline.cpp) or for AVX2 (rank_filter_median_avx2.cpp, to be
// called only on a processor with AVX2); nullptr when n_points has no compiled network.
template <typename T>
MedianRowFunction<T> baseline_median_row(int n_points, MedianNetwork network);
template <typename T>
MedianRowFunction<T> avx2_median_row(int n_points, MedianNetwork network);

}  // namespace telv::image_proc::detail
