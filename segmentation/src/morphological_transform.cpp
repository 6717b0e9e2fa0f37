/*
 * Reconstruction by dilation of a marker under a mask, and the transforms built on it.
 * reconstruct_by_dilation repeats raster and anti-raster scanning passes (dilate_and_compare, or
 * its ordered variant when both planes qualify) while over a tenth of the pixels rise. A final
 * anti-raster pass then seeds a ReconstructionQueue with pixels that can still raise a neighbour,
 * and propagate_reconstruction_queue drains it. The regional maxima start from a copy of the image
 * whose local maxima are lowered to -FLT_MAX, reconstruct it under the image and combine the two.
 * mask_above_reconstruction marks with 255 where the image exceeds its reconstruction.
 */
#include "segmentation/morphological_transform.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/mat_checks.h"
#include "core/mat_ops.h"
#include "core/simd.h"
#include "morphological_transform_detail.h"
#include "utils/logger.h"

namespace telv::segmentation {

using core::base::Status;
using core::mat::ImageMat;

namespace detail {

// Called by push when tail reaches capacity; returns false only when new storage cannot be
// allocated, and push then drops the index.
bool ReconstructionQueue::make_room() {
    // Moving the live entries costs as much as they are long: worth it only when a good part
    // of the buffer has been popped, otherwise the queue grows.
    const std::uint64_t live = tail - head;
    // Compacts when the popped part is at least an eighth of the live part, e.g. head 1000, live
    // 3096: 3096 / 8 = 387, so the entries move. With head 200 and live 3896 (487) the queue grows
    // instead; with head 0 nothing can be reclaimed.
    if (head > 0 && head >= live / 8) {
        std::memmove(items, items + head, live * sizeof(std::int32_t));
        head = 0;
        tail = live;
        return true;
    }
    // Doubles, with at least 4096 entries, so a queue without a buffer (capacity 0) starts at
    // 4096.
    const std::uint64_t grown = std::max<std::uint64_t>(2 * capacity, 4096);
    try {
        // An empty spill is excluded because its data() may be null like a missing buffer.
        // Resizing the spill in place keeps the live entries at [head, tail).
        if (!spill.empty() && items == spill.data()) {
            spill.resize(grown);
        } else {
            // Entries in the caller's buffer, or none, are copied to the front of new storage; the
            // caller's buffer is not used after that.
            std::vector<std::int32_t> storage(grown);
            std::copy(items + head, items + tail, storage.begin());
            spill.swap(storage);
            tail = live;
            head = 0;
        }
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    items = spill.data();
    capacity = grown;
    return true;
}

namespace {

// A plane walked in the direction of a pass: element (Y, X) of the turned plane.
template <typename F>
struct TurnedPlane {
    F* origin;
    std::ptrdiff_t row;
    std::ptrdiff_t col;

    // A backward plane starts at the last element with negated steps, so its (0, 0) is (h - 1, w -
    // 1).
    TurnedPlane(F* data, const ImageMat<float>& m, bool backward) {
        const std::ptrdiff_t s = backward ? -1 : 1;
        origin = data + (backward ? m.offset(m.height - 1, m.width - 1) : 0);
        row = s * m.row_step;
        col = s * m.col_step;
    }
    F* at(std::ptrdiff_t y, std::ptrdiff_t x) const noexcept { return origin + y * row + x * col; }
};

// A causal neighbour: its marker value and its mask value.
struct Neighbour {
    const float* marker;
    const float* mask;
};

struct PassState {
    ReconstructionQueue& queue;
    std::int64_t last_index;  // H * W - 1: turns a turned index back in the anti-raster pass
    bool backward;
    // Pixels raised in the current pass.
    int count;
};

// A pixel is only ever raised: to min(max of the neighbours, its mask) when that exceeds it. A NaN
// pixel fails *p < m and stays.
template <bool kSeedQueue, typename... N>
inline void visit(float* p, float mask, std::int64_t turned_index, PassState& st, N... nb) {
    const float values[] = {*nb.marker...};
    float m = values[0];
    for (std::size_t i = 1; i < sizeof...(N); ++i) m = std::max(m, values[i]);
    if (*p < m) {
        const float candidate = std::min(m, mask);
        if (candidate > *p) {
            *p = candidate;
            ++st.count;
        }
    }
    if constexpr (kSeedQueue) {
        const float v = *p;
        // Tests each neighbour against the value after the update. The index pushed is in raster
        // order: for h = 2, w = 3, last_index is 5, and backward turned index 1, i.e. turned (0,
        // 1) = (1, 1), becomes 5 - 1 = 4.
        if (((*nb.marker < v && *nb.marker < *nb.mask) || ...)) {
            st.queue.push(static_cast<std::int32_t>(st.backward ? st.last_index - turned_index
                                                                : turned_index));
        }
    }
}

}  // namespace

// Returns -1 before touching anything when a check fails. Pixel (0, 0) of the pass is never
// visited: it has no causal neighbour.
template <bool kSeedQueue>
int dilate_and_compare(ImageMat<float>& marker, const ImageMat<float>& mask, bool backward,
                       ReconstructionQueue& queue) {
    constexpr const char* kEmpty = "the given mat can not be empty,so we will not run...";
    if (core::mat::check_image(marker, kEmpty) != Status::ErrorCode::Ok ||
        core::mat::check_image(mask, kEmpty) != Status::ErrorCode::Ok ||
        core::mat::check_same_shape(marker, mask,
                                    "the image_marker and image_mask should have same shape....") !=
            Status::ErrorCode::Ok ||
        core::mat::check_channels(marker, 1,
                                  "only support single channel image,but got channel {}") !=
            Status::ErrorCode::Ok) {
        return -1;
    }
    const int h = marker.height;
    const int w = marker.width;
    const TurnedPlane<float> mk(marker.data, marker, backward);
    const TurnedPlane<const float> ms(mask.data, mask, backward);
    PassState st{queue, std::int64_t{h} * w - 1, backward, 0};
    auto nb = [&](std::ptrdiff_t y, std::ptrdiff_t x) {
        return Neighbour{mk.at(y, x), ms.at(y, x)};
    };

    // A single column has only the pixel above as neighbour; the general rows would read column 1,
    // which does not exist.
    if (w == 1) {
        for (std::ptrdiff_t y = 1; y < h; ++y) {
            visit<kSeedQueue>(mk.at(y, 0), *ms.at(y, 0), y, st, nb(y - 1, 0));
        }
        return st.count;
    }
    for (std::ptrdiff_t x = 1; x < w; ++x) {
        visit<kSeedQueue>(mk.at(0, x), *ms.at(0, x), x, st, nb(0, x - 1));
    }
    for (std::ptrdiff_t y = 1; y < h; ++y) {
        const std::int64_t row = y * w;
        // The first column has no left or up-left neighbour, the last no up-right one.
        visit<kSeedQueue>(mk.at(y, 0), *ms.at(y, 0), row, st, nb(y - 1, 0), nb(y - 1, 1));
        for (std::ptrdiff_t x = 1; x < w - 1; ++x) {
            visit<kSeedQueue>(mk.at(y, x), *ms.at(y, x), row + x, st, nb(y - 1, x),
                              nb(y - 1, x - 1), nb(y - 1, x + 1), nb(y, x - 1));
        }
        visit<kSeedQueue>(mk.at(y, w - 1), *ms.at(y, w - 1), row + w - 1, st, nb(y - 1, w - 1),
                          nb(y - 1, w - 2), nb(y, w - 2));
    }
    return st.count;
}

// Both variants are emitted here, where the template is defined, for callers that see only its
// declaration.
template int dilate_and_compare<false>(ImageMat<float>&, const ImageMat<float>&, bool,
                                       ReconstructionQueue&);
template int dilate_and_compare<true>(ImageMat<float>&, const ImageMat<float>&, bool,
                                      ReconstructionQueue&);

// Expects marker and mask of one shape and one channel and indexes below h * w; it does not check
// them.
void propagate_reconstruction_queue(ImageMat<float>& marker, const ImageMat<float>& mask,
                                    ReconstructionQueue& queue) {
    const int h = marker.height;
    const int w = marker.width;
    static constexpr int kOffsets[8][2] = {{-1, 0}, {-1, -1}, {-1, 1}, {1, 0},
                                           {1, -1}, {1, 1},   {0, -1}, {0, 1}};  // (dx, dy)
    while (!queue.empty()) {
        const std::int32_t p = queue.pop();
        // Decodes a raster index: with w = 3, index 4 is (y 1, x 1).
        const int y = p / w;
        const int x = p % w;
        const float v = marker.at(y, x);
        for (const auto& d : kOffsets) {
            const int qx = x + d[0];
            const int qy = y + d[1];
            if (qx < 0 || qx >= w || qy < 0 || qy >= h) continue;
            float& q = marker.at(qy, qx);
            const float k = mask.at(qy, qx);
            // A neighbour is pushed only when strictly raised, up to its mask value; NaNs fail
            // both comparisons and neither raise nor get raised.
            if (q < v && q < k) {
                q = std::min(v, k);
                queue.push(qy * w + qx);
            }
        }
    }
}

}  // namespace detail

namespace {

// The copy of `image` that both marker builders start from.
Status::ErrorCode copy_into_marker(const ImageMat<float>& image, ImageMat<float>& marker) {
    TELV_RETURN_IF_ERROR(core::mat::check_channels(image, 1, nullptr));
    // copy_from gives the marker the image's shape.
    if (!marker.copy_from(image)) return Status::ErrorCode::InvalidMatShape;  // resize logged
    return Status::ErrorCode::Ok;
}

// The caller keeps (x, y) one pixel inside the image. Ties pass, so every pixel of a plateau at
// least as high as its surroundings counts as a maximum.
bool is_local_maximum(const ImageMat<float>& image, int x, int y, float threshold) {
    const float v = image.at(y, x);
    if (!(threshold <= v)) return false;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (!(image.at(y + dy, x + dx) <= v)) return false;  // NaN fails too
        }
    }
    return true;
}

// The local-maximum test of is_local_maximum for columns x_begin on of row y of contiguous
// rows, four pixels at a time, as far as whole vectors reach before x_end; returns the first
// column left to test. The marker of a 2048 x 2048 tile's Laplacian takes 7 to 11 ms this way,
// 18 to 19 ms pixel by pixel.
int mark_local_maxima_by_vectors(const ImageMat<float>& image, ImageMat<float>& marker, int x_begin,
                                 int x_end, int y, float threshold) noexcept {
    using V = core::simd::Vec<float>;
    constexpr int kLanes = core::simd::kLanes<float>;
    // Needs rows y - 1 and y + 1, x_begin >= 1 and x_end <= width - 1, so that the loads at x - 1
    // and x + kLanes stay in the row.
    const float* above = &image.at(y - 1, 0);
    const float* row = &image.at(y, 0);
    const float* below = &image.at(y + 1, 0);
    float* out = &marker.at(y, 0);
    const V at_least = core::simd::splat_vec(threshold);
    const V lowest = core::simd::splat_vec(-FLT_MAX);
    int x = x_begin;
    for (; x + kLanes <= x_end; x += kLanes) {
        const V v = core::simd::load_vec(row + x);
        // Every comparison fails on a NaN, as in the test pixel by pixel.
        auto maximum = at_least <= v;
        for (const float* r : {above, row, below}) {
            maximum &= core::simd::load_vec(r + x - 1) <= v;
            maximum &= core::simd::load_vec(r + x) <= v;
            maximum &= core::simd::load_vec(r + x + 1) <= v;
        }
        // A per-lane select: lanes that are not maxima get the image value again, as the copy
        // already holds.
        core::simd::store_vec(out + x, maximum ? lowest : v);
    }
    return x;
}

}  // namespace

