#pragma once

#include <cstdint>
#include <type_traits>

#include "core/simd.h"

namespace telv::image_proc::detail {

// The value a pixel is compared by in the outline code: int32 values and bounds compare as
// unsigned 32-bit numbers, so an upper bound of -1 admits every label; the other types compare
// as they are (float ordered, so a NaN is in no range).
template <typename T>
constexpr auto range_key(T v) noexcept {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return static_cast<std::uint32_t>(v);
    } else {
        return v;
    }
}

template <typename T>
constexpr bool in_range(T v, T lower, T upper) noexcept {
    return range_key(lower) <= range_key(v) && range_key(v) <= range_key(upper);
}

// An inclusive range of pixel values, tested one pixel at a time or a 16-byte block at a time.
template <typename T>
struct ValueRange {
    using Key = decltype(range_key(T{}));
    using KeyVec = core::simd::Vec<Key>;
    // A comparison's result: all ones in the lanes where it holds.
    using Mask = decltype(KeyVec{} == KeyVec{});
    static constexpr int kLanes = core::simd::kLanes<T>;

    T lower;
    T upper;

    ValueRange(T lo, T hi) noexcept
        : lower(lo),
          upper(hi),
          lower_lanes_(core::simd::splat_vec(range_key(lo))),
          upper_lanes_(core::simd::splat_vec(range_key(hi))) {}

    bool contains(T v) const noexcept { return in_range(v, lower, upper); }

    // The lanes of the kLanes pixels from `p` that lie in the range.
    Mask block(const T* p) const noexcept {
        KeyVec v;
        core::simd::load_into(v, p);
        return (v >= lower_lanes_) & (v <= upper_lanes_);
    }

private:
    KeyVec lower_lanes_;
    KeyVec upper_lanes_;
};

}  // namespace telv::image_proc::detail
