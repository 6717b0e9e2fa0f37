#pragma once

#include <cstdint>
#include <type_traits>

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

}  // namespace telv::image_proc::detail