Status::ErrorCode reconstruct_by_dilation(ImageMat<float>& marker, const ImageMat<float>& mask,
                                          std::int32_t* queue_buffer) {
    // Indexes are pushed as int32, hence the size limit below.
    if (marker.channels != 1) return Status::ErrorCode::InvalidMatShape;
    TELV_RETURN_IF_ERROR(core::mat::check_same_shape(marker, mask, nullptr));
    const std::int64_t pixels = std::int64_t{marker.height} * marker.width;
    if (pixels > std::numeric_limits<std::int32_t>::max()) {
        TELV_LOG_ERROR("the image {}x{} has more pixels than a queue index can address",
                       marker.height, marker.width);
        return Status::ErrorCode::ExceedMaxSupportedSize;
    }

    // Planes of ordered values are scanned four pixels at a time (the same passes); a row of
    // scratch marks that road.
    std::vector<float> row_scratch;
#if TELV_ORDERED_RECONSTRUCTION_PASSES
    // A non-empty row_scratch is what selects the ordered passes in `pass`.
    if (marker.width >= 2 && marker.height >= 1 && marker.col_step == 1 && mask.col_step == 1 &&
        detail::has_only_ordered_values(marker) && detail::has_only_ordered_values(mask)) {
        row_scratch.resize(static_cast<std::size_t>(marker.width));
    }
#endif
    const auto pass = [&](auto seed_queue, bool backward, detail::ReconstructionQueue& q) {
        constexpr bool kSeed = decltype(seed_queue)::value;
#if TELV_ORDERED_RECONSTRUCTION_PASSES
        if (!row_scratch.empty()) {
            return detail::dilate_and_compare_ordered<kSeed>(marker, mask, backward, q,
                                                             row_scratch.data());
        }
#endif
        return detail::dilate_and_compare<kSeed>(marker, mask, backward, q);
    };
    using Plain = std::false_type;
    using Seeding = std::true_type;

    detail::ReconstructionQueue no_queue;
    // For a 2048 x 2048 tile n = 4194304, so another pair of passes runs while a raster pass
    // raises more than 419430 pixels.
    const double n = static_cast<double>(pixels);
    int raised = pass(Plain{}, false, no_queue);
    while (static_cast<double>(raised) / n > 0.1) {
        static_cast<void>(pass(Plain{}, true, no_queue));
        raised = pass(Plain{}, false, no_queue);
    }

    // The caller's buffer holds `pixels` entries; without one, capacity 0 makes the first push
    // allocate the spill.
    detail::ReconstructionQueue queue;
    queue.items = queue_buffer;
    queue.capacity = queue_buffer != nullptr ? static_cast<std::uint64_t>(pixels) : 0;
    // The seeding pass raises pixels too; its count is not needed.
    static_cast<void>(pass(Seeding{}, true, queue));
    detail::propagate_reconstruction_queue(marker, mask, queue);
    // A dropped index may leave part of the marker below its reconstruction.
    if (queue.dropped) {
        TELV_LOG_ERROR("fail to allocate memory for the reconstruction queue");
        return Status::ErrorCode::InvalidMatShape;
    }
    return Status::ErrorCode::Ok;
}

