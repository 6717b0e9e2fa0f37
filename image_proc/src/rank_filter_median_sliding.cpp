// MEDIAN of large kernels by a window sliding over ranks (rank_filter_median_sliding_detail.h).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <type_traits>

#include "core/mat.h"
#include "core/pixel_types.h"
#include "core/simd.h"
#include "rank_filter_detail.h"

namespace telv::image_proc::detail {
namespace {

using core::mat::kInt32Max;

// Kernels of more cells than the largest compiled network slide (2048 x 2048, one thread).
// The compiled networks order a whole vector of columns at once and win up to radius 4
// (float: 99 ms; the window takes 0.17 s at radius 5). From radius 5 (89 cells) the network built
// at run time grows with the area and its time alternates from call to call: float 0.52-0.72 s
// against 0.17 s sliding, uint16 0.25-0.28 s against 0.16 s; uint8 0.12-0.14 s in its fast
// mode (up to 0.6 s on a busy machine) against a steady 0.15 s, and from radius 6 on slower.
constexpr int kMaxNetworkCells = kMaxCompiledNetworkInputs;

// The smallest block side: a block's windows read (side + 2k)^2 cells, so the sort's share of
// the work shrinks with the side, while the ranks' byte set and plane should stay in the
// first- and second-level caches (float, radius 10: sides 32 and 64 within noise of each
// other, 128 about 15 % slower).
constexpr int kMinBlockSide = 64;

template <typename T>
RankKey<T> key_of(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const std::uint32_t negative =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31);
        return bits ^ (negative | 0x80000000u);
    } else {
        return v;
    }
}

// The column extents of the kernel: for column offset d, the largest |dy| whose line reaches d.
std::vector<int> column_heights(const RankKernel& kernel) {
    const int k = kernel.k_radius;
    std::vector<int> heights(static_cast<std::size_t>(2 * k + 1), -1);
    for (int line = 0; line < kernel.k_height; ++line) {
        const int dy = line - k;
        for (int d = -kernel.dx(line); d <= kernel.dx(line); ++d) {
            int& h = heights[static_cast<std::size_t>(d + k)];
            h = std::max(h, dy < 0 ? -dy : dy);
        }
    }
    return heights;
}

// The window's cells and its three steps for a block plane of row stride `stride`.
template <typename T>
void set_plane_stride(SlidingMedian<T>& s, const RankKernel& kernel, int stride) {
    if (s.stride == stride) return;
    s.stride = stride;
    const int k = kernel.k_radius;
    s.window.clear();
    for (WindowStep* step : {&s.right, &s.left, &s.down}) {
        step->leave.clear();
        step->enter.clear();
    }
    for (int line = 0; line < kernel.k_height; ++line) {
        const int row = (line - k) * stride;
        const int dx = kernel.dx(line);
        for (int d = -dx; d <= dx; ++d) s.window.push_back(row + d);
        s.right.leave.push_back(row - dx);
        s.right.enter.push_back(row + dx + 1);
        s.left.leave.push_back(row + dx);
        s.left.enter.push_back(row - dx - 1);
    }
    for (int d = -k; d <= k; ++d) {
        const int h = s.heights[static_cast<std::size_t>(d + k)];
        if (h < 0) continue;
        s.down.leave.push_back(-h * stride + d);
        s.down.enter.push_back((h + 1) * stride + d);
    }
    s.right.move = 1;
    s.left.move = -1;
    s.down.move = stride;
}

