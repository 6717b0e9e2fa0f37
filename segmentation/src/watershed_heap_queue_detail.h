#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "segmentation/watershed.h"

namespace telv::segmentation::detail {

// The watershed queue of a small part of a flood: a 4-ary max-heap of the items' priorities
// (value key, then insertion number). Priorities are unique, so it pops in the order of
// WatershedQueue.
//
// The radix queue pays where many items share a value or a part's items outgrow the caches.
// Over a Laplacian nearly every value is distinct and the parts are small (a few hundred to a
// few thousand pixels, a few hundred queued at once): the radix queue took the largest key out
// of its levels before almost every pop, a scan with a branch per item that mispredicts. This
// heap sits in the first-level cache and its pop takes no data-dependent branch but the loop's
// end. On the nucleus flood of the segmentation benchmark tile: 0.96 -> 0.74 billion
// instructions, 10.3 -> 7.8 million mispredicted branches, 161 -> 124 ms (least of 8 runs,
// old and new alternating on a busy machine).
class WatershedHeapQueue {
public:
    bool empty() const noexcept { return heap_.empty(); }

    // Drops every item; insertion numbers start again from 0.
    void clear() noexcept {
        heap_.clear();
        pixels_.clear();
    }

    void enqueue(int x, int y, float value) {
        const std::uint64_t priority = watershed_priority(value, pixels_.size());
        pixels_.push_back(Pixel{x, y});
        heap_.push_back(priority);
        sift_up(heap_.size() - 1, priority);
    }

    // Removes and returns the item of the largest priority; the queue must not be empty.
    WatershedQueueItem pop() {
        std::uint64_t* a = heap_.data();
        const std::uint64_t top = a[0];
        const std::uint64_t last = heap_.back();
        heap_.pop_back();
        const std::size_t n = heap_.size();  // items left: the hole at 0 and 1 .. n - 1
        // The hole goes down by the largest child to a leaf, then takes the last item, which
        // rarely rises far. The largest child is chosen by arithmetic on the comparisons,
        // without a branch (they would mispredict half the time).
        std::size_t hole = 0;
        for (std::size_t c = 1; c + 3 < n; c = 4 * hole + 1) {
            const std::uint64_t p0 = a[c], p1 = a[c + 1], p2 = a[c + 2], p3 = a[c + 3];
            const std::size_t i01 = c + std::size_t{p1 > p0};
            const std::size_t i23 = c + 2 + std::size_t{p3 > p2};
            const std::uint64_t v01 = std::max(p0, p1), v23 = std::max(p2, p3);
            std::size_t take23 = 0 - std::size_t{v23 > v01};
            // Opaque to the compiler, which otherwise turns the masks back into a branch.
            asm("" : "+r"(take23));
            hole = i01 ^ ((i01 ^ i23) & take23);
            a[(c - 1) / 4] = v01 ^ ((v01 ^ v23) & take23);
        }
        if (const std::size_t c = 4 * hole + 1; c < n) {  // fewer than four children
            std::size_t best = c;
            for (std::size_t d = c + 1; d < n; ++d) best = a[d] > a[best] ? d : best;
            a[hole] = a[best];
            hole = best;
        }
        if (n != 0) sift_up(hole, last);
        const Pixel p = pixels_[0xFFFFFFFFu - static_cast<std::uint32_t>(top)];
        return WatershedQueueItem{top, p.x, p.y};
    }

    // The heap's next items are not known ahead; a small part's planes stay in the caches.
    template <typename F>
    void look_ahead(F&&) const noexcept {}

private:
    // Moves the hole up past every parent of a smaller priority and stores `priority` there.
    void sift_up(std::size_t hole, std::uint64_t priority) noexcept {
        std::uint64_t* a = heap_.data();
        while (hole > 0 && a[(hole - 1) / 4] < priority) {
            a[hole] = a[(hole - 1) / 4];
            hole = (hole - 1) / 4;
        }
        a[hole] = priority;
    }

    struct Pixel {
        std::int32_t x;
        std::int32_t y;
    };
    // 4-ary, the children of i at 4i + 1 .. 4i + 4, and the priorities alone: eight bytes an
    // item, a node's children in half a cache line. The pixel of an item is found by its
    // insertion number, the low half of its priority.
    std::vector<std::uint64_t> heap_;
    std::vector<Pixel> pixels_;  // by insertion number
};

}  // namespace telv::segmentation::detail
