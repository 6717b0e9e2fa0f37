#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/mat.h"
#include "core/status.h"

namespace telv::segmentation {

// The order of image values as unsigned numbers: NaN below every number, -0 equal to +0.
inline std::uint32_t watershed_value_key(float value) noexcept {
    std::uint32_t key = 0;  // NaN
    if (value == value) {
        std::uint32_t bits;
        const float canonical = value == 0.0f ? 0.0f : value;
        std::memcpy(&bits, &canonical, sizeof bits);
        key = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    }
    return key;
}

// The flood order of a queued pixel as one unsigned number: larger leaves the queue first.
// The high 32 bits order the image values (NaN below every number, -0 equal to +0), the low 32
// bits hold the complement of the insertion number, so that equal values leave in the order
// they were queued. Insertion numbers stay below 2^32 because a pixel is queued at most once
// and an image holds at most INT32_MAX pixels.
inline std::uint64_t watershed_priority(float value, std::uint64_t order) noexcept {
    return (std::uint64_t{watershed_value_key(value)} << 32) |
           (0xFFFFFFFFu - static_cast<std::uint32_t>(order));
}

// One queued pixel of the watershed flood.
struct WatershedQueueItem {
    std::uint64_t priority;  // watershed_priority(image value when queued, insertion number)
    std::int32_t x;
    std::int32_t y;
};

// The priority queue of one watershed call, and its visited plane (uint8, the image's height
// and width, one channel, LayoutRight): 1 for a pixel that was excluded by the threshold, is a
// seed or was queued, which is then never queued again. pop() returns the item of the largest
// priority.
//
// The flood mostly descends: an item pushed after a pop rarely ranks above it. So the bulk of
// the items sits in a radix heap on their value keys (the high half of the priority), relative
// to the key of the last items taken from it (`last_key_`): an item of key k below it lies in
// level 31 - clz(k ^ last_key_), the highest bit in which the two differ, and taking the
// largest key only moves the other items of its level to lower levels. Every access is
// sequential, where a binary heap of the flood's half a million items misses the cache on
// every level: on the benchmark tile the flood takes about a quarter less time than with the
// standard binary heap.
//
// Items taken from the levels are already in the order they leave: a level holds its items in
// insertion order (pushes append, and a level only receives moved items while it is empty), so
// those of the largest key come out by insertion number, and every later key ranks below them.
// They wait in a first-in-first-out run (`ready_`), which items of key == last_key_ join at its
// tail, since they were queued last. Only an item of a larger key (the flood climbs) goes into
// a small 4-ary heap by full priority (`climb_`), and pop() takes the larger of its top and the
// run's head. A flood over a distance map queues a whole ring of equal distances at once: the
// run serves it in order where a heap of the ring's items sifted through megabytes on every
// pop (the cell flood of the 20x benchmark tile: 304 -> 161 ms).
class WatershedQueue {
public:
    core::mat::ImageMat<std::uint8_t> visited;
    std::uint64_t next_order = 0;

    bool empty() const noexcept {
        return head_ == ready_.size() && climb_.empty() && levels_in_use_ == 0;
    }
    std::size_t size() const noexcept;

    // Drops every item; the first level to fill reserves room for `items` of them (the flood
    // starts from the seeded border and seed neighbours, which share one or two levels).
    void reset(std::size_t items);

    // Forgets the key of the items taken last; the queue must be empty. Keys of any size then
    // go to the levels again, where after a descent they would rank as climbing.
    void restart() noexcept;

    // Removes and returns the item of the largest priority; the queue must not be empty.
    WatershedQueueItem pop();

    // Calls `on_next` once with each item of the run that will leave the queue within the
    // next kLookAhead pops unless the flood climbs meanwhile: the pixels whose memory the flood
    // fetches ahead (a value-ordered flood jumps across its part of the image).
    template <typename F>
    void look_ahead(F&& on_next) {
        const std::size_t end = std::min(ready_.size(), head_ + kLookAhead);
        for (std::size_t i = std::max(fetched_, head_); i < end; ++i) on_next(ready_[i]);
        fetched_ = std::max(fetched_, end);
    }

    // Queues (x, y) with its image value and the next insertion number, and marks it visited.
    void push(int x, int y, const core::mat::ImageMat<float>& image);
    // Queues (x, y) with the given value and the next insertion number; the visited flag is the
    // caller's.
    void enqueue(int x, int y, float value) {
        insert(WatershedQueueItem{watershed_priority(value, next_order++), x, y});
    }

    // Queues every unvisited pixel of the 3 x 3 window around (x, y), clipped to the image, in
    // row-major order (the row above left to right, left, right, the row below).
    void push_unvisited_8_neighbors(int x, int y, const core::mat::ImageMat<float>& image);

private:
    static constexpr int kLevels = 32;
    // A few pops ahead. Taking keys from the levels early to fetch further made items of the
    // keys in between climb; the run alone is long only in floods over a distance map, whose
    // large parts it serves (no gain measured on the 20x tile, whose parts stay in the caches).
    static constexpr std::size_t kLookAhead = 8;
    // The run's consumed front is dropped once it is this long and half the run.
    static constexpr std::size_t kCompactAt = 4096;

