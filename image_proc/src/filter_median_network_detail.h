#pragma once

// Selection networks for the median of N values: Batcher's odd-even merge sort of N inputs,
// pruned back from the middle output to the compare-exchanges that can reach it. A network
// has no data-dependent branches, so one pass over vectors of columns gives the median of
// every column of the vector at once. On ordered values (no NaN) its result is the value of
// rank N/2, the same value any exact selection returns.
//
// Networks of up to 81 inputs can be built at compile time and unrolled (compiled_median), so
// the values stay in registers; larger ones are built at run time (build_median_network) and
// run from a list of exchanges over vectors kept in memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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

}  // namespace telv::image_proc::detail