// Tests only pixels one inside the clamped window, e.g. columns 1 to width - 2 for the full width,
// so the window's border is never marked.
Status::ErrorCode make_regional_maxima_marker(const ImageMat<float>& image, ImageMat<float>& marker,
                                              int x_begin, int y_begin, int x_end, int y_end,
                                              float threshold) {
    TELV_RETURN_IF_ERROR(copy_into_marker(image, marker));
    // The test reads one pixel around each tested one: the window stays inside the image.
    x_begin = std::max(x_begin, 0);
    y_begin = std::max(y_begin, 0);
    x_end = std::min(x_end, image.width);
    y_end = std::min(y_end, image.height);
    // The vector path needs column step 1 in both planes and a marker with storage of its own;
    // otherwise every pixel goes through is_local_maximum.
    const bool contiguous =
        image.col_step == 1 && marker.col_step == 1 && !marker.shares_storage_with(image);
    for (int y = y_begin + 1; y < y_end - 1; ++y) {
        int x = x_begin + 1;
        // Vectors cover what they can and return the column where the loop below continues.
        if (contiguous) x = mark_local_maxima_by_vectors(image, marker, x, x_end - 1, y, threshold);
        for (; x < x_end - 1; ++x) {
            if (is_local_maximum(image, x, y, threshold)) marker.at(y, x) = -FLT_MAX;
        }
    }
    return Status::ErrorCode::Ok;
}

