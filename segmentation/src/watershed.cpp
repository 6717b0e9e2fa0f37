#include "segmentation/watershed.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "core/pixel_types.h"
#include "utils/logger.h"
#include "watershed_bucket_queue_detail.h"
#include "watershed_heap_queue_detail.h"

namespace telv::segmentation {

using core::base::Status;
using core::mat::ImageMat;
using core::mat::LayoutRight;

namespace {

template <typename L>
bool present(L label) noexcept {
    return label != L(0);  // a float NaN label is present
}

std::uint32_t key_of(const WatershedQueueItem& item) noexcept {
    return static_cast<std::uint32_t>(item.priority >> 32);
}

int level_of(std::uint32_t key, std::uint32_t last_key) noexcept {
    return 31 - __builtin_clz(key ^ last_key);
}

}  // namespace

std::size_t WatershedQueue::size() const noexcept {
    std::size_t n = ready_.size() - head_ + climb_.size();
    for (const auto& level : levels_) n += level.size();
    return n;
}

void WatershedQueue::reset(std::size_t items) {
    for (auto& level : levels_) level.clear();
    ready_.clear();
    climb_.clear();
    restart();
    reserve_hint_ = items;
}

void WatershedQueue::restart() noexcept {
    head_ = ready_.size();
    fetched_ = head_;
    levels_in_use_ = 0;
    last_key_ = 0xFFFFFFFFu;
}

void WatershedQueue::append_ready(const WatershedQueueItem& item) {
    if (head_ >= kCompactAt && 2 * head_ >= ready_.size()) {
        ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(head_));
        fetched_ = fetched_ > head_ ? fetched_ - head_ : 0;
        head_ = 0;
    }
    ready_.push_back(item);
}

void WatershedQueue::climb_push(const WatershedQueueItem& item) {
    std::size_t i = climb_.size();
    climb_.push_back(item);
    while (i > 0) {
        const std::size_t parent = (i - 1) / 4;
        if (climb_[parent].priority >= item.priority) break;
        climb_[i] = climb_[parent];
        i = parent;
    }
    climb_[i] = item;
}

WatershedQueueItem WatershedQueue::climb_pop() {
    const WatershedQueueItem top = climb_.front();
    const WatershedQueueItem last = climb_.back();
    climb_.pop_back();
    const std::size_t n = climb_.size();
    if (n == 0) return top;
    std::size_t i = 0;
    for (;;) {
        const std::size_t first = 4 * i + 1;
        if (first >= n) break;
        std::size_t best = first;
        const std::size_t end = std::min(first + 4, n);
        for (std::size_t c = first + 1; c < end; ++c) {
            best = climb_[c].priority > climb_[best].priority ? c : best;
        }
        if (climb_[best].priority <= last.priority) break;
        climb_[i] = climb_[best];
        i = best;
    }
    climb_[i] = last;
    return top;
}

void WatershedQueue::insert(const WatershedQueueItem& item) {
    const std::uint32_t key = key_of(item);
    if (key > last_key_) {
        climb_push(item);
        return;
    }
    if (key == last_key_) {
        append_ready(item);  // the run's tail holds key last_key_: this one was queued last
        return;
    }
    const int l = level_of(key, last_key_);
    std::vector<WatershedQueueItem>& level = levels_[l];
    if (reserve_hint_ != 0 && level.capacity() == 0) {
        level.reserve(reserve_hint_);
        reserve_hint_ = 0;
    }
    level.push_back(item);
    levels_in_use_ |= 1u << l;
}

void WatershedQueue::take_largest_key() {
    // The lowest non-empty level holds the largest keys: they share the most leading bits with
    // last_key_.
    const int l = __builtin_ctz(levels_in_use_);
    std::vector<WatershedQueueItem>& level = levels_[l];
    std::uint32_t largest = 0;
    for (const WatershedQueueItem& item : level) largest = std::max(largest, key_of(item));
    last_key_ = largest;
    levels_in_use_ &= ~(1u << l);
    // The other items differ from the new last_key_ in a lower bit; those levels are empty.
    for (const WatershedQueueItem& item : level) {
        const std::uint32_t key = key_of(item);
        if (key == largest) {
            append_ready(item);
        } else {
            const int to = level_of(key, largest);
            levels_[to].push_back(item);
            levels_in_use_ |= 1u << to;
        }
    }
    level.clear();
}

