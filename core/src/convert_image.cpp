/*
 * Converts a float image into a uint8 or uint16 image of the same shape and layout. It writes one
 * element at a time in storage order through base::store_saturated, and only those two target
 * types are instantiated.
 */
#include <cstdint>

#include "core/mat.h"
#include "core/mat_checks.h"
#include "core/saturate_round.h"

namespace telv::core::mat {

template <typename U>
base::Status::ErrorCode convert_image(const ImageMat<float>& source, ImageMat<U>& output) {
    // A shape or layout mismatch returns its code before any element is written, so a refused
    // output keeps its contents.
    TELV_RETURN_IF_ERROR(check_same_shape(
        output, source,
        "sorry,we only convert the type with same shape....,but got mismatch mats..."));
    TELV_RETURN_IF_ERROR(
        check_same_layout(output, source, "sorry,the layout of two mats mismatch...."));
    const std::ptrdiff_t n = source.element_count();
    const float* src = source.data;
    U* dst = output.data;
    for (std::ptrdiff_t i = 0; i < n; ++i) base::store_saturated(src[i], dst[i]);
    return base::Status::ErrorCode::Ok;
}

template base::Status::ErrorCode convert_image(const ImageMat<float>&, ImageMat<std::uint8_t>&);
template base::Status::ErrorCode convert_image(const ImageMat<float>&, ImageMat<std::uint16_t>&);

}  // namespace telv::core::mat
