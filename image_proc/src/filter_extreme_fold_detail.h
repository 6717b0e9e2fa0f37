#pragma once

// The running extreme of the minimum and maximum filters: a value replaces the extreme only
// when it is strictly beyond it, so a NaN never becomes the extreme and ties keep the earlier
// value. The seed is the extreme of an empty fold: the lowest finite float (or 0) for a
// maximum, the highest for a minimum, so a fold never goes beyond the largest finite float.
// Also the arithmetic of the top-hat built from them.

#include <cfloat>
#include <limits>
#include <type_traits>

namespace telv::image_proc::detail {

template <typename T, bool kMax>
struct Extreme {
    static constexpr T seed() {
        if constexpr (std::is_floating_point_v<T>) return kMax ? -FLT_MAX : FLT_MAX;
        return kMax ? T{0} : std::numeric_limits<T>::max();
    }
    static bool beyond(T v, T m) { return kMax ? v > m : v < m; }
    static bool at_least(T v, T m) { return kMax ? v >= m : v <= m; }
    static T fold(T v, T m) { return beyond(v, m) ? v : m; }
    // m = fold(v, m) lane by lane, for vectors of T of any width (core/simd.h); for float this
    // is exactly maxps(v, m) / minps(v, m). Through references: a 32-byte vector never crosses
    // a call by value.
    template <typename V, typename W>
    [[gnu::always_inline]] static void fold_into(V& m, const W& v) {
        if constexpr (kMax) m = v > m ? v : m;
        else m = v < m ? v : m;
    }
};

// The top-hat of a pixel: its input value minus its filtered one plus the offset, in the pixel
// type's own arithmetic (integers wrap modulo 2^8 or 2^16 around their maximum; floats add 0).
template <typename T>
T top_hat_of(T input, T filtered) {
    if constexpr (std::is_floating_point_v<T>) {
        return input - filtered + 0.0f;
    } else {
        return static_cast<T>(input - filtered + std::numeric_limits<T>::max());
    }
}

}  // namespace telv::image_proc::detail