// Ranks the `count` cells of the block plane: an LSD radix sort of the cell indices by the
// keys' digits that skips a digit all keys share, whose last pass writes the rank of every
// cell and the value of every rank. Stable, so equal values take increasing ranks in plane
// order.
template <typename T>
void rank_cells(SlidingMedian<T>& s, int count) {
    constexpr int kPasses = kDigitPasses<T>;
    constexpr int kBuckets = 1 << kDigitBits<T>;
    constexpr RankKey<T> kDigit = kBuckets - 1;
    const T* values = s.values.data();
    std::uint32_t* counts[kPasses];
    for (int pass = 0; pass < kPasses; ++pass) counts[pass] = s.counts.data() + pass * kBuckets;
    std::fill(counts[0], counts[0] + kPasses * kBuckets, 0u);
    for (int i = 0; i < count; ++i) {
        const RankKey<T> key = key_of(values[i]);
        for (int pass = 0; pass < kPasses; ++pass)
            ++counts[pass][(key >> (kDigitBits<T> * pass)) & kDigit];
    }
    const RankKey<T> first_key = key_of(values[0]);
    int passes[kPasses];
    int pass_count = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        std::uint32_t* bucket = counts[pass];
        if (bucket[(first_key >> (kDigitBits<T> * pass)) & kDigit] ==
            static_cast<std::uint32_t>(count))
            continue;
        std::uint32_t start = 0;
        for (int b = 0; b < kBuckets; ++b) {
            const std::uint32_t c = bucket[b];
            bucket[b] = start;
            start += c;
        }
        passes[pass_count++] = pass;
    }
    std::uint32_t* ranks = s.ranks.data();
    T* by_rank = s.sorted.data();
    if (pass_count == 0) {  // every cell holds the same key
        for (int i = 0; i < count; ++i) {
            ranks[i] = static_cast<std::uint32_t>(i);
            by_rank[i] = values[i];
        }
        return;
    }
    // Cell indices in the order of the passes so far; the first pass reads them in plane order.
    std::uint32_t* order = s.order.data();
    std::uint32_t* spare = s.spare.data();
    for (int p = 0; p + 1 < pass_count; ++p) {
        const int shift = kDigitBits<T> * passes[p];
        std::uint32_t* bucket = counts[passes[p]];
        for (int j = 0; j < count; ++j) {
            const std::uint32_t i = p == 0 ? static_cast<std::uint32_t>(j) : order[j];
            spare[bucket[(key_of(values[i]) >> shift) & kDigit]++] = i;
        }
        std::swap(order, spare);
    }
    const int shift = kDigitBits<T> * passes[pass_count - 1];
    std::uint32_t* bucket = counts[passes[pass_count - 1]];
    for (int j = 0; j < count; ++j) {
        const std::uint32_t i = pass_count == 1 ? static_cast<std::uint32_t>(j) : order[j];
        const T v = values[i];
        const std::uint32_t rank = bucket[(key_of(v) >> shift) & kDigit]++;
        ranks[i] = rank;
        by_rank[rank] = v;
    }
}

#if defined(__x86_64__)
// The bits of `value` deposited, lowest first, at the set bits of `mask`.
__attribute__((target("bmi2"))) inline std::uint64_t deposit_bits(std::uint64_t value,
                                                                  std::uint64_t mask) {
    return _pdep_u64(value, mask);
}

// The top bits of 64 bytes, the first byte's lowest.
__attribute__((target("avx2"))) inline std::uint64_t byte_signs_avx2(const std::uint8_t* bytes) {
    const auto* p = reinterpret_cast<const __m256i*>(bytes);
    const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_loadu_si256(p)));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_loadu_si256(p + 1)));
    return std::uint64_t{high} << 32 | low;
}
#endif

// The same with the baseline's 16-byte masks.
inline std::uint64_t byte_signs(const std::uint8_t* bytes) {
    std::uint64_t bits = 0;
#if defined(__x86_64__)
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes) + i);
        bits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(v))} << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) bits |= std::uint64_t{bytes[i] >> 7} << i;
#endif
    return bits;
}

// The window as one byte a rank of the block, kMember for the ranks of its cells, read 64 ranks
// (a word) at a time; the word that holds its median, and the count of members in the words
// below it. A step only stores the bytes of the cells that leave and enter, so that cells whose
// ranks share a word never wait for each other as the flips of a bit set's words do through
// memory, and counts those below the median's word. The median's word then moves by population
// counts until it holds rank n/2. Float, radius 10, 2048 x 2048, least of 5 alternating runs:
// 0.157 s against 0.223 s for the bit set whose word moved one at a time.
template <bool kAvx2>
class RankWindow {
public:
    static constexpr std::uint8_t kMember = 0xFF;
    // Empty words the byte set has before its first and after its last word, so that the two
    // words on either side of any word can be read.
    static constexpr int kGuardWords = 2;

    [[gnu::always_inline]] RankWindow(std::uint8_t* members, const std::uint32_t* ranks, int half)
        : members_(members), ranks_(ranks), half_(half) {}

    [[gnu::always_inline]] void add_all(const std::vector<int>& cells, int centre) {
        for (int offset : cells) members_[ranks_[centre + offset]] = kMember;
        word_ = 0;
        before_ = 0;
    }

    [[gnu::always_inline]] void step(const WindowStep& step, int centre) {
        const int n = static_cast<int>(step.leave.size());
        const int* leave = step.leave.data();
        const int* enter = step.enter.data();
        const std::uint32_t* ranks = ranks_ + centre;
        // A rank lies in a word below the median's when it is below that word's first rank.
        const std::uint32_t first = word_ * 64;
        std::uint32_t entered_below = 0;
        std::uint32_t left_below = 0;
        for (int i = 0; i < n; ++i) {
            const std::uint32_t out = ranks[leave[i]];
            const std::uint32_t in = ranks[enter[i]];
            members_[out] = 0;
            members_[in] = kMember;
            left_below += out < first;
            entered_below += in < first;
        }
        before_ += static_cast<int>(entered_below) - static_cast<int>(left_below);
    }

