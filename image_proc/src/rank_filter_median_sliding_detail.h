#pragma once

// The median of large kernels by a window that slides over ranks: the output is cut into
// square blocks; the input cells a block's windows reach are ranked once by a radix sort
// (distinct ranks, ties in any order), and the window then walks the block in a serpentine,
// each step marking and clearing the ranks of the cells that enter and leave it in a byte set
// of the block's ranks. The median is the member of rank n/2, found from the 64 ranks (a word)
// that held it at the step before. A step costs two updates per kernel line, so the cost grows
// with the radius instead of with the kernel's area, and it is the same for every pixel type:
// only the sort sees the values.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "filter_scratch_detail.h"

namespace telv::image_proc::detail {

struct RankKernel;

// The unsigned key of a pixel type whose order is the order of its values: the value itself
// for integers, the bits of a float with the sign folded in (-0.0f before 0.0f, NaN at the
// ends; a window holding either is finished by the partition).
template <typename T>
using RankKey =
    std::conditional_t<sizeof(T) == 1, std::uint8_t,
                       std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>>;

// The digits of the radix sort that ranks a block: bytes for the integer types; for float keys
// three digits of 11, 11 and 10 bits, a pass fewer than bytes (float, radius 10: the sort from
// 21 % of the time to 17 %).
template <typename T>
constexpr int kDigitBits = sizeof(RankKey<T>) == 4 ? 11 : 8;
template <typename T>
constexpr int kDigitPasses =
    (8 * static_cast<int>(sizeof(RankKey<T>)) + kDigitBits<T> - 1) / kDigitBits<T>;

// The cells that leave and enter the window in one step, as offsets from its centre in the
// block plane (row stride `stride`) before the step, and where the centre moves.
struct WindowStep {
    std::vector<int> leave;
    std::vector<int> enter;
    int move = 0;
};

// Scratch of the sliding median for one call: sized once for the largest block.
template <typename T>
struct SlidingMedian {
    int side = 0;           // output rows and columns of a block; 0 when MEDIAN runs the networks
    ScratchBuffer<T> band;  // `side` output rows, width pixels each
    // Per cell of the block plane, (side + 2k) rows of (side + 2k) columns at most.
    ScratchBuffer<T> values;
    ScratchBuffer<std::uint32_t> order;  // cells by rank, and the radix sort's other half
    ScratchBuffer<std::uint32_t> spare;
    ScratchBuffer<std::uint32_t> ranks;   // the rank of every cell
    ScratchBuffer<T> sorted;              // the value of every rank
    ScratchBuffer<std::uint32_t> counts;  // the sort's count of every digit value, per pass
    // One byte a rank of the block, in whole words of 64 between empty guard words: 0xFF for
    // the ranks in the window.
    ScratchBuffer<std::uint8_t> members;
    // Whether blocks walk with AVX2 and BMI2, which the processor has; else the baseline walk
    // (a test may choose it).
    bool vector_walk = false;
    // The window's cells at the first output of a block, and its steps, for plane `stride`
    // (room reserved for the kernel, so that a new stride allocates nothing).
    int stride = 0;
    std::vector<int> heights;  // per column offset d + k, the kernel's largest |dy| there
    std::vector<int> window;
    WindowStep right;
    WindowStep left;
    WindowStep down;
};

// The block side for the sliding median of `kernel` on a `width`-pixel image, or 0 when the
// kernel is small enough for the selection networks or the cache that reads a block's rows
// ahead would not fit int32 offsets.
template <typename T>
int sliding_median_side(const RankKernel& kernel, int width);

// Sizes the scratch for blocks of `side` (from sliding_median_side, not 0).
template <typename T>
bool allocate_sliding_median(SlidingMedian<T>& s, const RankKernel& kernel, int side, int width);

}  // namespace telv::image_proc::detail
