#pragma once

#include <cstdint>

#include "core/mat.h"
#include "core/status.h"

namespace telv::core::mat {

// Element operation of copy_image_mat: dst becomes dst op src. Values 1 and 2 name nothing.
enum class ValueOp : std::uint32_t {
    COPY = 0,
    ADD = 3,
    SUBTRACT = 4,
    MULTIPLY = 5,
    DIVIDE = 6,
    AVERAGE = 7,
    DIFFERENCE = 8,
    AND = 9,
    OR = 10,
    XOR = 11,
    MIN = 12,
    MAX = 13,
    COPY_NON_ZERO = 14,
};

// dst[i] = dst[i] op src[i] for every element, in storage order, for uint8, uint16, uint32 and
// float. src and dst need the same shape and layout and may be the same matrix; dst is never
// reshaped.
//
// Integer types: ADD and SUBTRACT wrap; MULTIPLY and DIVIDE (x / 0 = 0) round half up in
// single precision and clamp to the type's range; AVERAGE truncates (float(src) + float(dst))
// * 0.5f, clamped to the type's maximum; DIFFERENCE is exact; MIN and MAX compare unsigned.
// Float: IEEE single precision; DIVIDE by either zero gives +0; MIN/MAX take src when either
// value is NaN; AND, OR and XOR act on both values truncated to int32 with saturation (NaN
// gives 0); COPY_NON_ZERO copies a NaN.
//
// Codes: InvalidMatShape (src empty), MatShapeMismatch, MatLayoutMismatch,
// UnsupportedValueOp (an op that names no operation; dst unchanged).
template <typename T>
base::Status::ErrorCode copy_image_mat(const ImageMat<T>& src, ImageMat<T>& dst, ValueOp op);

}  // namespace telv::core::mat
