#pragma once

#include <cstdint>

#include "core/mat.h"
#include "core/status.h"
#include "utils/log_site.h"

// The input checks image operations start with. Each refuses with one code and, when given
// the operation's own fixed `message`, writes it once at error level as a record of the caller
// (its file, line and function: the site defaults to the call's own). A null message refuses
// without a record. An entry point calls them in its documented order and returns the first
// code that is not Ok:
//
//   TELV_RETURN_IF_ERROR(check_image(input, "the input mat is invalid..."));
//   TELV_RETURN_IF_ERROR(check_same_layout(input, output, nullptr));
//
// A message may show the values the check looked at through "{}" placeholders, in the order
// each check lists; it need not use them all.
namespace telv::core::mat {

namespace detail {
base::Status::ErrorCode check_image(std::int32_t height, std::int32_t width, std::int32_t channels,
                                    bool has_data, const char* message,
                                    const utils::log::LogSite& site);
base::Status::ErrorCode check_same_shape(const std::int32_t (&a)[3], const std::int32_t (&b)[3],
                                         const char* message, const utils::log::LogSite& site);
base::Status::ErrorCode check_same_layout(std::uint8_t a, std::uint8_t b, const char* message,
                                          const utils::log::LogSite& site);
base::Status::ErrorCode check_channels(std::int32_t channels, std::int32_t expected,
                                       const char* message, const utils::log::LogSite& site);
}  // namespace detail

// InvalidMatShape when `image` has a height, width or channel count below 1 or no data.
// Placeholders: height, width, channels.
template <typename T>
base::Status::ErrorCode check_image(const ImageMat<T>& image, const char* message,
                                    utils::log::LogSite site = utils::log::LogSite::here()) {
    return detail::check_image(image.height, image.width, image.channels, image.data != nullptr,
                               message, site);
}

// MatShapeMismatch when `a` and `b` differ in height, width or channel count (any pixel
// types). Placeholders: height, width, channels of a, then of b.
template <typename T, typename U>
base::Status::ErrorCode check_same_shape(const ImageMat<T>& a, const ImageMat<U>& b,
                                         const char* message,
                                         utils::log::LogSite site = utils::log::LogSite::here()) {
    return detail::check_same_shape({a.height, a.width, a.channels},
                                    {b.height, b.width, b.channels}, message, site);
}

// MatLayoutMismatch when the layout bytes of `a` and `b` differ. Placeholders: the layout
// bytes of a and b.
template <typename T, typename U>
base::Status::ErrorCode check_same_layout(const ImageMat<T>& a, const ImageMat<U>& b,
                                          const char* message,
                                          utils::log::LogSite site = utils::log::LogSite::here()) {
    return detail::check_same_layout(a.layout, b.layout, message, site);
}

// InvalidMatChannel when `image` does not have exactly `expected` channels. Placeholders: the
// image's channel count, then `expected`.
template <typename T>
base::Status::ErrorCode check_channels(const ImageMat<T>& image, std::int32_t expected,
                                       const char* message,
                                       utils::log::LogSite site = utils::log::LogSite::here()) {
    return detail::check_channels(image.channels, expected, message, site);
}

}  // namespace telv::core::mat
