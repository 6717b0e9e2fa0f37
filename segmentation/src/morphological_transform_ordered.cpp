// The scanning pass of the reconstruction on planes whose values are totally ordered: no NaN
// and no negative zero, so that two equal values have the same bits and every max or min picks
// the same bits whichever form it is written in.
//
// On such planes the update of a pixel, v' = v < m ? max(v, min(m, k)) : v with m the max of
// its causal neighbours, is max(v, min(max(U, L), k)) with U the max of the row before (up-left,
// up, up-right) and L the left neighbour as raised, that is max(A, min(k, L)) with A = max(v,
// min(U, k)): A needs only the row before, and along a row each pixel is the function
// f(L) = max(A, min(k, L)) of the one before. Such functions compose into functions of the same
// form, (A2, k2) after (A1, k1) = (max(A2, min(k2, A1)), min(k2, k1)), so a vector of four pixels
// is one prefix scan: the row is raised four pixels (eight with AVX2) at a time instead of
// through a chain of dependent steps per pixel. The queue of the seeding pass is filled afterwards,
// in the pass's order, from the values the pass left (a pixel's test reads only itself and pixels
// raised before it). On a 2048 x 2048 tile the background by reconstruction, its erosion included,
// takes 129 to 144 ms instead of 178 to 187.

#include "morphological_transform_detail.h"

#if TELV_ORDERED_RECONSTRUCTION_PASSES

#include <cstdint>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "core/simd.h"

namespace telv::segmentation::detail {
namespace {

using core::mat::ImageMat;

// The baseline's scan is written with SSE2 intrinsics rather than the generic vectors of
// core/simd.h: it needs lane shifts that fill with a constant, which the generic shuffles turned
// into a dozen instructions each without AVX2.
constexpr int kLanes = 4;
constexpr float kInf = std::numeric_limits<float>::infinity();

inline float max_of(float a, float b) noexcept { return a > b ? a : b; }
inline float min_of(float a, float b) noexcept { return a < b ? a : b; }

// The lanes in reverse order.
inline __m128 reversed(__m128 v) noexcept { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }

// One row of a pass in memory order, with the direction of the pass along it.
struct Row {
    float* marker;
    const float* mask;
    const float* before;       // the marker row the pass finished before this one, or null
    const float* before_mask;  // the mask of that row
    int width;
    bool backward;  // the pass runs from the last column to the first
};

// U of every pixel of the row: the max of the row before around it (-inf for the first row of
// the pass, which has no row before; then A = v), kBytes of floats at a time.
template <int kBytes>
[[gnu::always_inline]] inline void fill_before_max(const Row& row, float* u) noexcept {
    using V = core::simd::Vec<float, kBytes>;
    constexpr int kWidth = core::simd::kLanes<float, kBytes>;
    const int w = row.width;
    if (row.before == nullptr) {
        for (int x = 0; x < w; ++x) u[x] = -kInf;
        return;
    }
    const float* b = row.before;
    u[0] = max_of(b[0], b[1]);
    int x = 1;
    for (; x + kWidth <= w - 1; x += kWidth) {
        V left;
        V centre;
        V right;
        core::simd::load_into(left, b + x - 1);
        core::simd::load_into(centre, b + x);
        core::simd::load_into(right, b + x + 1);
        const V around = left > centre ? left : centre;
        const V max = around > right ? around : right;
        core::simd::store_from(u + x, max);
    }
    for (; x < w - 1; ++x) u[x] = max_of(max_of(b[x - 1], b[x]), b[x + 1]);
    u[w - 1] = max_of(b[w - 2], b[w - 1]);
}

// The four pixels from x on as a prefix scan in the pass's direction, from the value `carry`
// of the pixel before them; adds -1 to the lanes of `raised` whose pixel rose and leaves the
// last pixel of the four in `carry`.
template <bool kBackward>
inline void raise_block(const Row& row, const float* u, int x, __m128& carry,
                        __m128i& raised) noexcept {
    const __m128 v = _mm_loadu_ps(row.marker + x);
    const __m128 k = _mm_loadu_ps(row.mask + x);
    __m128 a = _mm_max_ps(v, _mm_min_ps(_mm_loadu_ps(u + x), k));
    __m128 c = k;
    if constexpr (kBackward) {
        a = reversed(a);  // lane 0 first in the pass
        c = reversed(c);
    }
    // Lane j composed with the lane `s` before it (the identity, a = -inf and k = +inf, where
    // there is none): a = max(a, min(c, a')), c = min(c, c').
    const __m128 no_a = _mm_set1_ps(-kInf);
    const __m128 no_k = _mm_set1_ps(kInf);
    const auto shifted_by_one = [](__m128 m, __m128 fill) {
        return _mm_move_ss(_mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(m), 4)), fill);
    };
    __m128 before_a = shifted_by_one(a, no_a);
    __m128 before_k = shifted_by_one(c, no_k);
    a = _mm_max_ps(a, _mm_min_ps(c, before_a));
    c = _mm_min_ps(c, before_k);
    before_a = _mm_shuffle_ps(no_a, a, _MM_SHUFFLE(1, 0, 1, 0));
    before_k = _mm_shuffle_ps(no_k, c, _MM_SHUFFLE(1, 0, 1, 0));
    a = _mm_max_ps(a, _mm_min_ps(c, before_a));
    c = _mm_min_ps(c, before_k);
    __m128 result = _mm_max_ps(a, _mm_min_ps(c, carry));
    carry = _mm_shuffle_ps(result, result, _MM_SHUFFLE(3, 3, 3, 3));
    if constexpr (kBackward) result = reversed(result);
    _mm_storeu_ps(row.marker + x, result);
    raised = _mm_add_epi32(raised, _mm_castps_si128(_mm_cmpgt_ps(result, v)));
}

