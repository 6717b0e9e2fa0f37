#include "segmentation/estimate_background.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/mat_checks.h"
#include "core/simd.h"
#include "image_proc/rank_filter.h"
#include "segmentation/morphological_transform.h"
#include "segmentation/watershed_running_params.h"
#include "utils/logger.h"

namespace telv::segmentation {

using core::base::Status;
using core::mat::ImageMat;
using image_proc::RankFilterType;

namespace {

// rank_filter in place. A radius <= 0 asks for no filtering (a NaN one asks for it, as in the
// pipeline, and is refused) and an empty plane has nothing to filter: the filter refuses both
// and logs, and the plane as it came is the right result. Any other refusal (a radius beyond
// the kernel's range, a line cache beyond int32 offsets, scratch memory that cannot be had)
// would pass an unfiltered plane on as the background: it ends the estimate with the filter's
// code.
template <typename T>
Status::ErrorCode filter_in_place(ImageMat<T>& plane, RankFilterType kind, double radius) {
    const Status::ErrorCode code = image_proc::rank_filter(plane, plane, kind, radius);
    return !watershed_cell_detection::wants_rank_filter(radius) || plane.element_count() == 0
               ? Status::ErrorCode::Ok
               : code;
}

// The largest float at most `limit` (finite): a float exceeds `limit` exactly when it exceeds
// this one.
float float_at_most(double limit) {
    if (limit >= static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (limit <= -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
    const float f = static_cast<float>(limit);
    return static_cast<double>(f) > limit ? std::nextafter(f, -FLT_MAX) : f;
}

// Whether a pixel of the one-channel plane exceeds `limit`, four at a time along contiguous
// rows. Most tiles have no bright background: this test is then all the exclusion costs.
bool any_above(const ImageMat<float>& plane, float limit) {
    namespace simd = core::simd;
    constexpr int kLanes = simd::kLanes<float>;
    const simd::Vec<float> above = simd::splat_vec(limit);
    for (int y = 0; y < plane.height; ++y) {
        int x = 0;
        if (plane.col_step == 1) {
            const float* row = &plane.at(y, 0);
            for (; x + kLanes <= plane.width; x += kLanes) {
                if (simd::any_lane(simd::load_vec(row + x) > above)) return true;
            }
        }
        for (; x < plane.width; ++x) {
            if (plane.at(y, x) > limit) return true;
        }
    }
    return false;
}

// Marks with 1 the pixels whose eroded background exceeds the limit, grows the marks by twice
// the radius and sets the background under them to -FLT_MAX; releases the mask when nothing
// exceeds the limit.
Status::ErrorCode exclude_bright_background(ImageMat<float>& background,
                                            ImageMat<std::uint8_t>& mask, double radius,
                                            double max_background) {
    const float limit = float_at_most(max_background);
    if (!any_above(background, limit)) {
        mask.release();
        return Status::ErrorCode::Ok;
    }
    const int h = background.height;
    const int w = background.width;
    if (!mask.same_shape(h, w, 1) && !mask.resize(h, w, 1, true)) {
        return Status::ErrorCode::InvalidMatShape;  // resize has logged
    }
    std::memset(mask.data, 0, static_cast<std::size_t>(mask.element_count()));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (background.at(y, x) > limit) mask.at(y, x) = 1;
        }
    }
    TELV_RETURN_IF_ERROR(filter_in_place(mask, RankFilterType::MAX, 2.0 * radius));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (mask.at(y, x) != 0) background.at(y, x) = -FLT_MAX;
        }
    }
    return Status::ErrorCode::Ok;
}

}  // namespace

Status::ErrorCode estimate_background(const ImageMat<float>& image, ImageMat<float>& background,
                                      ImageMat<std::uint8_t>& mask, bool by_reconstruction,
                                      std::int32_t* queue_buffer, double radius,
                                      double max_background) {
    TELV_RETURN_IF_ERROR(core::mat::check_channels(
        image, 1, "the transform image must have channel 1,but got channels {}"));
    // The image has one channel now: the background must have its height, width and channel.
    TELV_RETURN_IF_ERROR(core::mat::check_same_shape(
        background, image,
        "the image and estimate background image should have same shape,but mismatch!"));

    TELV_RETURN_IF_ERROR(filter_in_place(background, RankFilterType::MIN, radius));
    if (std::isfinite(max_background) && max_background > 0.0) {
        TELV_RETURN_IF_ERROR(exclude_bright_background(background, mask, radius, max_background));
    }

    if (!by_reconstruction) return filter_in_place(background, RankFilterType::MAX, radius);
    // The queue's content does not matter, so a buffer of our own is left uninitialised.
    std::unique_ptr<std::int32_t[]> own_queue;
    const std::size_t pixels =
        static_cast<std::size_t>(image.height) * static_cast<std::size_t>(image.width);
    if (queue_buffer == nullptr && pixels > 0) {
        own_queue.reset(new (std::nothrow) std::int32_t[pixels]);
        if (own_queue == nullptr) {
            TELV_LOG_ERROR("fail to allocate a reconstruction queue of {} entries", pixels);
            return Status::ErrorCode::InvalidMatShape;
        }
        queue_buffer = own_queue.get();
    }
    // Its refusals (a plane too large for int32 indexes, a queue that could not grow) would leave
    // the background short of the reconstruction.
    return reconstruct_by_dilation(background, image, queue_buffer);
}

ImageMat<std::uint8_t> estimate_background(const ImageMat<float>& image,
                                           ImageMat<float>& background, bool by_reconstruction,
                                           double radius, double max_background) {
    ImageMat<std::uint8_t> mask;
    if (estimate_background(image, background, mask, by_reconstruction, nullptr, radius,
                            max_background) != Status::ErrorCode::Ok) {
        TELV_LOG_ERROR("estimate error...");
        // A step that refused after the marking left marks that exclude nothing.
        mask.release();
    }
    return mask;
}

}  // namespace telv::segmentation