WatershedQueueItem WatershedQueue::pop() {
    if (head_ == ready_.size() && climb_.empty()) take_largest_key();
    if (!climb_.empty() &&
        (head_ == ready_.size() || climb_.front().priority > ready_[head_].priority)) {
        return climb_pop();
    }
    const WatershedQueueItem top = ready_[head_++];
    if (head_ == ready_.size()) {
        ready_.clear();
        head_ = 0;
        fetched_ = 0;
    }
    return top;
}

void WatershedQueue::push(int x, int y, const ImageMat<float>& image) {
    enqueue(x, y, image.at(y, x));
    visited.at(y, x) = 1;
}

void WatershedQueue::push_unvisited_8_neighbors(int x, int y, const ImageMat<float>& image) {
    const int y0 = std::max(y - 1, 0), y1 = std::min(y + 1, image.height - 1);
    const int x0 = std::max(x - 1, 0), x1 = std::min(x + 1, image.width - 1);
    for (int yy = y0; yy <= y1; ++yy) {
        for (int xx = x0; xx <= x1; ++xx) {
            if ((yy != y || xx != x) && visited.at(yy, xx) == 0) push(xx, yy, image);
        }
    }
}

namespace {

// A plane's elements through steps held in locals: a label written through the plane's own
// pointer could alias its step fields, which would then be read again for every access.
template <typename T>
struct Steps {
    T* data;
    std::ptrdiff_t row;
    std::ptrdiff_t col;

    template <typename U>
    explicit Steps(U& m) noexcept : data(m.data), row(m.row_step), col(m.col_step) {}
    T* at(int y, int x) const noexcept {
        return data + static_cast<std::ptrdiff_t>(y) * row + static_cast<std::ptrdiff_t>(x) * col;
    }
};

// Rules 1 and 2 of the seeding: a pixel at or below the threshold, or a seed, is visited from
// the start and never queued. Both tests are made (no branch), so that rows vectorise.
template <typename L>
bool excluded_or_seed(float value, L label, float threshold) noexcept {
    return (threshold >= value) | present(label);
}

// Rules 3 and 4, for a pixel that is neither: queued at the start when it lies on the border
// or has a labelled 4-neighbour (labels at `label`, the pixel's element).
template <typename LabelSteps, typename L>
bool queued_at_start(const LabelSteps& labels, const L* label, int x, int y, int h,
                     int w) noexcept {
    return y == 0 || y == h - 1 || x == 0 || x == w - 1 || present(label[labels.col]) ||
           present(label[-labels.col]) || present(label[-labels.row]) || present(label[labels.row]);
}

// Empties the queue with room for rate * height * width items (a rate outside (0, 1) is
// replaced by 0.2 with a warning) and gives it a cleared visited plane of the image's shape.
// False when the plane cannot be allocated (resize has logged).
bool prepare_queue(WatershedQueue& queue, int h, int w, float estimate_enqueue_rate) {
    float rate = estimate_enqueue_rate;
    if (rate <= 0.0f || rate >= 1.0f) {
        TELV_LOG_FOR("initialize", spdlog::level::warn,
                     "get invalid estimate_enqueue_rate %f,we will set 0.2 as default!");
        rate = 0.2f;
    }
    // A NaN rate passes the range test above; it reserves nothing.
    const float wanted = static_cast<float>(std::int64_t{h} * w) * rate;
    queue.reset(wanted >= 1.0f ? static_cast<std::size_t>(wanted) : 0);
    if (!queue.visited.same_shape(h, w, 1) && !queue.visited.resize(h, w, 1, true)) return false;
    std::memset(queue.visited.data, 0, static_cast<std::size_t>(queue.visited.element_count()));
    return true;
}

}  // namespace

template <typename L>
void initialize(WatershedQueue& queue, const ImageMat<float>& image, const ImageMat<L>& labels,
                float threshold, float estimate_enqueue_rate) {
    if (image.channels != 1) {
        TELV_LOG_ERROR("the watershed only suppot single channel image now...");
        return;
    }
    if (!prepare_queue(queue, image.height, image.width, estimate_enqueue_rate)) return;
    const Steps<const L> label_steps(labels);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const L* label = label_steps.at(y, x);
            if (excluded_or_seed(image.at(y, x), *label, threshold)) {
                queue.visited.at(y, x) = 1;  // never queued
            } else if (queued_at_start(label_steps, label, x, y, image.height, image.width)) {
                queue.push(x, y, image);
            }
        }
    }
}

