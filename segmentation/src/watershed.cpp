#include "segmentation/watershed.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "core/pixel_types.h"
#include "utils/logger.h"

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
    head_ = 0;
    fetched_ = 0;
    climb_.clear();
    levels_in_use_ = 0;
    last_key_ = 0xFFFFFFFFu;
    reserve_hint_ = items;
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
    insert(WatershedQueueItem{watershed_priority(image.at(y, x), next_order++), x, y});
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

template <typename L>
void initialize(WatershedQueue& queue, const ImageMat<float>& image, const ImageMat<L>& labels,
                float threshold, float estimate_enqueue_rate) {
    if (image.channels != 1) {
        TELV_LOG_ERROR("the watershed only suppot single channel image now...");
        return;
    }
    float rate = estimate_enqueue_rate;
    if (rate <= 0.0f || rate >= 1.0f) {
        TELV_LOG_WARN("get invalid estimate_enqueue_rate %f,we will set 0.2 as default!");
        rate = 0.2f;
    }
    const int h = image.height;
    const int w = image.width;
    // A NaN rate passes the range test above; it reserves nothing.
    const float wanted = static_cast<float>(std::int64_t{h} * w) * rate;
    queue.reset(wanted >= 1.0f ? static_cast<std::size_t>(wanted) : 0);

    if (!queue.visited.same_shape(h, w, 1) && !queue.visited.resize(h, w, 1, true)) return;
    std::memset(queue.visited.data, 0, static_cast<std::size_t>(queue.visited.element_count()));

    for (int y = 0; y < h; ++y) {
        const bool border_row = y == 0 || y == h - 1;
        for (int x = 0; x < w; ++x) {
            const float v = image.at(y, x);
            if (threshold >= v || present(labels.at(y, x))) {
                queue.visited.at(y, x) = 1;  // excluded, or a seed: never queued
            } else if (border_row || x == 0 || x == w - 1) {
                queue.push(x, y, image);
            } else if (present(labels.at(y, x + 1)) || present(labels.at(y, x - 1)) ||
                       present(labels.at(y - 1, x)) || present(labels.at(y + 1, x))) {
                queue.push(x, y, image);
            }
        }
    }
}

template <typename L>
bool agree_4_neighbor_labels(const ImageMat<L>& labels, int x, int y, L& out) {
    L found[4];
    int n = 0;
    if (x > 0 && present(labels.at(y, x - 1))) found[n++] = labels.at(y, x - 1);
    if (x < labels.width - 1 && present(labels.at(y, x + 1))) found[n++] = labels.at(y, x + 1);
    if (y > 0 && present(labels.at(y - 1, x))) found[n++] = labels.at(y - 1, x);
    if (y < labels.height - 1 && present(labels.at(y + 1, x))) found[n++] = labels.at(y + 1, x);
    out = n > 0 ? found[0] : L(0);
    for (int i = 1; i < n; ++i) {
        if (!(found[i] == found[0])) return false;
    }
    return n > 0;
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
template <typename L>
void prefetch_window(WatershedQueue& queue, const ImageMat<float>& image,
                     const ImageMat<L>& labels) {
    queue.look_ahead([&](const WatershedQueueItem& next) {
        prefetch_rows(labels, next.x, next.y);
        prefetch_rows(queue.visited, next.x, next.y);
        prefetch_rows(image, next.x, next.y);
    });
}

template <typename L>
void flood_4_connected(WatershedQueue& queue, const ImageMat<float>& image, ImageMat<L>& labels) {
    const int h = image.height;
    const int w = image.width;
    while (!queue.empty()) {
        prefetch_window(queue, image, labels);
        const WatershedQueueItem item = queue.pop();
        const int x = item.x;
        const int y = item.y;
        L label;
        if (!agree_4_neighbor_labels(labels, x, y, label)) {
            continue;  // no labelled neighbour, or two labels meet: a line pixel
        }
        labels.at(y, x) = label;
        if (y > 0 && queue.visited.at(y - 1, x) == 0) queue.push(x, y - 1, image);
        if (x > 0 && queue.visited.at(y, x - 1) == 0) queue.push(x - 1, y, image);
        if (x < w - 1 && queue.visited.at(y, x + 1) == 0) queue.push(x + 1, y, image);
        if (y < h - 1 && queue.visited.at(y + 1, x) == 0) queue.push(x, y + 1, image);
    }
}

template <typename L>
void flood_8_connected(WatershedQueue& queue, const ImageMat<float>& image, ImageMat<L>& labels) {
    while (!queue.empty()) {
        prefetch_window(queue, image, labels);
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
                                           std::uint8_t* visited_buffer, float threshold) {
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
        initialize(queue, image, labels, threshold, 0.125f);
        if (queue.visited.empty()) return Status::ErrorCode::InvalidMatShape;  // resize logged
        if constexpr (kConnectivity == WatershedConnectivity::Eight) {
            flood_8_connected(queue, image, labels);
        } else {
            flood_4_connected(queue, image, labels);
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
        const ImageMat<float>&, ImageMat<L>&, std::uint8_t*, float);                               \
    template Status::ErrorCode watershed_transform_impl<WatershedConnectivity::Eight, L>(          \
        const ImageMat<float>&, ImageMat<L>&, std::uint8_t*, float);                               \
    template Status::ErrorCode watershed_transform<L>(const ImageMat<float>&, ImageMat<L>&, bool,  \
                                                      std::uint8_t*, float);
TELV_FOR_EACH_WATERSHED_LABEL_TYPE(TELV_INSTANTIATE_WATERSHED)
#undef TELV_INSTANTIATE_WATERSHED

}  // namespace telv::segmentation
