// MIN and MAX over the circular kernel, and the closing, opening and top-hat built from them.
//
// The result is defined by a running extreme along each row: at x = 0 the fold of all kernel
// cells; then the cells entering at the right end of every line update it, and when the
// cells leaving at the left end held it, the whole window is folded again. Its value is the
// extreme of the window's non-NaN cells, floored at the seed, which is what is computed here
// for all columns at once: every cache slot keeps the extremes of its runs of 2^p cells, so a
// kernel line costs two lookups whatever its length (radius 10, float, 2048 x 2048: 18 ms;
// cv::dilate with a 21 x 21 ellipse takes 41 ms).
//
// Only the sign of a zero depends on the running order (0.0f and -0.0f compare equal, and the
// running extreme keeps whichever zero reached it first). A float result of zero is therefore
// replayed with the running rules at that column; everywhere else the value fixes the bits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/pixel_types.h"
#include "core/simd.h"
#include "filter_extreme_fold_detail.h"
#include "rank_filter_detail.h"

namespace telv::image_proc::detail {
namespace {

namespace simd = core::simd;

// The tables take at most this much memory; beyond it the largest runs are shorter and a
// kernel line takes more lookups.
constexpr std::size_t kExtremeTableBudgetBytes = std::size_t{64} << 20;

int floor_log2(int v) {
    int p = 0;
    while ((2 << p) <= v) ++p;
    return p;
}

// Level 0 is the cache slot itself; level p holds the extremes of the runs of 2^p cells.
template <typename T>
std::ptrdiff_t table_offset(const RankWorkspace<T>& ws, int slot, int level) {
    return (static_cast<std::ptrdiff_t>(slot) * ws.tables.levels + (level - 1)) *
           ws.cache.cache_width();
}

template <typename T>
T* table_row(RankWorkspace<T>& ws, int slot, int level) {
    if (level == 0) return ws.cache.slot(slot);
    return ws.tables.data.data() + table_offset(ws, slot, level);
}

template <typename T>
const T* table_row(const RankWorkspace<T>& ws, int slot, int level) {
    if (level == 0) return ws.cache.slot(slot);
    return ws.tables.data.data() + table_offset(ws, slot, level);
}

// `value` in every lane of a vector of any width (through a reference: a wide vector never
// crosses a call by value).
template <typename V, typename T>
[[gnu::always_inline]] inline void splat_into(V& v, T value) noexcept {
    v = V{};
    for (std::size_t i = 0; i < sizeof(V) / sizeof(T); ++i) v[i] = value;
}

// One level of a slot's table from the level below it: the fold of the pairs of runs `half`
// apart, for `count` columns. Level 1 folds its pairs from the seed, so NaN and infinities
// beyond the seed never reach the tables.
template <typename T, bool kMax>
struct TableLevelLoop {
    template <int kBytes>
    TELV_VECTOR_LOOP void run(const T* src, T* dst, int half, int count) noexcept {
        using E = Extreme<T, kMax>;
        using simd::vec_at;
        constexpr int kLanes = simd::kLanes<T, kBytes>;
        int x = 0;
        if (half == 1) {
            simd::Vec<T, kBytes> seed;
            splat_into(seed, E::seed());
            for (; x + kLanes <= count; x += kLanes) {
                simd::Vec<T, kBytes> m = seed;
                E::fold_into(m, vec_at<kBytes>(src + x));
                E::fold_into(m, vec_at<kBytes>(src + x + 1));
                vec_at<kBytes>(dst + x) = m;
            }
            for (; x < count; ++x) dst[x] = E::fold(src[x + 1], E::fold(src[x], E::seed()));
        } else {
            for (; x + kLanes <= count; x += kLanes) {
                simd::Vec<T, kBytes> m = vec_at<kBytes>(src + x);
                E::fold_into(m, vec_at<kBytes>(src + x + half));
                vec_at<kBytes>(dst + x) = m;
            }
            for (; x < count; ++x) dst[x] = E::fold(src[x + half], src[x]);
        }
    }
};

// Fills the tables of a slot that has just received a row; the slot itself keeps the input
// values (the outlier kind reads them).
template <typename T, bool kMax>
void prepare_slot(RankWorkspace<T>& ws, int slot) {
    const int width = ws.cache.cache_width();
    for (int level = 1; level <= ws.tables.levels; ++level) {
        const int half = 1 << (level - 1);
        simd::run_vectorised<TableLevelLoop<T, kMax>>(
            table_row(ws, slot, level - 1), table_row(ws, slot, level), half, width - 2 * half + 1);
    }
}

// The fold of the `count` lookups at `bases` into each of the `width` columns of `row`, from
// the seed. Four vectors at a time keep four independent folds in flight; the last vector may
// run past `width` into the scratch padding of the row and the tables.
template <typename T, bool kMax>
struct ExtremeValuesLoop {
    template <int kBytes>
    TELV_VECTOR_LOOP void run(const T* const* bases, std::size_t count, int width,
                              T* row) noexcept {
        using E = Extreme<T, kMax>;
        using simd::vec_at;
        constexpr int kLanes = simd::kLanes<T, kBytes>;
        simd::Vec<T, kBytes> seed;
        splat_into(seed, E::seed());
        int x = 0;
        for (; x + 4 * kLanes <= width; x += 4 * kLanes) {
            simd::Vec<T, kBytes> m0 = seed;
            simd::Vec<T, kBytes> m1 = seed;
            simd::Vec<T, kBytes> m2 = seed;
            simd::Vec<T, kBytes> m3 = seed;
            for (std::size_t i = 0; i < count; ++i) {
                const T* p = bases[i] + x;
                E::fold_into(m0, vec_at<kBytes>(p));
                E::fold_into(m1, vec_at<kBytes>(p + kLanes));
                E::fold_into(m2, vec_at<kBytes>(p + 2 * kLanes));
                E::fold_into(m3, vec_at<kBytes>(p + 3 * kLanes));
            }
            vec_at<kBytes>(row + x) = m0;
            vec_at<kBytes>(row + x + kLanes) = m1;
            vec_at<kBytes>(row + x + 2 * kLanes) = m2;
            vec_at<kBytes>(row + x + 3 * kLanes) = m3;
        }
        for (; x < width; x += kLanes) {
            simd::Vec<T, kBytes> m = seed;
            for (std::size_t i = 0; i < count; ++i) E::fold_into(m, vec_at<kBytes>(bases[i] + x));
            vec_at<kBytes>(row + x) = m;
        }
    }
};

// Folds the lookups of every kernel line into each column of the row, from the seed. With
// k_radius < 2 the lookups are the single cells of the kernel in line order, so each column
// folds them exactly in the order of the scan. AVX2 vectors where the processor has them: a
// 2048 x 2048 float MAX of radius 10 takes 18 ms instead of 31 with the baseline's.
template <typename T, bool kMax>
void extreme_values(RankWorkspace<T>& ws, T* row) {
    const auto& lookups = ws.tables.lookups;
    const std::size_t count = lookups.size();
    // Where each lookup reads column 0 in this row.
    const T** bases = ws.tables.bases.data();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& l = lookups[i];
        bases[i] = table_row(ws, ws.cache.slot_of_line(l.line), l.level) + l.offset;
    }
    simd::run_vectorised<ExtremeValuesLoop<T, kMax>>(static_cast<const T* const*>(bases), count,
                                                     ws.width, row);
}

// The first column from x on whose value is a zero of either sign, or width. Most rows have
// none: a vector test of four columns instead of one test per column takes 15 % off the
// instructions of a float MIN or MAX of radius 10.
inline int next_zero(const float* row, int x, int width) noexcept {
    return simd::find_value(row, x, width, 0.0f);
}

// Gives every zero of the row the sign the running extreme leaves there: at x = 0 the first
// zero of the kernel scan; further on the entering cells' extreme when it reaches the
// previous result, the fold of that extreme with the rest of the window when the leaving
// cells held the previous result, and the previous result otherwise.
template <bool kMax>
void replay_zero_signs(const RankWorkspace<float>& ws, float* row) {
    using E = Extreme<float, kMax>;
    const float* cache = ws.cache.data();
    const int* pointers = ws.cache.pointers();
    const int count = ws.cache.pointer_count();
    for (int x = next_zero(row, 0, ws.width); x < ws.width; x = next_zero(row, x + 1, ws.width)) {
        float result = E::seed();
        if (x == 0) {
            for (int i = 0; i < count; i += 2)
                for (int p = pointers[i]; p <= pointers[i + 1]; ++p)
                    result = E::fold(cache[p], result);
            row[x] = result;
            continue;
        }
        const float previous = row[x - 1];
        float entering = E::seed();
        for (int i = 0; i < count; i += 2) entering = E::fold(cache[pointers[i + 1] + x], entering);
        if (E::at_least(entering, previous)) {
            row[x] = entering;
            continue;
        }
        float leaving = E::seed();
        for (int i = 0; i < count; i += 2) leaving = E::fold(cache[pointers[i] + x - 1], leaving);
        if (!E::at_least(leaving, previous)) {
            row[x] = previous;
            continue;
        }
        result = entering;
        for (int i = 0; i < count; i += 2)
            for (int p = pointers[i] + x; p < pointers[i + 1] + x; ++p)
                result = E::fold(cache[p], result);
        row[x] = result;
    }
}

// rank_max_line and rank_min_line: one output row of the running extreme.
template <typename T, bool kMax>
void rank_extreme_line(RankWorkspace<T>& ws, ImageMat<T>& output, int y, int channel) {
    T* row = ws.row.data();
    extreme_values<T, kMax>(ws, row);
    if constexpr (std::is_floating_point_v<T>) {
        if (ws.kernel.k_radius >= 2) replay_zero_signs<kMax>(ws, row);
    }
    write_line(output, y, channel, row);
}

template <typename T, bool kMax>
void rank_extreme(const ImageMat<T>& input, ImageMat<T>& output, int channel,
                  RankWorkspace<T>& ws) {
    ws.cache.walk(
        input, channel, [&](int slot) { prepare_slot<T, kMax>(ws, slot); },
        [&](int y) { rank_extreme_line<T, kMax>(ws, output, y, channel); });
}

}  // namespace

