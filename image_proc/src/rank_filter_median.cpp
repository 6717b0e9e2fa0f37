// MEDIAN and OUTLIER over the circular kernel.
//
// The median of a pixel is defined by get_median: the kernel values are split around a guess
// (the median of the left neighbour) and the wanted rank is selected by partition exchange
// inside the part that holds it. Kernels have an odd number of cells, so on ordered values
// the result is the value of rank n/2 whatever the guess. Up to radius 4 a selection network
// gives that value for a whole vector of columns at once, without a branch (radius 2, float,
// 2048 x 2048: 24 ms against 750 ms for the partitions); larger kernels slide a window over
// ranks (rank_filter_median_sliding.cpp), whose cost grows with the radius, not the area
// (radius 10: 0.23 s against 3.2 s for a network built at run time).
// Two inputs leave "the value" undefined, and there the partition itself is run: a NaN,
// which compares false both ways, and a zero when the window holds both 0.0f and -0.0f
// (which of the two the partition returns depends on how it moved them). Every cache slot
// records which of these it holds, so a row pays for them only when its window does.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/pixel_types.h"
#include "core/simd.h"
#include "rank_filter_detail.h"
#include "rank_filter_median_rows_detail.h"

namespace telv::image_proc::detail {
namespace {

namespace simd = core::simd;

// What a cache slot of a float image holds that the selection network cannot order.
constexpr std::uint8_t kHoldsNaN = 1;
constexpr std::uint8_t kHoldsNegativeZero = 2;
constexpr std::uint8_t kHoldsPositiveZero = 4;

// The value of rank k of a[0 .. m - 1] by partition exchange; `a` is rearranged. Both scans
// stop at values equal to v, and a[k] keeps v while the scans are on either side of it, so
// they never leave the part, NaN included.
template <typename T>
T select_rank(T* a, int m, int k) {
    int l = 0;
    int r = m - 1;
    T v = a[k];
    if (r <= 0) return v;
    while (l < r) {
        int i = l;
        int j = r;
        for (;;) {
            while (a[i] < v) ++i;
            while (a[j] > v) --j;
            std::swap(a[i], a[j]);
            ++i;
            --j;
            if (j < k) {
                l = i;
                if (k < i) r = j;
                break;
            }
            if (k < i) {
                r = j;
                break;
            }
        }
        v = a[k];
    }
    return v;
}

std::uint8_t slot_flags(const float* line, int count) {
    using V = simd::Vec<float>;
    using Bits = simd::Vec<std::int32_t>;
    constexpr int kLanes = simd::kLanes<float>;
    Bits nan{};
    Bits negative_zero{};
    Bits positive_zero{};
    int x = 0;
    for (; x + kLanes <= count; x += kLanes) {
        const V v = simd::load_vec(line + x);
        Bits bits;
        std::memcpy(&bits, &v, sizeof bits);
        const Bits zero = v == 0.0f;
        const Bits sign = bits < 0;
        nan |= v != v;
        negative_zero |= zero & sign;
        positive_zero |= zero & ~sign;
    }
    std::uint8_t flags = 0;
    for (int i = 0; i < kLanes; ++i) {
        if (nan[i] != 0) flags |= kHoldsNaN;
        if (negative_zero[i] != 0) flags |= kHoldsNegativeZero;
        if (positive_zero[i] != 0) flags |= kHoldsPositiveZero;
    }
    for (; x < count; ++x) {
        const float v = line[x];
        if (std::isnan(v)) flags |= kHoldsNaN;
        if (v == 0.0f) flags |= std::signbit(v) ? kHoldsNegativeZero : kHoldsPositiveZero;
    }
    return flags;
}

// How a median row is computed: by the value of rank n/2 where the window's values are
// ordered, then by the partition for its zero results when the window holds both zeros, or
// by the partition at every pixel when it holds a NaN.
enum class MedianRow { Ordered, OrderedThenZeros, Partition };

template <typename T>
MedianRow classify_row(const RankWorkspace<T>& ws) {
    std::uint8_t all = 0;
    for (int line = 0; line < ws.kernel.k_height; ++line)
        all |= ws.slot_flags.data()[ws.cache.slot_of_line(line)];
    if ((all & kHoldsNaN) != 0) return MedianRow::Partition;
    if ((all & kHoldsNegativeZero) != 0 && (all & kHoldsPositiveZero) != 0)
        return MedianRow::OrderedThenZeros;
    return MedianRow::Ordered;
}

// The input value of column 0 of the current output row: the first guess of every row.
template <typename T>
T row_start_value(const RankWorkspace<T>& ws) {
    const int k = ws.kernel.k_radius;
    return ws.cache.slot(ws.cache.slot_of_line(k))[k];
}

// Beyond this many cells a run-time network costs more than the partition at every pixel: its
// exchanges grow as n log^2 n and leave the first-level cache, and a vector holds 32 / size
// columns. Measured with AVX2: float, 621 cells (radius 14), 3.3 us per pixel against about
// 4.5 us, and 717 cells 6.3 us against 5; uint8, 1265 cells (radius 20), 3.3 us against 9.
template <typename T>
constexpr int kMaxRuntimeNetworkInputs = static_cast<int>(2600 / sizeof(T));

// The first element of `p` that starts a cache line: the run-time network's vectors are
// loaded and stored once per exchange, and a 32-byte vector across two lines costs twice.
template <typename T>
T* cache_line_aligned(T* p) {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    return p + ((64 - address % 64) % 64) / sizeof(T);
}

// The network row function for the kernel, for the widest vectors the processor has, or
// nullptr when the kernel slides or is too large for a network.
template <typename T>
MedianRowFunction<T> pick_median_row(const RankWorkspace<T>& ws) {
    const int n = ws.kernel.n_points;
    if (ws.sliding.side > 0) return nullptr;
    if (n > kMaxCompiledNetworkInputs && ws.median_network.empty()) return nullptr;
    const auto row_of = simd::cpu_has_avx2() ? avx2_median_row<T> : baseline_median_row<T>;
    const MedianRowFunction<T> compiled = row_of(n, MedianNetwork::Compiled);
    return compiled != nullptr ? compiled : row_of(n, MedianNetwork::BuiltAtRunTime);
}

// The per-row step of rank_median by the definition: each pixel's guess is the median just
// found to its left.
template <typename T>
void partition_medians(RankWorkspace<T>& ws, T* row) {
    T guess = row_start_value(ws);
    for (int x = 0; x < ws.width; ++x) {
        guess = get_median(ws.cache.data(), ws.cache.pointers(), ws.cache.pointer_count(), x,
                           ws.median_values.data(), ws.kernel.n_points, guess);
        row[x] = guess;
    }
}

// Recomputes the zero results of a network row by the partition, which decides their sign.
void partition_zero_medians(RankWorkspace<float>& ws, float* row) {
    for (int x = 0; x < ws.width; ++x) {
        if (row[x] != 0.0f) continue;
        const float guess = x == 0 ? row_start_value(ws) : row[x - 1];
        row[x] = get_median(ws.cache.data(), ws.cache.pointers(), ws.cache.pointer_count(), x,
                            ws.median_values.data(), ws.kernel.n_points, guess);
    }
}

// The row of medians by the selection network for the kernel.
template <typename T>
void network_medians(RankWorkspace<T>& ws, MedianRowFunction<T> network, T* row) {
    const MedianRowArgs<T> args{ws.cache.data(),
                                ws.cache.pointers(),
                                ws.cache.pointer_count(),
                                ws.width,
                                row,
                                ws.median_network.data(),
                                static_cast<int>(ws.median_network.size()),
                                ws.kernel.n_points,
                                ws.median_cells.data(),
                                cache_line_aligned(ws.median_lanes.data())};
    network(args);
}

// Output row y of the sliding median: a new band of rows at the first row of each band.
template <typename T>
T* sliding_medians(RankWorkspace<T>& ws, int y) {
    const int side = ws.sliding.side;
    const int in_band = y % side;
    if (in_band == 0) sliding_median_band(ws, std::min(side, ws.height - y));
    return ws.sliding.band.data() + static_cast<std::ptrdiff_t>(in_band) * ws.width;
}

template <typename T>
void rank_median_line(RankWorkspace<T>& ws, MedianRowFunction<T> network, ImageMat<T>& output,
                      int y, int channel) {
    MedianRow how = MedianRow::Ordered;
    if constexpr (std::is_floating_point_v<T>) how = classify_row(ws);
    // The sliding median computes whole bands, so it runs even for a row the partition redoes.
    T* row = ws.sliding.side > 0 ? sliding_medians(ws, y) : ws.row.data();
    if (how == MedianRow::Partition || (network == nullptr && ws.sliding.side == 0)) {
        partition_medians(ws, row);
    } else {
        if (network != nullptr) network_medians(ws, network, row);
        if constexpr (std::is_floating_point_v<T>) {
            if (how == MedianRow::OrderedThenZeros) partition_zero_medians(ws, row);
        }
    }
    write_line(output, y, channel, row);
}

// The difference by which a pixel stands out, and its test, in the pixel type's arithmetic:
// single precision for float, 32-bit signed integers otherwise.
template <typename T>
bool exceeds(T above, T below, T threshold) {
    if constexpr (std::is_floating_point_v<T>) {
        return above - below > threshold;
    } else {
        return static_cast<std::int32_t>(above) - static_cast<std::int32_t>(below) >
               static_cast<std::int32_t>(threshold);
    }
}

// Bright outliers stand out from the minimum, dark ones from the maximum.
Extremum reference_of(OutlierSide side) {
    return side == OutlierSide::Bright ? Extremum::Min : Extremum::Max;
}

template <typename T>
void rank_outlier_line(RankWorkspace<T>& ws, ImageMat<T>& output, int y, int channel, T threshold,
                       OutlierSide side) {
    T* row = ws.row.data();
    const bool bright = side == OutlierSide::Bright;
    kernel_extreme_values(ws, reference_of(side), row);
    const int k = ws.kernel.k_radius;
    const T* centre = ws.cache.slot(ws.cache.slot_of_line(k)) + k;
    T guess = centre[0];
    for (int x = 0; x < ws.width; ++x) {
        T v = centre[x];
        const T extreme = row[x];
        if (bright ? exceeds(v, extreme, threshold) : exceeds(extreme, v, threshold)) {
            const T median =
                get_median(ws.cache.data(), ws.cache.pointers(), ws.cache.pointer_count(), x,
                           ws.median_values.data(), ws.kernel.n_points, guess);
            guess = median;
            // A NaN median leaves the pixel as it is.
            v = bright ? std::min(v, median) : std::max(v, median);
        }
        row[x] = v;
    }
    write_line(output, y, channel, row);
}

}  // namespace

template <typename T>
T get_median(const T* cache, const int* pointers, int pointer_count, int x, T* buffer, int n,
             T guess) {
    const int half = n / 2;
    int low = 0;
    int high_start = n;
    for (int i = 0; i < pointer_count; i += 2) {
        for (int p = pointers[i] + x; p <= pointers[i + 1] + x; ++p) {
            const T v = cache[p];
            if (v > guess) buffer[--high_start] = v;
            else buffer[low++] = v;
        }
    }
    const int high = n - high_start;
    if (low > half) return select_rank(buffer, low, half);
    if (high > half) return select_rank(buffer + high_start, high, high - half - 1);
    return guess;
}

template <typename T>
int median_lookahead(const RankWorkspace<T>& ws) {
    return std::max(0, sliding_median_side<T>(ws.kernel, ws.width) - 1);
}

template <typename T>
bool allocate_median_rows(RankWorkspace<T>& ws) {
    if (!ws.slot_flags.allocate(static_cast<std::size_t>(ws.cache.slot_count()))) return false;
    const int side = sliding_median_side<T>(ws.kernel, ws.width);
    if (side > 0) return allocate_sliding_median(ws.sliding, ws.kernel, side, ws.width);
    const int n = ws.kernel.n_points;
    if (n <= kMaxCompiledNetworkInputs || n > kMaxRuntimeNetworkInputs<T>) return true;
    auto& ops = ws.median_network;
    ops.resize(static_cast<std::size_t>(batcher_pair_count(n)));
    std::vector<bool> live(static_cast<std::size_t>(n));
    ops.resize(static_cast<std::size_t>(build_median_network(n, ops, live)));
    // n vectors of the widest width, and room to start them on a cache line.
    constexpr std::size_t kWidestLanes = 32 / sizeof(T);
    constexpr std::size_t kLineElements = 64 / sizeof(T);
    return ws.median_cells.allocate(static_cast<std::size_t>(n)) &&
           ws.median_lanes.allocate(static_cast<std::size_t>(n) * kWidestLanes + kLineElements);
}

template <typename T>
void rank_median(const ImageMat<T>& input, ImageMat<T>& output, int channel, RankWorkspace<T>& ws) {
    const MedianRowFunction<T> network = pick_median_row(ws);
    ws.cache.walk(
        input, channel,
        [&](int slot) {
            if constexpr (std::is_floating_point_v<T>) {
                ws.slot_flags.data()[slot] =
                    slot_flags(ws.cache.slot(slot), ws.cache.cache_width());
            } else {
                static_cast<void>(slot);
            }
        },
        [&](int y) { rank_median_line(ws, network, output, y, channel); });
}

template <typename T>
void rank_outlier(const ImageMat<T>& input, ImageMat<T>& output, T threshold, OutlierSide side,
                  int channel, RankWorkspace<T>& ws) {
    ws.cache.walk(
        input, channel, [&](int slot) { prepare_extreme_slot(ws, reference_of(side), slot); },
        [&](int y) { rank_outlier_line(ws, output, y, channel, threshold, side); });
}

#define TELV_INSTANTIATE_RANK_MEDIAN(T)                                                            \
    template T get_median(const T*, const int*, int, int, T*, int, T);                             \
    template int median_lookahead(const RankWorkspace<T>&);                                        \
    template bool allocate_median_rows(RankWorkspace<T>&);                                         \
    template void rank_median(const ImageMat<T>&, ImageMat<T>&, int, RankWorkspace<T>&);           \
    template void rank_outlier(const ImageMat<T>&, ImageMat<T>&, T, OutlierSide, int,              \
                               RankWorkspace<T>&);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_RANK_MEDIAN)
#undef TELV_INSTANTIATE_RANK_MEDIAN

}  // namespace telv::image_proc::detail