namespace {

// The agreement test of the 4-connected flood at the element `label` of a plane with the given
// steps, the neighbours outside the plane left out: collects the present labels left, right,
// up, down; the first goes to `out` (0 when none), and the result is true when there is one
// and all equal it. A float NaN label is present but agrees with nothing, itself included, so
// a NaN seed never grows and a pixel beside one stays on the line. Always inlined: it is the
// flood's step for each pixel, which the compiler otherwise calls.
template <typename L>
[[gnu::always_inline]] inline bool agree_around(const L* label, std::ptrdiff_t row,
                                                std::ptrdiff_t col, bool up, bool left, bool right,
                                                bool down, L& out) noexcept {
    L found[4];
    int n = 0;
    if (left && present(label[-col])) found[n++] = label[-col];
    if (right && present(label[col])) found[n++] = label[col];
    if (up && present(label[-row])) found[n++] = label[-row];
    if (down && present(label[row])) found[n++] = label[row];
    out = n > 0 ? found[0] : L(0);
    bool agree = n > 0;
    // A NaN among the others already fails the comparison with the first; only a NaN first
    // label needs its own test.
    if constexpr (std::is_floating_point_v<L>) agree = agree && found[0] == found[0];
    for (int i = 1; i < n; ++i) agree = agree && found[i] == found[0];
    return agree;
}

// agree_around for a pixel off the plane's border, whose four neighbours are all read: the
// same result without a branch on the labels. The flood meets labelled and unlabelled
// neighbours in no pattern a predictor learns: on the 1.8 million pops of the nucleus flood of
// the segmentation benchmark tile, the branches of agree_around mispredicted 2.6 million
// times, the select and the one test of its result 0.15 million.
template <typename L>
[[gnu::always_inline]] inline bool agree_inside(const L* label, std::ptrdiff_t row,
                                                std::ptrdiff_t col, L& out) noexcept {
    const L left = label[-col], right = label[col], up = label[-row], down = label[row];
    // Selects in reverse order, each a conditional move.
    L first = down;
    first = present(up) ? up : first;
    first = present(right) ? right : first;
    first = present(left) ? left : first;
    out = first;
    // A present label that differs from the first fails; a NaN differs from itself, so a NaN
    // among them, the first included, fails too.
    const auto fits = [first](L l) { return !present(l) | (l == first); };
    return present(first) & fits(left) & fits(right) & fits(up) & fits(down);
}

}  // namespace

template <typename L>
bool agree_4_neighbor_labels(const ImageMat<L>& labels, int x, int y, L& out) {
    return agree_around(&labels.at(y, x), labels.row_step, labels.col_step, y > 0, x > 0,
                        x < labels.width - 1, y < labels.height - 1, out);
}

