#include <cstdint>
#include <limits>

#include "core/mat.h"
#include "utils/logger.h"

namespace telv::core::mat {

template <typename U>
base::Status::ErrorCode convert_image(const ImageMat<float>& source, ImageMat<U>& output) {
    using base::Status;
    if (!output.same_shape(source)) {
        TELV_LOG_ERROR(
            "sorry,we only convert the type with same shape....,but got mismatch mats...");
        return Status::ErrorCode::MatShapeMismatch;
    }
    if (output.layout != source.layout) {
        TELV_LOG_ERROR("sorry,the layout of two mats mismatch....");
        return Status::ErrorCode::MatLayoutMismatch;
    }
    constexpr U kMax = std::numeric_limits<U>::max();
    constexpr float kMaxF = static_cast<float>(kMax);
    const std::ptrdiff_t n = source.element_count();
    const float* src = source.data;
    U* dst = output.data;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const float v = src[i];
        // Written as three tests so that a NaN fails all of them and keeps its output value.
        if (v > 0.0f && v <= kMaxF) {
            dst[i] = static_cast<U>(v + 0.5f);
        } else if (v >= kMaxF) {
            dst[i] = kMax;
        } else if (v <= 0.0f) {
            dst[i] = 0;
        }
    }
    return Status::ErrorCode::Ok;
}

template base::Status::ErrorCode convert_image(const ImageMat<float>&, ImageMat<std::uint8_t>&);
template base::Status::ErrorCode convert_image(const ImageMat<float>&, ImageMat<std::uint16_t>&);

}  // namespace telv::core::mat