template <typename T>
bool allocate_extreme_tables(RankWorkspace<T>& ws) {
    const RankKernel& kernel = ws.kernel;
    auto& tables = ws.tables;
    tables.lookups.clear();
    tables.levels = 0;
    if (kernel.k_radius < 2) {
        // Small kernels are folded cell by cell, in the order of the scan.
        for (int line = 0; line < kernel.k_height; ++line) {
            const int dx = kernel.dx(line);
            for (int d = -dx; d <= dx; ++d)
                tables.lookups.push_back({line, 0, kernel.k_radius + d});
        }
        return tables.bases.allocate(tables.lookups.size());
    }
    const std::size_t slot_bytes = static_cast<std::size_t>(kernel.k_height) *
                                   static_cast<std::size_t>(ws.cache.cache_width()) * sizeof(T);
    const int wanted = floor_log2(2 * kernel.k_radius + 1);
    const std::size_t affordable = kExtremeTableBudgetBytes / slot_bytes;
    tables.levels = static_cast<int>(std::min<std::size_t>(wanted, affordable));
    for (int line = 0; line < kernel.k_height; ++line) {
        const int dx = kernel.dx(line);
        const int length = 2 * dx + 1;
        const int level = std::min(floor_log2(length), tables.levels);
        const int run = 1 << level;
        const int start = kernel.k_radius - dx;
        // Runs from the line's left end on, the last one ending at its right end.
        for (int offset = start; offset + run < start + length; offset += run)
            tables.lookups.push_back({line, level, offset});
        tables.lookups.push_back({line, level, start + length - run});
    }
    if (!tables.bases.allocate(tables.lookups.size())) return false;
    if (tables.levels == 0) return true;
    return tables.data.allocate(static_cast<std::size_t>(kernel.k_height) * tables.levels *
                                static_cast<std::size_t>(ws.cache.cache_width()));
}

