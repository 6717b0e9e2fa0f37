#pragma once

#include <algorithm>
#include <cstdint>

#include "core/mat.h"
#include "core/status.h"
#include "utils/log_site.h"
#include "utils/logger.h"

// Rectangles of an 8-bit image converted into a rectangle of a float plane: the bounds tests
// and the growth of a plane that is too small, shared by the colour transforms and the image
// preprocessing. Sums are formed in 64 bits: x + w can pass INT32_MAX.
namespace telv::segmentation::detail {

// True when the w x h rectangle at (x, y), w and h positive, lies inside a width x height image.
inline bool rect_inside(int x, int y, int w, int h, int width, int height) noexcept {
    return x >= 0 && y >= 0 && std::int64_t{x} + w <= width && std::int64_t{y} + h <= height;
}

// True when a plane of `plane`'s height and width holds the rectangle at (dst_x, dst_y),
// dst_x and dst_y not negative.
inline bool plane_holds(const core::mat::ImageMat<float>& plane, int dst_x, int dst_y, int w,
                        int h) noexcept {
    return std::int64_t{dst_y} + h <= plane.height && std::int64_t{dst_x} + w <= plane.width;
}

// Reallocates `plane` (contents discarded) to max(its height, dst_y + h) x max(its width,
// dst_x + w) x 1. InvalidMatShape, with `plane` untouched, when that size does not fit an
// ImageMat (logged for the caller); InvalidMatShape, with `plane` left empty, when the
// allocation fails.
inline core::base::Status::ErrorCode grow_plane(
    core::mat::ImageMat<float>& plane, int dst_x, int dst_y, int w, int h,
    utils::log::LogSite site = utils::log::LogSite::here()) {
    const std::int64_t height = std::max<std::int64_t>(plane.height, std::int64_t{dst_y} + h);
    const std::int64_t width = std::max<std::int64_t>(plane.width, std::int64_t{dst_x} + w);
    if (height > core::mat::kInt32Max || width > core::mat::kInt32Max) {
        TELV_LOG_AT_SITE(site, spdlog::level::err, "the destination plane {}x{} is too large",
                         height, width);
        return core::base::Status::ErrorCode::InvalidMatShape;
    }
    if (!plane.resize(static_cast<int>(height), static_cast<int>(width), 1, true)) {
        return core::base::Status::ErrorCode::InvalidMatShape;  // resize has logged
    }
    return core::base::Status::ErrorCode::Ok;
}

// The image a conversion reads: `source` itself, or, when the output's storage overlaps it,
// `copy` holding its bytes, so that no byte is read after the conversion wrote over it. Null
// when that copy cannot be allocated (resize has logged why).
inline const core::mat::ImageMat<std::uint8_t>* unshared_source(
    const core::mat::ImageMat<std::uint8_t>& source, const core::mat::ImageMat<float>& output,
    core::mat::ImageMat<std::uint8_t>& copy) {
    if (!output.shares_storage_with(source)) return &source;
    return copy.copy_from(source) ? &copy : nullptr;
}

}  // namespace telv::segmentation::detail