void extract_regional_maxima(const ImageMat<float>& image, ImageMat<float>& output,
                             std::int32_t* queue_buffer, float threshold) {
    // All statuses are discarded; the reconstruction runs only when the marker got the image's
    // shape and one channel.
    static_cast<void>(
        make_regional_maxima_marker(image, output, 0, 0, image.width, image.height, threshold));
    if (output.same_shape(image.height, image.width, 1) && image.channels == 1) {
        static_cast<void>(reconstruct_by_dilation(output, image, queue_buffer));
    }
    static_cast<void>(core::mat::copy_image_mat(image, output, core::mat::ValueOp::DIFFERENCE));
}

ImageMat<float> extract_regional_maxima(const ImageMat<float>& image, std::int32_t* queue_buffer,
                                        float threshold) {
    ImageMat<float> output;
    extract_regional_maxima(image, output, queue_buffer, threshold);
    return output;
}

Status::ErrorCode greater_than_mask(const ImageMat<float>& a, const ImageMat<float>& b,
                                    ImageMat<std::uint8_t>& output) {
    TELV_RETURN_IF_ERROR(core::mat::check_same_shape(a, b, nullptr));
    // Output has a's shape and channels; NaN on either side gives 0.
    if (!output.resize(a.height, a.width, a.channels, true)) {
        return Status::ErrorCode::InvalidMatShape;  // resize has logged
    }
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            for (int k = 0; k < a.channels; ++k) {
                output.at(y, x, k) = a.at(y, x, k) > b.at(y, x, k) ? 255 : 0;
            }
        }
    }
    return Status::ErrorCode::Ok;
}