// One pixel of the row from the value `carry` of the pixel before it in the pass.
inline int raise_pixel(const Row& row, const float* u, int x, float& carry) noexcept {
    const float v = row.marker[x];
    const float k = row.mask[x];
    const float result = max_of(max_of(v, min_of(u[x], k)), min_of(k, carry));
    row.marker[x] = result;
    carry = result;
    return result > v ? 1 : 0;
}

// The scan four pixels at a time with the baseline's SSE2.
struct BaselineScan {
    static constexpr int kBytes = core::simd::kBaselineBytes;
    static constexpr int kLanes = 4;
    struct State {
        __m128 carry;
        __m128i raised;
    };
    static void start(State& s, float carry) noexcept {
        s.carry = _mm_set1_ps(carry);
        s.raised = _mm_setzero_si128();
    }
    template <bool kBackward>
    static void block(const Row& row, const float* u, int x, State& s) noexcept {
        raise_block<kBackward>(row, u, x, s.carry, s.raised);
    }
    static float carry_of(const State& s) noexcept { return _mm_cvtss_f32(s.carry); }
    static int raised_of(const State& s) noexcept {
        alignas(16) std::int32_t lanes[kLanes];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), s.raised);
        return -(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
    }
};

// The scan eight pixels at a time with AVX2: raise_block with a third lane shift, in the
// compiler's generic vectors, whose two-source shuffles AVX2 turns into a permute and a blend.
// Everything is inlined into the AVX2 entry point and takes its vectors by reference.
struct Avx2Scan {
    static constexpr int kBytes = core::simd::kWideBytes;
    static constexpr int kLanes = 8;
    using V = core::simd::Vec<float, kBytes>;
    using Lanes = core::simd::Vec<std::int32_t, kBytes>;
    struct State {
        V carry;
        Lanes raised;
    };
    [[gnu::always_inline]] static void start(State& s, float carry) noexcept {
        s.carry = V{} + carry;
        s.raised = Lanes{};
    }
    template <bool kBackward>
    [[gnu::always_inline]] static void block(const Row& row, const float* u, int x,
                                             State& s) noexcept {
        V v;
        V k;
        V up;
        core::simd::load_into(v, row.marker + x);
        core::simd::load_into(k, row.mask + x);
        core::simd::load_into(up, u + x);
        const V up_under_mask = up < k ? up : k;
        V a = v > up_under_mask ? v : up_under_mask;
        V c = k;
        if constexpr (kBackward) {  // lane 0 first in the pass
            a = __builtin_shuffle(a, Lanes{7, 6, 5, 4, 3, 2, 1, 0});
            c = __builtin_shuffle(c, Lanes{7, 6, 5, 4, 3, 2, 1, 0});
        }
        // Lane j composed with the lane `shift` before it (the identity, a = -inf and k = +inf,
        // where there is none): a = max(a, min(c, a')), c = min(c, c').
        const V no_a = V{} - kInf;
        const V no_k = V{} + kInf;
        compose(a, c, __builtin_shuffle(a, no_a, Lanes{8, 0, 1, 2, 3, 4, 5, 6}),
                __builtin_shuffle(c, no_k, Lanes{8, 0, 1, 2, 3, 4, 5, 6}));
        compose(a, c, __builtin_shuffle(a, no_a, Lanes{8, 8, 0, 1, 2, 3, 4, 5}),
                __builtin_shuffle(c, no_k, Lanes{8, 8, 0, 1, 2, 3, 4, 5}));
        compose(a, c, __builtin_shuffle(a, no_a, Lanes{8, 8, 8, 8, 0, 1, 2, 3}),
                __builtin_shuffle(c, no_k, Lanes{8, 8, 8, 8, 0, 1, 2, 3}));
        const V carried = c < s.carry ? c : s.carry;
        V result = a > carried ? a : carried;
        s.carry = __builtin_shuffle(result, Lanes{7, 7, 7, 7, 7, 7, 7, 7});
        if constexpr (kBackward) result = __builtin_shuffle(result, Lanes{7, 6, 5, 4, 3, 2, 1, 0});
        core::simd::store_from(row.marker + x, result);
        s.raised += result > v;
    }
    [[gnu::always_inline]] static void compose(V& a, V& c, const V& before_a,
                                               const V& before_k) noexcept {
        const V reached = c < before_a ? c : before_a;
        a = a > reached ? a : reached;
        c = c < before_k ? c : before_k;
    }
    [[gnu::always_inline]] static float carry_of(const State& s) noexcept { return s.carry[0]; }
    [[gnu::always_inline]] static int raised_of(const State& s) noexcept {
        int sum = 0;
        for (int i = 0; i < kLanes; ++i) sum -= s.raised[i];
        return sum;
    }
};

