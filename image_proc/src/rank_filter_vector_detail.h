#pragma once

// Vectors of one pixel type through the compiler's vector extension: the rank filters process
// several output columns at once where every column's own order of operations stays the
// scalar one. 16 bytes is the baseline width; the AVX2 fast path instantiates 32. Loads and
// stores are unaligned.

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace telv::image_proc::detail {

template <typename T, int kBytes = 16>
struct VectorOf {
    typedef T type __attribute__((vector_size(kBytes)));
    static constexpr int kLanes = kBytes / static_cast<int>(sizeof(T));
};

template <typename T, int kBytes = 16>
using Vec = typename VectorOf<T, kBytes>::type;

template <typename T>
inline Vec<T> load_vec(const T* p) {
    Vec<T> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
inline void store_vec(T* p, Vec<T> v) {
    std::memcpy(p, &v, sizeof v);
}

// Width-generic forms, through pointers: a vector of 32 bytes must not cross a call boundary
// by value in code compiled for the 16-byte baseline.
template <typename V, typename T>
[[gnu::always_inline]] inline void load_into(V& v, const T* p) {
    std::memcpy(&v, p, sizeof v);
}

template <typename V, typename T>
[[gnu::always_inline]] inline void store_from(T* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

template <typename T>
inline Vec<T> splat_vec(T value) {
    Vec<T> v;
    for (int i = 0; i < VectorOf<T>::kLanes; ++i) v[i] = value;
    return v;
}

// The running extreme of the rank filters: a value replaces the extreme only when it is
// strictly beyond it, so a NaN never becomes the extreme and ties keep the earlier value.
// The seed is the extreme of an empty fold: the lowest finite float (or 0) for a maximum.
template <typename T, bool kMax>
struct Extreme {
    static constexpr T seed() {
        if constexpr (std::is_floating_point_v<T>) return kMax ? -FLT_MAX : FLT_MAX;
        return kMax ? T{0} : std::numeric_limits<T>::max();
    }
    static bool beyond(T v, T m) { return kMax ? v > m : v < m; }
    static bool at_least(T v, T m) { return kMax ? v >= m : v <= m; }
    static T fold(T v, T m) { return beyond(v, m) ? v : m; }
    // Lane by lane the same as fold; for float this is exactly maxps(v, m) / minps(v, m).
    static Vec<T> fold(Vec<T> v, Vec<T> m) {
        if constexpr (kMax) return v > m ? v : m;
        else return v < m ? v : m;
    }
};

}  // namespace telv::image_proc::detail
