/*
 * Holds the shape, layout and channel checks shared by the matrix operations. Each returns Ok when
 * its condition holds. Otherwise it returns a specific error code and logs the caller's message,
 * at the caller's log site, with the values that failed.
 */
#include "core/mat_checks.h"

#include "utils/logger.h"

namespace telv::core::mat::detail {
namespace {

using base::Status;

// Writes the refusal record, if the operation has one. The message is the operation's fixed
// text, so it is formatted at run time with the values the check offers.
template <typename... Args>
Status::ErrorCode refuse(Status::ErrorCode code, const char* message,
                         const utils::log::LogSite& site, const Args&... args) {
    // A null message makes a silent refusal. copy_image_mat uses this for a shape mismatch.
    if (message != nullptr) {
        utils::log::module_logger.log(site, spdlog::level::err, fmt::runtime(message), args...);
    }
    return code;
}

}  // namespace

Status::ErrorCode check_image(std::int32_t height, std::int32_t width, std::int32_t channels,
                              bool has_data, const char* message, const utils::log::LogSite& site) {
    // Passes only when every dimension is at least 1 and data is present. Otherwise
    // InvalidMatShape is returned, with height, width and channels offered to the message in that
    // order.
    if (height >= 1 && width >= 1 && channels >= 1 && has_data) return Status::ErrorCode::Ok;
    return refuse(Status::ErrorCode::InvalidMatShape, message, site, height, width, channels);
}

Status::ErrorCode check_same_shape(const std::int32_t (&a)[3], const std::int32_t (&b)[3],
                                   const char* message, const utils::log::LogSite& site) {
    if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) return Status::ErrorCode::Ok;
    // The message receives six values: the first shape's three dimensions, then the second's.
    return refuse(Status::ErrorCode::MatShapeMismatch, message, site, a[0], a[1], a[2], b[0], b[1],
                  b[2]);
}

Status::ErrorCode check_same_layout(std::uint8_t a, std::uint8_t b, const char* message,
                                    const utils::log::LogSite& site) {
    if (a == b) return Status::ErrorCode::Ok;
    // int{a} makes the layout bytes format as numbers rather than characters.
    return refuse(Status::ErrorCode::MatLayoutMismatch, message, site, int{a}, int{b});
}

Status::ErrorCode check_channels(std::int32_t channels, std::int32_t expected, const char* message,
                                 const utils::log::LogSite& site) {
    if (channels == expected) return Status::ErrorCode::Ok;
    return refuse(Status::ErrorCode::InvalidMatChannel, message, site, channels, expected);
}

}  // namespace telv::core::mat::detail
