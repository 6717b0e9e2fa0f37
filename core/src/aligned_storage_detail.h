#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace telv::core::mat::detail {

// Storage of every owning matrix is 16-byte aligned so that element loops can work on whole
// 16-byte vectors from the first element.
inline constexpr std::size_t kStorageAlignment = 16;

// h * w * c * element_size in 64 bits, or false when it does not fit in size_t.
inline bool byte_count(std::int64_t h, std::int64_t w, std::int64_t c, std::size_t element_size,
                       std::size_t& bytes) noexcept {
    if (h < 0 || w < 0 || c < 0) return false;
    std::size_t n = 0;
    return !__builtin_mul_overflow(static_cast<std::size_t>(h), static_cast<std::size_t>(w), &n) &&
           !__builtin_mul_overflow(n, static_cast<std::size_t>(c), &n) &&
           !__builtin_mul_overflow(n, element_size, &bytes);
}

// Aligned storage of `bytes` bytes, not cleared; null when the platform refuses it.
inline void* allocate_aligned(std::size_t bytes) noexcept {
    void* p = nullptr;
    if (bytes == 0 || posix_memalign(&p, kStorageAlignment, bytes) != 0) return nullptr;
    return p;
}

inline void free_aligned(void* p) noexcept { std::free(p); }

}  // namespace telv::core::mat::detail
