/*
 * Combines two same-shaped images element by element as dst = f(dst, src), where f is the chosen
 * ValueOp. copy_image_mat validates both matrices, then apply_value_op picks per-type rules and
 * runs one flat loop over the storage. Unsigned integer types use IntegerRules and float uses
 * FloatRules.
 */
#include "core/mat_ops.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/mat_checks.h"
#include "core/pixel_types.h"
#include "core/saturate_round.h"
#include "utils/logger.h"

namespace telv::core::mat {
namespace {

using base::Status;

// The loops below are written without branches that depend on the element index, so the
// compiler turns them into 16-byte vector loops; src == dst is fine since element i only
// reads element i.
template <typename T, typename F>
void for_each_element(const T* src, T* dst, std::ptrdiff_t n, F f) {
    // The argument order matters: d is the destination element and s the source, so SUBTRACT
    // computes dst - src.
    for (std::ptrdiff_t i = 0; i < n; ++i) dst[i] = f(dst[i], src[i]);
}

// Rules for unsigned integer pixels.
template <typename T>
struct IntegerRules {
    static constexpr T kMax = std::numeric_limits<T>::max();
    // The single-precision value nearest to the maximum (2^32 for uint32).
    static constexpr float kLimit = static_cast<float>(kMax);
    // Add and subtract wrap modulo the type's range. For uint8, 200 + 100 gives 44 and 10 - 20
    // gives 246.
    static T add(T d, T s) { return static_cast<T>(d + s); }
    static T subtract(T d, T s) { return static_cast<T>(d - s); }
    static T multiply(T d, T s) {
        // Multiply and divide go through float and base::saturate_round instead of wrapping like
        // add and subtract.
        return base::saturate_round<T>(static_cast<float>(d) * static_cast<float>(s));
    }
    static T divide(T d, T s) {
        // Dividing by zero gives 0.
        return s == 0 ? T{0}
                      : base::saturate_round<T>(static_cast<float>(d) / static_cast<float>(s));
    }
    static T average(T d, T s) {
        // The average truncates toward zero. For uint8, 3 and 4 give 3.5, which is stored as 3.
        const float v = (static_cast<float>(s) + static_cast<float>(d)) * 0.5f;
        // For uint32 the mean of two values near the maximum rounds up to 2^32.
        return v >= kLimit ? kMax : static_cast<T>(v);
    }
    // Subtracting the smaller from the larger gives the absolute difference without wrapping.
    static T difference(T d, T s) { return d > s ? static_cast<T>(d - s) : static_cast<T>(s - d); }
    static T bit_and(T d, T s) { return d & s; }
    static T bit_or(T d, T s) { return d | s; }
    static T bit_xor(T d, T s) { return d ^ s; }
    static T min(T d, T s) { return d < s ? d : s; }
    static T max(T d, T s) { return d > s ? d : s; }
};

// Rules for float pixels.
struct FloatRules {
    // Truncation toward zero with saturation; NaN gives 0.
    static std::int32_t to_int32(float v) {
        // v == v is false only for NaN.
        if (!(v == v)) return 0;
        // 2147483648.0f is 2^31, one past the int32 maximum. Values from there on are clamped
        // because converting them would be undefined.
        if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
        if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
        return static_cast<std::int32_t>(v);
    }
    static float add(float d, float s) { return d + s; }
    static float subtract(float d, float s) { return d - s; }
    static float multiply(float d, float s) { return d * s; }
    static float divide(float d, float s) { return s == 0.0f ? 0.0f : d / s; }
    static float average(float d, float s) { return (d + s) * 0.5f; }
    static float difference(float d, float s) { return std::fabs(d - s); }
    // Bitwise ops truncate both floats to int32, combine them and convert back. For example, 5.7 &
    // 3.2 becomes 5 & 3 = 1, giving 1.0f.
    static float bit_and(float d, float s) { return static_cast<float>(to_int32(d) & to_int32(s)); }
    static float bit_or(float d, float s) { return static_cast<float>(to_int32(d) | to_int32(s)); }
    static float bit_xor(float d, float s) { return static_cast<float>(to_int32(d) ^ to_int32(s)); }
    static float min(float d, float s) { return d < s ? d : s; }
    static float max(float d, float s) { return d > s ? d : s; }
};

template <typename T>
using Rules = std::conditional_t<std::is_floating_point_v<T>, FloatRules, IntegerRules<T>>;

template <typename T>
Status::ErrorCode apply_value_op(const T* s, T* d, std::ptrdiff_t n, ValueOp op) {
    using R = Rules<T>;
    switch (op) {
        // COPY overwrites with src. COPY_NON_ZERO keeps dst wherever src is zero.
        case ValueOp::COPY: for_each_element(s, d, n, [](T, T b) { return b; }); break;
        case ValueOp::ADD: for_each_element(s, d, n, R::add); break;
        case ValueOp::SUBTRACT: for_each_element(s, d, n, R::subtract); break;
        case ValueOp::MULTIPLY: for_each_element(s, d, n, R::multiply); break;
        case ValueOp::DIVIDE: for_each_element(s, d, n, R::divide); break;
        case ValueOp::AVERAGE: for_each_element(s, d, n, R::average); break;
        case ValueOp::DIFFERENCE: for_each_element(s, d, n, R::difference); break;
        case ValueOp::AND: for_each_element(s, d, n, R::bit_and); break;
        case ValueOp::OR: for_each_element(s, d, n, R::bit_or); break;
        case ValueOp::XOR: for_each_element(s, d, n, R::bit_xor); break;
        case ValueOp::MIN: for_each_element(s, d, n, R::min); break;
        case ValueOp::MAX: for_each_element(s, d, n, R::max); break;
        case ValueOp::COPY_NON_ZERO:
            for_each_element(s, d, n, [](T a, T b) { return b != T{0} ? b : a; });
            break;
        // An unknown op writes nothing and returns UnsupportedValueOp.
        default:
            TELV_LOG_ERROR("unsupported value op {}", static_cast<std::uint32_t>(op));
            return Status::ErrorCode::UnsupportedValueOp;
    }
    return Status::ErrorCode::Ok;
}

}  // namespace

template <typename T>
Status::ErrorCode copy_image_mat(const ImageMat<T>& src, ImageMat<T>& dst, ValueOp op) {
    // dst is never resized. After the empty-input check, its shape must already match src (a
    // mismatch is refused without a record) and its layout must match too.
    TELV_RETURN_IF_ERROR(check_image(src, "input mat is empty which is invalid...."));
    TELV_RETURN_IF_ERROR(check_same_shape(dst, src, nullptr));
    TELV_RETURN_IF_ERROR(
        check_same_layout(dst, src, "sorry...we expecte two mat have same layout!"));
    // The loop runs over element_count() elements in storage order, so both buffers are read as
    // flat arrays.
    return apply_value_op(src.data, dst.data, src.element_count(), op);
}

#define TELV_INSTANTIATE_COPY_IMAGE_MAT(T)                                                         \
    template Status::ErrorCode copy_image_mat(const ImageMat<T>&, ImageMat<T>&, ValueOp);
// Instantiates copy_image_mat for each type listed by TELV_FOR_EACH_VALUE_OP_TYPE.
TELV_FOR_EACH_VALUE_OP_TYPE(TELV_INSTANTIATE_COPY_IMAGE_MAT)
#undef TELV_INSTANTIATE_COPY_IMAGE_MAT

}  // namespace telv::core::mat