namespace {

// The rows above, at and below (x, y) of a plane, fetched ahead of use.
template <typename T>
void prefetch_rows(const ImageMat<T>& m, int x, int y) {
    const T* p = &m.at(y, x);
    __builtin_prefetch(p);
    if (y > 0) __builtin_prefetch(p - m.row_step);
    if (y + 1 < m.height) __builtin_prefetch(p + m.row_step);
}

// Fetches what the flood step of each pixel about to leave the queue will read: the labels,
// flags and values around it.
template <typename Queue, typename L>
void prefetch_window(Queue& queue, const ImageMat<std::uint8_t>& visited,
                     const ImageMat<float>& image, const ImageMat<L>& labels) {
    queue.look_ahead([&](const auto& next) {
        prefetch_rows(labels, next.x, next.y);
        prefetch_rows(visited, next.x, next.y);
        prefetch_rows(image, next.x, next.y);
    });
}

// The flood's own flag is bit 0 of a visited byte; bit 1 marks a pixel the search for the
// flood's parts found and that was not queued (yet), bit 2 a free pixel that rules 3 and 4
// queue at the start. Both are cleared when the flood ends.
constexpr std::uint8_t kFound = 2;
constexpr std::uint8_t kStart = 4;

// The planes of a 4-connected flood, through their steps.
template <typename L>
struct FloodPlanes {
    Steps<const float> values;
    Steps<L> labels;
    Steps<std::uint8_t> flags;
    int h;
    int w;
};

// The flood from the queued start pixels of one part; Queue is WatershedQueue, the bucketed
// one or the heap, which pop in the same order.
template <typename Queue, typename L>
void flood_4_connected(Queue& queue, const ImageMat<std::uint8_t>& visited,
                       const ImageMat<float>& image, ImageMat<L>& labels, const FloodPlanes<L>& p) {
    while (!queue.empty()) {
        prefetch_window(queue, visited, image, labels);
        const auto item = queue.pop();
        const int x = item.x;
        const int y = item.y;
        const bool up = y > 0, left = x > 0, right = x < p.w - 1, down = y < p.h - 1;
        L* label = p.labels.at(y, x);
        L agreed;
        const bool agree =
            up & left & right & down
                ? agree_inside(label, p.labels.row, p.labels.col, agreed)
                : agree_around(label, p.labels.row, p.labels.col, up, left, right, down, agreed);
        if (!agree) {
            continue;  // no labelled neighbour, or two labels meet: a line pixel
        }
        *label = agreed;
        std::uint8_t* flag = p.flags.at(y, x);
        const float* value = p.values.at(y, x);
        const auto take = [&](int qx, int qy, std::ptrdiff_t to_flag, std::ptrdiff_t to_value) {
            if ((flag[to_flag] & 1) != 0) return;
            queue.enqueue(qx, qy, value[to_value]);
            flag[to_flag] = 1;
        };
        if (up) take(x, y - 1, -p.flags.row, -p.values.row);
        if (left) take(x - 1, y, -p.flags.col, -p.values.col);
        if (right) take(x + 1, y, p.flags.col, p.values.col);
        if (down) take(x, y + 1, p.flags.row, p.values.row);
    }
}

struct PixelXY {
    int x;
    int y;
};

// Flags 1 for the pixels rules 1 and 2 keep out of the flood, kStart for the free ones that
// rules 3 and 4 queue at the start, 0 for the other free ones. Row by row, where the search for
// the parts would read the labels around each start in the order it meets them.
template <typename L>
void mark_pixels(const FloodPlanes<L>& p, float threshold) {
    const auto flag_of = [&](const float* value, const L* label, int x, int y) -> std::uint8_t {
        if (excluded_or_seed(*value, *label, threshold)) return 1;
        return queued_at_start(p.labels, label, x, y, p.h, p.w) ? kStart : 0;
    };
    const bool interior_rows = p.w > 2 && p.values.col == 1 && p.labels.col == 1;
    for (int y = 0; y < p.h; ++y) {
        const float* value = p.values.at(y, 0);
        const L* label = p.labels.at(y, 0);
        std::uint8_t* flag = p.flags.at(y, 0);  // LayoutRight: the queue's plane
        if (interior_rows && y > 0 && y < p.h - 1) {
            // Inside the border every test is made (no branch), so that the row vectorises.
            const L* up = label - p.labels.row;
            const L* down = label + p.labels.row;
            flag[0] = flag_of(value, label, 0, y);
            for (int x = 1; x < p.w - 1; ++x) {
                const bool start = present(label[x - 1]) | present(label[x + 1]) | present(up[x]) |
                                   present(down[x]);
                flag[x] = excluded_or_seed(value[x], label[x], threshold)
                              ? std::uint8_t{1}
                              : static_cast<std::uint8_t>(start ? kStart : 0);
            }
            flag[p.w - 1] = flag_of(value + p.w - 1, label + p.w - 1, p.w - 1, y);
        } else {
            for (int x = 0; x < p.w; ++x) {
                flag[x] = flag_of(value + x * p.values.col, label + x * p.labels.col, x, y);
            }
        }
    }
}

// Gives `buckets` the keys of the values of the free pixels; false when there are more
// than `limit` of them.
template <typename L>
bool collect_free_keys(const FloodPlanes<L>& p, detail::WatershedBucketQueue& buckets,
                       std::size_t limit) {
    buckets.clear_keys();
    for (int y = 0; y < p.h; ++y) {
        const std::uint8_t* flag = p.flags.at(y, 0);  // LayoutRight: the queue's plane
        for (int x = 0; x < p.w; ++x) {
            if ((flag[x] & 1) != 0) continue;
            if (!buckets.add_key(watershed_value_key(*p.values.at(y, x)), limit)) return false;
        }
    }
    buckets.rank_keys();
    return true;
}

// Finds the free pixels 4-connected to the free pixel (x, y), flagging them kFound, and
// appends those flagged kStart to `starts`, by raster index. Returns how many it found.
template <typename L>
std::size_t find_part(const FloodPlanes<L>& p, int x, int y, std::vector<PixelXY>& stack,
                      std::vector<std::uint32_t>& starts) {
    *p.flags.at(y, x) |= kFound;
    // A pixel is stacked at most once; the stack grows by doubling and its top is a plain
    // index.
    std::size_t top = 0;
    const auto push = [&](int nx, int ny) {
        if (top == stack.size()) stack.resize(std::max<std::size_t>(4096, 2 * stack.size()));
        stack[top++] = {nx, ny};
    };
    push(x, y);
    std::size_t found = 0;
    while (top != 0) {
        ++found;
        const PixelXY q = stack[--top];
        // The flood of the part reads the labels and values of every pixel found here, in an
        // order the hardware does not foresee, and the search goes down first (the last
        // neighbour it stacks): fetching them now took the nucleus flood of the segmentation
        // benchmark tile from 120 to 93 ms.
        __builtin_prefetch(p.labels.at(q.y, q.x));
        __builtin_prefetch(p.values.at(q.y, q.x));
        if (q.y + 2 < p.h) __builtin_prefetch(p.flags.at(q.y + 2, q.x));
        std::uint8_t* flag = p.flags.at(q.y, q.x);
        if ((*flag & kStart) != 0) {
            starts.push_back(static_cast<std::uint32_t>(q.y) * static_cast<std::uint32_t>(p.w) +
                             static_cast<std::uint32_t>(q.x));
        }
        const auto find = [&](int nx, int ny, std::ptrdiff_t to_flag) {
            if ((flag[to_flag] & (1 | kFound)) != 0) return;
            flag[to_flag] |= kFound;
            push(nx, ny);
        };
        if (q.y > 0) find(q.x, q.y - 1, -p.flags.row);
        if (q.x > 0) find(q.x - 1, q.y, -p.flags.col);
        if (q.x < p.w - 1) find(q.x + 1, q.y, p.flags.col);
        if (q.y < p.h - 1) find(q.x, q.y + 1, p.flags.row);
    }
    return found;
}

// Sorts raster indices of a `width` wide plane: by row with a count per row of their range,
// then each row by column (a part's starts are the pixels along its seeds and border, a few
// per row, found in the order of the search). A comparison sort of them took a fifth of the
// flood's instructions.
void sort_by_raster_index(std::vector<std::uint32_t>& indices, std::uint32_t width,
                          std::vector<std::uint32_t>& sorted, std::vector<std::uint32_t>& counts) {
    if (indices.size() < 64) {
        std::sort(indices.begin(), indices.end());
        return;
    }
    const auto [lo, hi] = std::minmax_element(indices.begin(), indices.end());
    const std::uint32_t first_row = *lo / width;
    counts.assign(*hi / width - first_row + 2, 0);
    for (const std::uint32_t i : indices) ++counts[i / width - first_row + 1];
    for (std::size_t r = 1; r < counts.size(); ++r) counts[r] += counts[r - 1];
    sorted.resize(indices.size());
    // counts[r]: where row first_row + r goes; it ends where row r + 1 begins.
    for (const std::uint32_t i : indices) sorted[counts[i / width - first_row]++] = i;
    std::uint32_t begin = 0;
    for (std::size_t r = 0; r + 1 < counts.size(); ++r) {
        std::sort(sorted.begin() + begin, sorted.begin() + counts[r]);
        begin = counts[r];
    }
    indices.swap(sorted);
}

// The 4-connected flood part by part. A pixel that is neither excluded nor a seed (a free
// pixel) is only ever queued from a 4-neighbour, and the labels it reads are those of its
// 4-neighbours: free pixels of the same 4-connected part, or seeds and excluded pixels, which
// never change. So the parts never meet, and flooding one part after the other, each from its
// own start pixels in raster order, pops every part's pixels in the order of the whole flood
// and writes the same labels (insertion numbers keep their order within a part, and only
// that order is ever compared). What it gains is locality: each part's planes stay in the
// caches, where the whole flood jumps across the image at every pop. On the floods of the 20x
// benchmark tile (least of 12 runs, busy machine), with the local steps of the flood and
// agreement: nucleus flood 212 -> 125 ms (8400 parts of at most 6300 pixels), cell flood
// 161 -> 92 ms (3400 parts, the largest 78000 pixels).
//
// With few distinct values among the free pixels the parts go through the bucketed queue,
// whose pushes and pops are appends and reads at a bucket's end where the general queue moves
// items between its levels: on the cell flood of the segmentation benchmark (a distance map,
// a few dozen values) 0.97 -> 0.89 billion instructions.
template <typename L>
void flood_4_connected_by_parts(WatershedQueue& queue, const ImageMat<float>& image,
                                ImageMat<L>& labels, float threshold, WatershedQueueChoice choice) {
    const FloodPlanes<L> p{Steps<const float>(image), Steps<L>(labels),
                           Steps<std::uint8_t>(queue.visited), image.height, image.width};
    mark_pixels(p, threshold);
    detail::WatershedBucketQueue buckets;
    detail::WatershedHeapQueue heap;
    const bool bucketed = choice != WatershedQueueChoice::General &&
                          choice != WatershedQueueChoice::Heap &&
                          collect_free_keys(p, buckets,
                                            choice == WatershedQueueChoice::Buckets
                                                ? std::numeric_limits<std::size_t>::max()
                                                : kWatershedBucketedKeys);
    std::vector<PixelXY> stack;
    // Start pixels by raster index: height * width fits in 32 bits.
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> sorted;
    std::vector<std::uint32_t> row_counts;
    const auto w = static_cast<std::uint32_t>(p.w);
    for (int y = 0; y < p.h; ++y) {
        // The visited plane is the queue's, LayoutRight: a row is contiguous.
        const std::uint8_t* row = p.flags.at(y, 0);
        for (int x = 0; x < p.w; ++x) {
            // The next start pixel no part holds yet. A part without one is never queued: its
            // pixels keep 0.
            const void* free = std::memchr(row + x, kStart, static_cast<std::size_t>(p.w - x));
            if (free == nullptr) break;
            x = static_cast<int>(static_cast<const std::uint8_t*>(free) - row);
            starts.clear();
            const std::size_t part_pixels = find_part(p, x, y, stack, starts);
            sort_by_raster_index(starts, w, sorted, row_counts);
            const auto flood = [&](auto& part_queue) {
                for (const std::uint32_t i : starts) {
                    const int sx = static_cast<int>(i % w), sy = static_cast<int>(i / w);
                    part_queue.enqueue(sx, sy, *p.values.at(sy, sx));
                    *p.flags.at(sy, sx) = 1;
                }
                flood_4_connected(part_queue, queue.visited, image, labels, p);
            };
            if (bucketed) {
                flood(buckets);
            } else if (choice == WatershedQueueChoice::Heap ||
                       (choice == WatershedQueueChoice::Automatic &&
                        part_pixels <= kWatershedHeapPartPixels)) {
                heap.clear();
                flood(heap);
            } else {
                queue.restart();
                flood(queue);
            }
        }
    }
    std::uint8_t* flag = queue.visited.data;
    const std::ptrdiff_t n = queue.visited.element_count();  // not reloaded after every store
    for (std::ptrdiff_t i = 0; i < n; ++i) flag[i] &= 1;
}

template <typename L>
void flood_8_connected(WatershedQueue& queue, const ImageMat<float>& image, ImageMat<L>& labels) {
    while (!queue.empty()) {
        prefetch_window(queue, queue.visited, image, labels);
        const WatershedQueueItem item = queue.pop();
        const int x = item.x;
        const int y = item.y;
        const int y0 = std::max(y - 1, 0), y1 = std::min(y + 1, labels.height - 1);
        const int x0 = std::max(x - 1, 0), x1 = std::min(x + 1, labels.width - 1);
        L label = L(0);
        for (int yy = y0; yy <= y1; ++yy) {
            for (int xx = x0; xx <= x1; ++xx) {
                if ((yy != y || xx != x) && present(labels.at(yy, xx))) label = labels.at(yy, xx);
            }
        }
        labels.at(y, x) = label;
        queue.push_unvisited_8_neighbors(x, y, image);
    }
}

}  // namespace