template <typename Scan, bool kBackward>
[[gnu::always_inline]] inline int raise_row(const Row& row, float* u) noexcept {
    fill_before_max<Scan::kBytes>(row, u);
    const int w = row.width;
    const int blocks_end = w - w % Scan::kLanes;
    // The first pixel of the pass has no left neighbour: min(k, -inf) leaves it at A.
    float carry = -kInf;
    int count = 0;
    typename Scan::State state;
    if constexpr (kBackward) {
        for (int x = w - 1; x >= blocks_end; --x) count += raise_pixel(row, u, x, carry);
        Scan::start(state, carry);
        for (int x = blocks_end - Scan::kLanes; x >= 0; x -= Scan::kLanes)
            Scan::template block<kBackward>(row, u, x, state);
    } else {
        Scan::start(state, carry);
        for (int x = 0; x < blocks_end; x += Scan::kLanes)
            Scan::template block<kBackward>(row, u, x, state);
        carry = Scan::carry_of(state);
        for (int x = blocks_end; x < w; ++x) count += raise_pixel(row, u, x, carry);
    }
    return count + Scan::raised_of(state);
}

template <bool kBackward>
int raise_row_baseline(const Row& row, float* u) noexcept {
    return raise_row<BaselineScan, kBackward>(row, u);
}

// Eight pixels at a time halve the instructions of the passes: those of the background by
// reconstruction of a 2048 x 2048 tile take 0.20 G instead of 0.41 G (callgrind).
template <bool kBackward>
__attribute__((target("avx2"))) int raise_row_avx2(const Row& row, float* u) noexcept {
    return raise_row<Avx2Scan, kBackward>(row, u);
}

// The seeding test of pixel x of the row: one of its causal neighbours (the row before at x - 1,
// x and x + 1, and the pixel before it in the row, as far as they exist and were visited) lies
// below it and below its own mask value.
inline bool seeds(const Row& row, int x) noexcept {
    const float v = row.marker[x];
    const auto below = [v](const float* m, const float* k, int q) {
        return m[q] < v && m[q] < k[q];
    };
    const int back = row.backward ? 1 : -1;  // towards the pixel before in the pass
    const bool first = x == (row.backward ? row.width - 1 : 0);
    const bool last = x == (row.backward ? 0 : row.width - 1);
    if (row.before == nullptr) return !first && below(row.marker, row.mask, x + back);
    const float* mb = row.before;
    const float* kb = row.before_mask;
    if (below(mb, kb, x) || (!last && below(mb, kb, x - back))) return true;
    return !first && (below(mb, kb, x + back) || below(row.marker, row.mask, x + back));
}

// The same test for the four pixels from x on, all off the row's ends, as the bits of a mask
// (bit j for pixel x + j).
inline int seeds_block(const Row& row, int x) noexcept {
    const __m128 v = _mm_loadu_ps(row.marker + x);
    const auto below = [v](const float* m, const float* k, int q) {
        const __m128 mq = _mm_loadu_ps(m + q);
        return _mm_and_ps(_mm_cmplt_ps(mq, v), _mm_cmplt_ps(mq, _mm_loadu_ps(k + q)));
    };
    const int back = row.backward ? 1 : -1;
    __m128 any = below(row.marker, row.mask, x + back);
    if (row.before != nullptr) {
        any = _mm_or_ps(any, _mm_or_ps(below(row.before, row.before_mask, x - 1),
                                       below(row.before, row.before_mask, x)));
        any = _mm_or_ps(any, below(row.before, row.before_mask, x + 1));
    }
    return _mm_movemask_ps(any);
}

