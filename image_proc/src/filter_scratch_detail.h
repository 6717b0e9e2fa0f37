#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>

namespace telv::image_proc::detail {

// Bytes every scratch buffer holds beyond what it was asked for, so that a vector loop may load
// a full vector at the last valid element without a scalar tail.
inline constexpr std::size_t kScratchPaddingBytes = 64;

// Zero-filled scratch storage of one filter call, sized once and reused for every line and
// channel. Allocation never throws: a failure leaves the buffer empty and answers false, so the
// caller can log and return a status before it writes anything.
template <typename T>
class ScratchBuffer {
public:
    ScratchBuffer() = default;
    ~ScratchBuffer() { std::free(data_); }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    bool allocate(std::size_t count) noexcept {
        std::free(data_);
        data_ = nullptr;
        if (count > (std::numeric_limits<std::size_t>::max() - kScratchPaddingBytes) / sizeof(T))
            return false;
        data_ = static_cast<T*>(std::calloc(count * sizeof(T) + kScratchPaddingBytes, 1));
        return data_ != nullptr;
    }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }

private:
    T* data_ = nullptr;
};

// Reads n elements lying `step` apart, as floats.
template <typename T>
void gather_line(const T* src, std::ptrdiff_t step, std::ptrdiff_t n, float* dst) noexcept {
    if (step == 1) {
        for (std::ptrdiff_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
    } else {
        for (std::ptrdiff_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i * step]);
    }
}

// Writes n floats to elements lying `step` apart.
inline void scatter_line(const float* src, std::ptrdiff_t n, float* dst,
                         std::ptrdiff_t step) noexcept {
    for (std::ptrdiff_t i = 0; i < n; ++i) dst[i * step] = src[i];
}

// Fills `count` floats before `first` with *first and `count` floats after `last` with *last:
// the edge replication of a padded line.
inline void replicate_ends(float* first, float* last, std::ptrdiff_t left_count,
                           std::ptrdiff_t right_count) noexcept {
    const float head = *first;
    const float tail = *last;
    for (std::ptrdiff_t i = 1; i <= left_count; ++i) first[-i] = head;
    for (std::ptrdiff_t i = 1; i <= right_count; ++i) last[i] = tail;
}

}  // namespace telv::image_proc::detail