// Width, height and value are unused: the marker is a copy of the image.
Status::ErrorCode make_reconstruction_marker(const ImageMat<float>& image, ImageMat<float>& marker,
                                             int /*width*/, int /*height*/, float /*value*/) {
    return copy_into_marker(image, marker);
}

// Each step's status is discarded, so a failed step leaves the next with what the previous one
// left.
void mask_above_reconstruction(const ImageMat<float>& image, ImageMat<float>& marker,
                               ImageMat<std::uint8_t>& mask, std::int32_t* queue_buffer) {
    static_cast<void>(make_reconstruction_marker(image, marker, image.width, image.height, 0.0f));
    static_cast<void>(reconstruct_by_dilation(marker, image, queue_buffer));
    static_cast<void>(greater_than_mask(image, marker, mask));
}

void mask_above_reconstruction(const ImageMat<float>& image, ImageMat<std::uint8_t>& output,
                               std::int32_t* queue_buffer, float /*value*/) {
    ImageMat<float> marker(image.height, image.width, 1, core::mat::LayoutRight);
    mask_above_reconstruction(image, marker, output, queue_buffer);
}

ImageMat<std::uint8_t> mask_above_reconstruction(const ImageMat<float>& image,
                                                 std::int32_t* queue_buffer) {
    ImageMat<float> marker;
    ImageMat<std::uint8_t> output;
    mask_above_reconstruction(image, marker, output, queue_buffer);
    return output;
}

}  // namespace telv::segmentation
