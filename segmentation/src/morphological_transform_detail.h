#pragma once

#include <cstdint>
#include <vector>

#include "core/mat.h"

// The pieces of the hybrid reconstruction by dilation, exposed to its tests.
namespace telv::segmentation::detail {

// FIFO queue of pixel indexes y * W + x over a caller's int32 buffer. Entries [head, tail) are
// live. When the buffer is full, the live entries move to its front if enough of it has been
// popped; otherwise (or without a buffer) the queue continues in `spill`, storage of its own
// that doubles as it fills. Order of the entries is kept either way.
struct ReconstructionQueue {
    std::int32_t* items = nullptr;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::uint64_t capacity = 0;
    std::vector<std::int32_t> spill;
    bool dropped = false;  // an index was lost: storage for more could not be allocated

    bool empty() const noexcept { return head == tail; }
    std::int32_t pop() noexcept { return items[head++]; }

    void push(std::int32_t index) {
        if (tail == capacity && !make_room()) {
            dropped = true;
            return;
        }
        items[tail++] = index;
    }

private:
    bool make_room();
};

// One scanning pass of the marker under the mask: raster (backward false: rows top to bottom,
// each left to right) or anti-raster (the same on the image turned by half a turn). A pixel
// takes min(max of its causal neighbours, its mask value) when that is above its value; the
// causal neighbours are those already visited in the pass (up-left, up, up-right, left for the
// raster pass), values raised earlier in the pass included. Returns the number of pixels
// raised, or -1 after an error record (an empty marker or mask, different shapes, or more
// than one channel).
//
// kSeedQueue: after its update, a pixel is also appended to `queue` when a causal neighbour q
// has marker[q] < marker[p] and marker[q] < mask[q]. Without it the queue is not touched.
template <bool kSeedQueue>
int dilate_and_compare(core::mat::ImageMat<float>& marker, const core::mat::ImageMat<float>& mask,
                       bool backward, ReconstructionQueue& queue);

// The passes over ordered values are written with SSE2, which every x86-64 processor has;
// elsewhere every pass goes pixel by pixel.
#if defined(__SSE2__)
#define TELV_ORDERED_RECONSTRUCTION_PASSES 1
#else
#define TELV_ORDERED_RECONSTRUCTION_PASSES 0
#endif

#if TELV_ORDERED_RECONSTRUCTION_PASSES
// Whether the plane holds no NaN and no negative zero: its values are totally ordered and two
// equal values have the same bits.
bool has_only_ordered_values(const core::mat::ImageMat<float>& m) noexcept;

// The vectors of the ordered passes: the widest the processor has (AVX2's eight floats, or the
// baseline's four), or the baseline's whatever the processor.
enum class OrderedPassVectors { Widest, Baseline };

// dilate_and_compare for a marker and a mask that pass has_only_ordered_values, with rows of
// column step 1 and at least two columns: the same values, count and queue, computed four or
// eight pixels at a time. `row_scratch` holds width floats.
template <bool kSeedQueue>
int dilate_and_compare_ordered(core::mat::ImageMat<float>& marker,
                               const core::mat::ImageMat<float>& mask, bool backward,
                               ReconstructionQueue& queue, float* row_scratch,
                               OrderedPassVectors vectors = OrderedPassVectors::Widest);
#endif

// Pops indexes until the queue is empty; each raises its 8-neighbours q (left, up-left,
// down-left, right, up-right, down-right, up, down) with marker[q] < its value and marker[q] <
// mask[q] to min(its value, mask[q]) and queues them.
void propagate_reconstruction_queue(core::mat::ImageMat<float>& marker,
                                    const core::mat::ImageMat<float>& mask,
                                    ReconstructionQueue& queue);

}  // namespace telv::segmentation::detail