    // The rank of the window's median (rank n/2 of its members).
    [[gnu::always_inline]] std::uint32_t median() {
        // Most steps leave the median within two words of the last one (float, radius 10, on
        // random values: 99 % of them), so those five words are counted at once and the median's
        // chosen among them without a branch that guesses how far it went.
        std::uint64_t bits[kNearWords];
        int below[kNearWords + 1];  // members below each word, and below the last one's end
        const int first = static_cast<int>(word_) - kGuardWords;
        for (int i = 0; i < kNearWords; ++i) bits[i] = word_bits(first + i);
        below[kGuardWords] = before_;
        for (int i = kGuardWords; i > 0; --i) below[i - 1] = below[i] - popcount(bits[i - 1]);
        for (int i = kGuardWords; i < kNearWords; ++i) below[i + 1] = below[i] + popcount(bits[i]);
        if (half_ >= below[0] && half_ < below[kNearWords]) {
            int i = 0;
            for (int j = 1; j < kNearWords; ++j) i += static_cast<int>(half_ >= below[j]);
            word_ = static_cast<std::uint32_t>(first + i);
            before_ = below[i];
            return word_ * 64 + select_bit(bits[i], half_ - below[i]);
        }
        std::uint32_t w = word_;
        int before = before_;
        while (before > half_) before -= popcount(word_bits(static_cast<std::ptrdiff_t>(--w)));
        std::uint64_t held;
        for (;;) {
            held = word_bits(static_cast<std::ptrdiff_t>(w));
            const int c = popcount(held);
            if (before + c > half_) break;
            before += c;
            ++w;
        }
        word_ = w;
        before_ = before;
        return w * 64 + select_bit(held, half_ - before);
    }

    // Empties the window of a block plane of `cells` cells.
    [[gnu::always_inline]] void clear(int cells) {
        std::memset(members_, 0, static_cast<std::size_t>(cells));
    }

private:
    [[gnu::always_inline]] static int popcount(std::uint64_t w) { return __builtin_popcountll(w); }
    // The members of word w, rank 64 w the lowest bit.
    [[gnu::always_inline]] std::uint64_t word_bits(std::ptrdiff_t w) const {
        const std::uint8_t* bytes = members_ + w * 64;
#if defined(__x86_64__)
        if constexpr (kAvx2) return byte_signs_avx2(bytes);
#endif
        return byte_signs(bytes);
    }
    // The position of set bit j (0 the lowest) of `bits`.
    [[gnu::always_inline]] static std::uint32_t select_bit(std::uint64_t bits, int j) {
#if defined(__x86_64__)
        if constexpr (kAvx2) {
            return static_cast<std::uint32_t>(
                __builtin_ctzll(deposit_bits(std::uint64_t{1} << j, bits)));
        }
#endif
        for (; j > 0; --j) bits &= bits - 1;
        return static_cast<std::uint32_t>(__builtin_ctzll(bits));
    }

    static constexpr int kNearWords = 2 * kGuardWords + 1;

    std::uint8_t* members_;
    const std::uint32_t* ranks_;
    int half_;
    std::uint32_t word_ = 0;
    int before_ = 0;
};

constexpr std::size_t kMemberGuardBytes = RankWindow<false>::kGuardWords * 64;

// The medians of the block of rows x cols outputs whose plane is ranked, into `out` (row
// stride `out_stride`), walking the rows left to right and right to left in turn.
template <bool kAvx2, typename T>
[[gnu::always_inline]] inline void block_medians(SlidingMedian<T>& s, const RankKernel& kernel,
                                                 int rows, int cols, T* out, int out_stride,
                                                 int cells) {
    RankWindow<kAvx2> window(s.members.data() + kMemberGuardBytes, s.ranks.data(),
                             kernel.n_points / 2);
    const T* by_rank = s.sorted.data();
    const int k = kernel.k_radius;
    int centre = k * s.stride + k;
    window.add_all(s.window, centre);
    out[0] = by_rank[window.median()];
    for (int y = 0; y < rows; ++y) {
        T* row = out + static_cast<std::ptrdiff_t>(y) * out_stride;
        if (y > 0) {
            window.step(s.down, centre);
            centre += s.down.move;
        }
        const bool rightwards = y % 2 == 0;
        int x = rightwards ? 0 : cols - 1;
        if (y > 0) row[x] = by_rank[window.median()];
        const WindowStep& step = rightwards ? s.right : s.left;
        for (int i = 1; i < cols; ++i) {
            window.step(step, centre);
            centre += step.move;
            x += step.move;
            row[x] = by_rank[window.median()];
        }
    }
    window.clear(cells);
}