    std::vector<WatershedQueueItem> levels_[kLevels];
    std::uint32_t levels_in_use_ = 0;  // bit l: levels_[l] is not empty
    // No key reaches it: the largest value's key is +inf's, 0xFF800000.
    std::uint32_t last_key_ = 0xFFFFFFFFu;
    std::vector<WatershedQueueItem> ready_;  // [head_, size): the run, in leaving order
    std::size_t head_ = 0;
    std::size_t fetched_ = 0;                // ready_[.. fetched_) went through look_ahead
    std::vector<WatershedQueueItem> climb_;  // 4-ary max-heap of the items of key > last_key_
    std::size_t reserve_hint_ = 0;

    void insert(const WatershedQueueItem& item);
    // Appends to the run, first dropping its consumed front when that is long.
    void append_ready(const WatershedQueueItem& item);
    void climb_push(const WatershedQueueItem& item);
    WatershedQueueItem climb_pop();
    // Moves every item of the largest key in the levels to the run's tail.
    void take_largest_key();
};

// Seeds `queue` for a flood of `image` (float, one channel) from the seeds of `labels` (label
// type L; it must have the image's height and width and one channel; non-zero is a label, NaN
// included for float). Clears the visited plane (reshaping it to the image when its shape
// differs), then, in raster order, marks every pixel with value <= threshold and every seed
// visited, and queues every other pixel on the image border or with a labelled 4-neighbour. Room
// for estimate_enqueue_rate * height * width items is reserved first; a rate outside (0, 1) is
// replaced by 0.2 with a warning. An image without exactly one channel is refused with an
// error record and the queue is left as it was. A visited plane that cannot be allocated is
// left empty and nothing is queued.
template <typename L>
void initialize(WatershedQueue& queue, const core::mat::ImageMat<float>& image,
                const core::mat::ImageMat<L>& labels, float threshold, float estimate_enqueue_rate);

// Writes the first present label among the 4-neighbours of (x, y) inside `labels` (order
// left, right, up, down) to `out`, 0 when there is none. True when at least one was found and
// all found labels equal the first. A float NaN label counts as found but agrees with nothing,
// not even when it is the only one, so the flood never grows a NaN seed.
template <typename L>
bool agree_4_neighbor_labels(const core::mat::ImageMat<L>& labels, int x, int y, L& out);

enum class WatershedConnectivity { Four, Eight };

// The queue of a 4-connected flood. Buckets: one first-in-first-out bucket per distinct value
// of the flooded pixels, which pays when they are few (a distance map). Heap: a heap of
// priorities per part of the flood, which pays when the parts are small and their values
// distinct (a Laplacian). General: the radix queue, for large parts. The flood is the same
// with any queue.
// Automatic takes the buckets for at most kWatershedBucketedKeys distinct values, otherwise
// the heap for the parts of at most kWatershedHeapPartPixels pixels and the general queue for
// the others. The 8-connected flood always takes the general queue.
enum class WatershedQueueChoice { Automatic, General, Buckets, Heap };
inline constexpr std::size_t kWatershedBucketedKeys = 4096;
inline constexpr std::size_t kWatershedHeapPartPixels = std::size_t{1} << 16;

// The flood behind watershed_transform, for one connectivity.
template <WatershedConnectivity kConnectivity, typename L>
core::base::Status::ErrorCode watershed_transform_impl(
    const core::mat::ImageMat<float>& image, core::mat::ImageMat<L>& labels,
    std::uint8_t* visited_buffer, float threshold,
    WatershedQueueChoice choice = WatershedQueueChoice::Automatic);

// Marker watershed by priority flood. The non-zero values of `labels` are seeds; every pixel
// of `image` (float, one channel, any layout) whose value exceeds `threshold` (NaN always does)
// and that can be reached from the image border or a seed is flooded, larger values first and
// equal values in the order they were queued, and written into `labels`. Seeds and pixels at
// or below the threshold are never written. Labels are copied, never made up.
//
//   4-connected: a pixel takes the label of its labelled 4-neighbours when they all agree and
//     then queues its unvisited 4-neighbours (up, left, right, down); otherwise it keeps 0 and
//     queues nothing, which draws a 0 line where two labels meet. A border pixel that leaves
//     the queue before a neighbour is labelled keeps 0.
//   8-connected: a pixel takes the last present label of its 3 x 3 window in row-major order,
//     0 when there is none, and always queues its unvisited 8-neighbours; no lines.
//
// labels: L = int32 (the pipeline's), int16, uint8 or float; a labels image of another shape
// is reshaped to the image's height x width x 1 and zero-filled before it is read.
// visited_buffer: null, or height * width bytes that are cleared and then hold the final
// visited flags (1 excluded, seed or queued); otherwise a plane is allocated for the call.
//
// Codes: InvalidMatShape when the image has not exactly one channel (an empty image included;
// nothing is touched), when the labels image or the visited plane cannot be allocated, or when
// the queue cannot grow (an error is logged; labels keep what was written so far).
template <typename L>
core::base::Status::ErrorCode watershed_transform(const core::mat::ImageMat<float>& image,
                                                  core::mat::ImageMat<L>& labels,
                                                  bool eight_connected,
                                                  std::uint8_t* visited_buffer, float threshold);

}  // namespace telv::segmentation