template <WatershedConnectivity kConnectivity, typename L>
Status::ErrorCode watershed_transform_impl(const ImageMat<float>& image, ImageMat<L>& labels,
                                           std::uint8_t* visited_buffer, float threshold,
                                           WatershedQueueChoice choice) {
    if (image.channels != 1) {
        TELV_LOG_ERROR("channels {} is invalid ...", image.channels);
        return Status::ErrorCode::InvalidMatShape;
    }
    const int h = image.height;
    const int w = image.width;
    if (std::int64_t{h} * w > std::numeric_limits<std::int32_t>::max()) {
        TELV_LOG_ERROR("the image {}x{} has more pixels than the watershed can order", h, w);
        return Status::ErrorCode::ExceedMaxSupportedSize;
    }
    if (!labels.same_shape(h, w, 1)) {
        if (!labels.resize(h, w, 1, false)) return Status::ErrorCode::InvalidMatShape;
        // Storage kept or newly taken holds no seeds of this image.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) labels.at(y, x) = L(0);
        }
    }

    WatershedQueue queue;
    if (visited_buffer != nullptr &&
        !queue.visited.set_shared_buffer(h, w, 1, visited_buffer, LayoutRight)) {
        return Status::ErrorCode::InvalidMatShape;
    }
    try {
        if constexpr (kConnectivity == WatershedConnectivity::Eight) {
            initialize(queue, image, labels, threshold, 0.125f);
            if (queue.visited.empty()) return Status::ErrorCode::InvalidMatShape;  // logged
            flood_8_connected(queue, image, labels);
        } else {
            // The seeding of initialize, part by part.
            if (!prepare_queue(queue, h, w, 0.125f)) return Status::ErrorCode::InvalidMatShape;
            flood_4_connected_by_parts(queue, image, labels, threshold, choice);
        }
    } catch (const std::bad_alloc&) {
        TELV_LOG_ERROR("fail to grow the watershed queue beyond {} items", queue.size());
        return Status::ErrorCode::InvalidMatShape;
    }
    return Status::ErrorCode::Ok;
}