// The walk compiled for the baseline and for processors with AVX2 and the bit instructions of
// its generation: a word's members in two byte-sign masks, shifts by a register without the
// flags' extra micro-operations, and bit scans, counts and deposits in one instruction.
template <typename T>
void block_medians_baseline(SlidingMedian<T>& s, const RankKernel& kernel, int rows, int cols,
                            T* out, int out_stride, int cells) {
    block_medians<false>(s, kernel, rows, cols, out, out_stride, cells);
}

#if defined(__x86_64__)
// Flattened, so that the AVX2 helpers the window calls are inlined here, where the target
// allows them.
template <typename T>
__attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt"), flatten)) void block_medians_avx2(
    SlidingMedian<T>& s, const RankKernel& kernel, int rows, int cols, T* out, int out_stride,
    int cells) {
    block_medians<true>(s, kernel, rows, cols, out, out_stride, cells);
}
#endif

template <typename T>
void walk_block(SlidingMedian<T>& s, const RankKernel& kernel, int rows, int cols, T* out,
                int out_stride, int cells) {
#if defined(__x86_64__)
    if (s.vector_walk) {
        block_medians_avx2(s, kernel, rows, cols, out, out_stride, cells);
        return;
    }
#endif
    block_medians_baseline(s, kernel, rows, cols, out, out_stride, cells);
}

}  // namespace

template <typename T>
int sliding_median_side(const RankKernel& kernel, int width) {
    if (kernel.n_points <= kMaxNetworkCells) return 0;
    const std::int64_t side = std::max(kMinBlockSide, 2 * kernel.k_radius);
    const std::int64_t cache_width = width + 2 * static_cast<std::int64_t>(kernel.k_radius);
    if ((kernel.k_height + side - 1) * cache_width > kInt32Max) return 0;
    return static_cast<int>(side);
}

template <typename T>
bool allocate_sliding_median(SlidingMedian<T>& s, const RankKernel& kernel, int side, int width) {
    s.side = side;
    s.vector_walk = core::simd::cpu_has_avx2() && core::simd::cpu_has_bit_instructions();
    const std::size_t plane = static_cast<std::size_t>(side) + 2 * kernel.k_radius;
    const std::size_t cells = plane * plane;
    const auto lines = static_cast<std::size_t>(kernel.k_height);
    s.heights = column_heights(kernel);
    s.window.reserve(static_cast<std::size_t>(kernel.n_points));
    for (WindowStep* step : {&s.right, &s.left, &s.down}) {
        step->leave.reserve(lines);
        step->enter.reserve(lines);
    }
    return s.counts.allocate(static_cast<std::size_t>(kDigitPasses<T>) << kDigitBits<T>) &&
           s.band.allocate(static_cast<std::size_t>(side) * static_cast<std::size_t>(width)) &&
           s.values.allocate(cells) && s.order.allocate(cells) && s.spare.allocate(cells) &&
           s.ranks.allocate(cells) && s.sorted.allocate(cells) &&
           s.members.allocate((cells + 63) / 64 * 64 + 2 * kMemberGuardBytes);
}

template <typename T>
void sliding_median_band(RankWorkspace<T>& ws, int rows) {
    SlidingMedian<T>& s = ws.sliding;
    const RankKernel& kernel = ws.kernel;
    const int k = kernel.k_radius;
    const int plane_rows = rows + 2 * k;
    for (int x0 = 0; x0 < ws.width; x0 += s.side) {
        const int cols = std::min(s.side, ws.width - x0);
        const int stride = cols + 2 * k;
        set_plane_stride(s, kernel, stride);
        // Cache column x0 + c holds image column x0 + c - k.
        for (int r = 0; r < plane_rows; ++r) {
            std::memcpy(s.values.data() + static_cast<std::ptrdiff_t>(r) * stride,
                        ws.cache.row_at(r - k) + x0, static_cast<std::size_t>(stride) * sizeof(T));
        }
        const int cells = plane_rows * stride;
        rank_cells(s, cells);
        walk_block(s, kernel, rows, cols, s.band.data() + x0, ws.width, cells);
    }
}

#define TELV_INSTANTIATE_SLIDING_MEDIAN(T)                                                         \
    template int sliding_median_side<T>(const RankKernel&, int);                                   \
    template bool allocate_sliding_median(SlidingMedian<T>&, const RankKernel&, int, int);         \
    template void sliding_median_band(RankWorkspace<T>&, int);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_SLIDING_MEDIAN)
#undef TELV_INSTANTIATE_SLIDING_MEDIAN

}  // namespace telv::image_proc::detail