// Queues the pixels of the row that pass the seeding test, in the pass's order.
void seed_row(const Row& row, std::int64_t row_index, ReconstructionQueue& queue) {
    const int w = row.width;
    const auto test = [&](int x) {
        if (seeds(row, x)) queue.push(static_cast<std::int32_t>(row_index + x));
    };
    const auto test_block = [&](int x) {
        const int bits = seeds_block(row, x);
        if (bits == 0) return;
        for (int j = 0; j < kLanes; ++j) {
            const int lane = row.backward ? kLanes - 1 - j : j;
            if ((bits >> lane) & 1) queue.push(static_cast<std::int32_t>(row_index + x + lane));
        }
    };
    // Blocks over columns 1 to w - 2; the ends and the rest one by one.
    const int inner = w - 2;
    const int blocks_end = 1 + (inner > 0 ? inner - inner % kLanes : 0);
    if (row.backward) {
        for (int x = w - 1; x >= blocks_end; --x) test(x);
        for (int x = blocks_end - kLanes; x >= 1; x -= kLanes) test_block(x);
        test(0);
    } else {
        test(0);
        for (int x = 1; x < blocks_end; x += kLanes) test_block(x);
        for (int x = blocks_end; x < w; ++x) test(x);
    }
}

// Whether four values hold a NaN or a negative zero.
inline bool unordered_block(const float* p) noexcept {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i magnitude = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF));
    const __m128i nan = _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x7F800000));
    const __m128i negative_zero = _mm_cmpeq_epi32(bits, _mm_set1_epi32(INT32_MIN));
    return _mm_movemask_epi8(_mm_or_si128(nan, negative_zero)) != 0;
}

}  // namespace

bool has_only_ordered_values(const ImageMat<float>& m) noexcept {
    for (int y = 0; y < m.height; ++y) {
        const float* row = m.data + std::ptrdiff_t{y} * m.row_step;
        int x = 0;
        if (m.col_step == 1) {
            for (; x + kLanes <= m.width; x += kLanes) {
                if (unordered_block(row + x)) return false;
            }
        }
        for (; x < m.width; ++x) {
            const float v = row[std::ptrdiff_t{x} * m.col_step];
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            if (v != v || bits == 0x80000000u) return false;
        }
    }
    return true;
}

template <bool kSeedQueue>
int dilate_and_compare_ordered(ImageMat<float>& marker, const ImageMat<float>& mask, bool backward,
                               ReconstructionQueue& queue, float* row_scratch,
                               OrderedPassVectors vectors) {
    const int h = marker.height;
    const int w = marker.width;
    // Row i of the pass, the row before it being row i - 1 of the pass.
    const auto row_of = [&](int i) {
        const int y = backward ? h - 1 - i : i;
        const int before = backward ? y + 1 : y - 1;
        const bool has_before = i > 0;
        return Row{marker.data + std::ptrdiff_t{y} * marker.row_step,
                   mask.data + std::ptrdiff_t{y} * mask.row_step,
                   has_before ? marker.data + std::ptrdiff_t{before} * marker.row_step : nullptr,
                   has_before ? mask.data + std::ptrdiff_t{before} * mask.row_step : nullptr,
                   w,
                   backward};
    };
    using RaiseRow = int (*)(const Row&, float*) noexcept;
    const bool avx2 = vectors == OrderedPassVectors::Widest && core::simd::cpu_has_avx2();
    const RaiseRow raise = backward ? (avx2 ? raise_row_avx2<true> : raise_row_baseline<true>)
                                    : (avx2 ? raise_row_avx2<false> : raise_row_baseline<false>);
    int count = 0;
    for (int i = 0; i < h; ++i) count += raise(row_of(i), row_scratch);
    if constexpr (kSeedQueue) {
        for (int i = 0; i < h; ++i) {
            seed_row(row_of(i), std::int64_t{backward ? h - 1 - i : i} * w, queue);
        }
    }
    return count;
}

template int dilate_and_compare_ordered<false>(ImageMat<float>&, const ImageMat<float>&, bool,
                                               ReconstructionQueue&, float*, OrderedPassVectors);
template int dilate_and_compare_ordered<true>(ImageMat<float>&, const ImageMat<float>&, bool,
                                              ReconstructionQueue&, float*, OrderedPassVectors);

}  // namespace telv::segmentation::detail

#endif  // TELV_ORDERED_RECONSTRUCTION_PASSES