template <typename L>
Status::ErrorCode watershed_transform(const ImageMat<float>& image, ImageMat<L>& labels,
                                      bool eight_connected, std::uint8_t* visited_buffer,
                                      float threshold) {
    if (eight_connected) {
        return watershed_transform_impl<WatershedConnectivity::Eight>(image, labels, visited_buffer,
                                                                      threshold);
    }
    return watershed_transform_impl<WatershedConnectivity::Four>(image, labels, visited_buffer,
                                                                 threshold);
}

#define TELV_INSTANTIATE_WATERSHED(L)                                                              \
    template void initialize<L>(WatershedQueue&, const ImageMat<float>&, const ImageMat<L>&,       \
                                float, float);                                                     \
    template bool agree_4_neighbor_labels<L>(const ImageMat<L>&, int, int, L&);                    \
    template Status::ErrorCode watershed_transform_impl<WatershedConnectivity::Four, L>(           \
        const ImageMat<float>&, ImageMat<L>&, std::uint8_t*, float, WatershedQueueChoice);         \
    template Status::ErrorCode watershed_transform_impl<WatershedConnectivity::Eight, L>(          \
        const ImageMat<float>&, ImageMat<L>&, std::uint8_t*, float, WatershedQueueChoice);         \
    template Status::ErrorCode watershed_transform<L>(const ImageMat<float>&, ImageMat<L>&, bool,  \
                                                      std::uint8_t*, float);
TELV_FOR_EACH_WATERSHED_LABEL_TYPE(TELV_INSTANTIATE_WATERSHED)
#undef TELV_INSTANTIATE_WATERSHED

}  // namespace telv::segmentation
