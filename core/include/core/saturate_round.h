#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace telv::core::base {

// The system's one rule for turning a single-precision result into a pixel of type T:
//
//   float T     the value as it is;
//   unsigned T  0 for v <= 0, the type's maximum for v >= that maximum (as a float: 2^32 for
//               uint32), trunc(v + 0.5f) in between (half rounds up, in single precision).
//
// NaN has no rounded value; the rule for it is stated here once and chosen by the form:
//   saturate_round     gives the type's maximum (it fails `v <= 0`): the element-wise
//                      operations and the rank filters' means rely on it;
//   store_saturated    leaves the destination as it was: convolution and convert_image skip
//                      a NaN result instead of writing one.
template <typename T>
constexpr T saturate_round(float v) noexcept {
    static_assert(std::is_same_v<T, float> || std::is_unsigned_v<T>,
                  "pixels are float or unsigned integers");
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        constexpr T kMax = std::numeric_limits<T>::max();
        constexpr float kLimit = static_cast<float>(kMax);
        if (v > 0.0f && v < kLimit) return static_cast<T>(v + 0.5f);
        return v <= 0.0f ? T{0} : kMax;
    }
}

// out = saturate_round<T>(v), except that a NaN leaves `out` as it was for integer T (a float
// destination takes the NaN).
template <typename T>
constexpr void store_saturated(float v, T& out) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        out = v;
    } else if (v == v) {
        out = saturate_round<T>(v);
    }
}

}  // namespace telv::core::base