template <typename T>
void prepare_extreme_slot(RankWorkspace<T>& ws, Extremum extremum, int slot) {
    if (extremum == Extremum::Max) prepare_slot<T, true>(ws, slot);
    else prepare_slot<T, false>(ws, slot);
}

template <typename T>
void kernel_extreme_values(RankWorkspace<T>& ws, Extremum extremum, T* row) {
    if (extremum == Extremum::Max) extreme_values<T, true>(ws, row);
    else extreme_values<T, false>(ws, row);
}

template <typename T>
void rank_min(const ImageMat<T>& input, ImageMat<T>& output, int channel, RankWorkspace<T>& ws) {
    rank_extreme<T, false>(input, output, channel, ws);
}

template <typename T>
void rank_max(const ImageMat<T>& input, ImageMat<T>& output, int channel, RankWorkspace<T>& ws) {
    rank_extreme<T, true>(input, output, channel, ws);
}

template <typename T>
void rank_morphology(const ImageMat<T>& input, ImageMat<T>& output, MorphologyOrder order,
                     MorphologyResult result, int channel, RankWorkspace<T>& ws) {
    const int height = input.height;
    const int width = input.width;
    const bool subtract = result == MorphologyResult::TopHat;
    // In place, the closing overwrites the values it is subtracted from: keep them.
    const bool in_place = input.shares_storage_with(output);
    if (subtract && in_place) {
        T* saved = ws.saved.data();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                saved[static_cast<std::ptrdiff_t>(y) * width + x] = input.at(y, x, channel);
    }
    if (order == MorphologyOrder::MaxThenMin) {
        rank_max(input, output, channel, ws);
        rank_min(output, output, channel, ws);
    } else {
        rank_min(input, output, channel, ws);
        rank_max(output, output, channel, ws);
    }
    if (!subtract) return;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const T before = in_place ? ws.saved.data()[static_cast<std::ptrdiff_t>(y) * width + x]
                                      : input.at(y, x, channel);
            T& out = output.at(y, x, channel);
            out = top_hat_of(before, out);
        }
    }
}

#define TELV_INSTANTIATE_RANK_EXTREMES(T)                                                          \
    template bool allocate_extreme_tables(RankWorkspace<T>&);                                      \
    template void prepare_extreme_slot(RankWorkspace<T>&, Extremum, int);                          \
    template void kernel_extreme_values(RankWorkspace<T>&, Extremum, T*);                          \
    template void rank_min(const ImageMat<T>&, ImageMat<T>&, int, RankWorkspace<T>&);              \
    template void rank_max(const ImageMat<T>&, ImageMat<T>&, int, RankWorkspace<T>&);              \
    template void rank_morphology(const ImageMat<T>&, ImageMat<T>&, MorphologyOrder,               \
                                  MorphologyResult, int, RankWorkspace<T>&);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_RANK_EXTREMES)
#undef TELV_INSTANTIATE_RANK_EXTREMES

}  // namespace telv::image_proc::detail
