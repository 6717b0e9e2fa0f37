#pragma once

// Selection networks for the median of N values: Batcher's odd-even merge sort of N inputs,
// pruned back from the middle output to the compare-exchanges that can reach it. A network
// has no data-dependent branches, so one pass over vectors of columns gives the median of
// every column of the vector at once. On ordered values (no NaN) its result is the value of
// rank N/2, the same value any exact selection returns.
//
// The kernels of radius below 5 (N <= 81) have networks built at compile time and unrolled,
// so the columns' values stay in registers. Larger kernels run a network built at run time
// from a list of exchanges over vectors kept in memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rank_filter_vector_detail.h"

namespace telv::image_proc::detail {

struct CompareExchange {
    std::uint16_t low;   // receives the minimum when kKeepLow is set
    std::uint16_t high;  // receives the maximum when kKeepHigh is set
    std::uint8_t keep;
};
inline constexpr std::uint8_t kKeepLow = 1;
inline constexpr std::uint8_t kKeepHigh = 2;

// Calls f(a, b) for every compare-exchange of Batcher's odd-even merge sort of n inputs, in
// order (a < b; a receives the minimum).
template <typename F>
constexpr void for_each_batcher_pair(int n, F&& f) {
    for (int p = 1; p < n; p <<= 1)
        for (int k = p; k >= 1; k >>= 1)
            for (int j = k % p; j + k < n; j += 2 * k)
                for (int i = 0; i < k && i < n - j - k; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) f(i + j, i + j + k);
}

constexpr int batcher_pair_count(int n) {
    int count = 0;
    for_each_batcher_pair(n, [&](int, int) { ++count; });
    return count;
}

// Writes the exchanges of the median network of n inputs to the front of `ops` (room for
// batcher_pair_count(n)) and returns their count. `live` has room for n flags, all false.
// Walking back from the middle output, an exchange is needed when one of its outputs is; it
// then needs both of its inputs.
template <typename Ops, typename Flags>
constexpr int build_median_network(int n, Ops& ops, Flags& live) {
    int total = 0;
    for_each_batcher_pair(n, [&](int a, int b) {
        ops[total++] = {static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), 0};
    });
    live[n / 2] = true;
    for (int i = total - 1; i >= 0; --i) {
        CompareExchange& op = ops[i];
        op.keep = static_cast<std::uint8_t>((live[op.low] ? kKeepLow : 0) |
                                            (live[op.high] ? kKeepHigh : 0));
        if (op.keep != 0) live[op.low] = live[op.high] = true;
    }
    int kept = 0;
    for (int i = 0; i < total; ++i)
        if (ops[i].keep != 0) ops[kept++] = ops[i];
    return kept;
}

// ---------------------------------------------------------------------------------------------
// Networks built at compile time

inline constexpr int kMaxCompiledNetworkInputs = 81;

struct CompiledNetwork {
    std::array<CompareExchange, 1024> ops{};
    int count = 0;
};

constexpr CompiledNetwork compile_median_network(int n) {
    CompiledNetwork net;
    std::array<bool, kMaxCompiledNetworkInputs> live{};
    net.count = build_median_network(n, net.ops, live);
    return net;
}

template <int N>
inline constexpr CompiledNetwork kMedianNetwork = compile_median_network(N);

// Leaves the median of v[0 .. N - 1], lane by lane, in v[N / 2]; the rest is overwritten.
// Always inlined and fully unrolled: every index is then a constant, the vectors stay in
// registers, and the exchanges are compiled for the caller's vector width.
template <int N, typename V>
[[gnu::always_inline]] inline void compiled_median(V* v) {
    static_assert(N % 2 == 1 && N <= kMaxCompiledNetworkInputs, "a median network of an odd size");
    constexpr const CompiledNetwork& net = kMedianNetwork<N>;
#pragma GCC unroll 1024
    for (int i = 0; i < net.count; ++i) {
        const CompareExchange op = net.ops[i];
        const V a = v[op.low];
        const V b = v[op.high];
        if ((op.keep & kKeepLow) != 0) v[op.low] = a < b ? a : b;
        if ((op.keep & kKeepHigh) != 0) v[op.high] = a > b ? a : b;
    }
}

// ---------------------------------------------------------------------------------------------
// Rows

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
    using V = Vec<T, kBytes>;
    constexpr int kLanes = VectorOf<T, kBytes>::kLanes;
    int cells[N];
    kernel_cells(a.pointers, a.pointer_count, cells);
    for (int x = 0; x < a.width; x += kLanes) {
        V v[N];
        for (int j = 0; j < N; ++j) load_into(v[j], a.cache + cells[j] + x);
        compiled_median<N>(v);
        store_from(a.row + x, v[N / 2]);
    }
}

// The same by the network built at run time: the n vectors live in `lanes`, and every
// exchange writes both of its outputs (one the pruned network no longer reads is harmless).
template <typename T, int kBytes>
[[gnu::always_inline]] inline void interpreted_median_row(const MedianRowArgs<T>& a) {
    using V = Vec<T, kBytes>;
    constexpr int kLanes = VectorOf<T, kBytes>::kLanes;
    kernel_cells(a.pointers, a.pointer_count, a.cells);
    for (int x = 0; x < a.width; x += kLanes) {
        for (int j = 0; j < a.n; ++j) {
            V v;
            load_into(v, a.cache + a.cells[j] + x);
            store_from(a.lanes + j * kLanes, v);
        }
        for (int i = 0; i < a.op_count; ++i) {
            T* low = a.lanes + a.ops[i].low * kLanes;
            T* high = a.lanes + a.ops[i].high * kLanes;
            V u;
            V w;
            load_into(u, low);
            load_into(w, high);
            const V lo = u < w ? u : w;
            const V hi = u > w ? u : w;
            store_from(low, lo);
            store_from(high, hi);
        }
        V m;
        load_into(m, a.lanes + (a.n / 2) * kLanes);
        store_from(a.row + x, m);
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

// The row function for a kernel of n_points cells compiled for AVX2: a compiled network, or
// the run-time one (rank_filter_median_avx2.cpp). Call only on a processor with AVX2.
template <typename T>
MedianRowFunction<T> avx2_median_row(int n_points);

}  // namespace telv::image_proc::detail
