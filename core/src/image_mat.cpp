/*
 * ImageMat holds a height x width x channels buffer that it either owns or borrows, addressed
 * through three int32 steps. The constructors, resize and set_shared_buffer validate the shape
 * first. They then either obtain 16-byte-aligned owned storage through allocate or adopt a
 * caller's buffer with owns_data false. set_shape then derives the standard steps from the layout
 * byte. release frees only owned storage and zeroes the shape, and a move hands over both the
 * pointer and the ownership flag, leaving the source empty. unshared_input copies an input into
 * caller-provided scratch when it shares storage with the output.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "aligned_storage_detail.h"
#include "core/mat.h"
#include "core/pixel_types.h"
#include "utils/logger.h"

namespace telv::core::mat {
namespace {

// Steps are int32: a shape whose steps would not fit cannot be addressed.
bool steps_fit(int h, int w, int c, std::uint8_t layout) noexcept {
    // The largest standard step must fit in int32. For LayoutRight that is row_step = w * c;
    // otherwise it is channel_step = h * w. For example, h = w = 50000 in the other layout gives
    // 2.5e9, which is refused. The product is formed in 64 bits, so it cannot wrap first.
    if (layout == LayoutRight) return static_cast<std::int64_t>(w) * c <= kInt32Max;
    return static_cast<std::int64_t>(h) * w <= kInt32Max;
}

bool shape_valid(int h, int w, int c, std::uint8_t layout) noexcept {
    // Each dimension must be at least 1, so a zero-sized matrix is never valid.
    return h >= 1 && w >= 1 && c >= 1 && steps_fit(h, w, c, layout);
}

// The shape check shared by the constructors, resize and check_dimension; its record names
// check_dimension wherever it is called from.
bool check_dimension(int h, int w, int c, std::uint8_t layout) {
    if (shape_valid(h, w, c, layout)) return true;
    TELV_LOG_ERROR("the height:{} widht:{} channels:{} maybe have invalid value", h, w, c);
    return false;
}

// The lowest and highest element offsets reachable through a matrix's steps (a step may be
// negative in a view that walks its buffer backwards).
struct OffsetRange {
    std::ptrdiff_t low = 0;
    std::ptrdiff_t high = 0;
};

template <typename M>
OffsetRange offset_range(const M& m) noexcept {
    OffsetRange range;
    const std::ptrdiff_t extents[3][2] = {
        {m.height, m.row_step}, {m.width, m.col_step}, {m.channels, m.channel_step}};
    for (const auto& e : extents) {
        // A dimension of extent e and step s spans (e - 1) * s elements, and negative spans go to
        // low. For example, height 4 with row_step -10 adds -30 to low, and width 3 with col_step
        // 2 adds 4 to high.
        const std::ptrdiff_t span = (e[0] - 1) * e[1];
        (span < 0 ? range.low : range.high) += span;
    }
    return range;
}

}  // namespace

template <typename T, typename U>
ImageMat<T, U>::ImageMat(int h, int w, int c, std::uint8_t layout_) : layout(layout_) {
    // An invalid shape returns before any allocation is attempted.
    if (!telv::core::mat::check_dimension(h, w, c, layout)) return;
    allocate(h, w, c, "allocate byte {} fail,so construct an empty mat...", __func__);
}

template <typename T, typename U>
ImageMat<T, U>::ImageMat(int h, int w, int c, T* buffer, std::uint8_t layout_, bool copy)
    : layout(layout_) {
    if (!telv::core::mat::check_dimension(h, w, c, layout)) return;
    if (buffer == nullptr) {
        TELV_LOG_ERROR("the given buf is an invalid pointer,so we just return an empty Mat!");
        return;
    }
    // A borrowed buffer is never freed by release or the destructor, so it must outlive the
    // matrix.
    if (!copy) {
        owns_data = false;
        data = buffer;
        set_shape(h, w, c);
        return;
    }
    // In the copy case the element_count() elements are copied in storage order. The caller's
    // buffer must therefore hold them in this layout's standard order.
    if (allocate(h, w, c, "fail to allocate memory with {} bytes,set mat to be empty!", __func__)) {
        std::memcpy(data, buffer, static_cast<std::size_t>(element_count()) * sizeof(T));
    }
}

template <typename T, typename U>
ImageMat<T, U>::~ImageMat() {
    release();
}

template <typename T, typename U>
ImageMat<T, U>::ImageMat(ImageMat&& other) noexcept
    : height(other.height),
      width(other.width),
      channels(other.channels),
      row_step(other.row_step),
      col_step(other.col_step),
      channel_step(other.channel_step),
      layout(other.layout),
      owns_data(other.owns_data),
      data(std::exchange(other.data, nullptr)) {
    // other keeps owns_data but now has null data and a zero shape, so its destructor frees
    // nothing.
    other.empty_shape();
}

template <typename T, typename U>
ImageMat<T, U>& ImageMat<T, U>::operator=(ImageMat&& other) noexcept {
    // The self-move guard is needed because release would otherwise free the very buffer about to
    // be taken.
    if (this != &other) {
        release();
        height = other.height;
        width = other.width;
        channels = other.channels;
        row_step = other.row_step;
        col_step = other.col_step;
        channel_step = other.channel_step;
        layout = other.layout;
        owns_data = other.owns_data;
        data = std::exchange(other.data, nullptr);
        other.empty_shape();
    }
    return *this;
}

template <typename T, typename U>
void ImageMat<T, U>::release() noexcept {
    // A borrowed pointer is only dropped, never freed.
    if (owns_data && data != nullptr) detail::free_aligned(data);
    data = nullptr;
    empty_shape();
}

template <typename T, typename U>
bool ImageMat<T, U>::check_dimension() const {
    return telv::core::mat::check_dimension(height, width, channels, layout);
}

template <typename T, typename U>
bool ImageMat<T, U>::resize(int h, int w, int c, bool force) {
    if (same_shape(h, w, c)) return true;
    // A bad shape never reaches the allocator.
    if (!telv::core::mat::check_dimension(h, w, c, layout)) {
        release();
        return false;
    }
    const std::int64_t wanted = static_cast<std::int64_t>(h) * w * c;
    // Without force, an existing buffer holding at least the wanted number of elements is kept and
    // only the shape and steps change. For example, 4x4x3 (48) shrinking to 2x2x3 (12) reuses the
    // buffer. A borrowed buffer stays borrowed in this path.
    if (!force && data != nullptr && wanted <= element_count()) {
        set_shape(h, w, c);
        return true;
    }
    // Otherwise any owned buffer is freed and fresh storage is allocated, which sets owns_data
    // again. A borrowed buffer is simply dropped.
    if (owns_data && data != nullptr) detail::free_aligned(data);
    data = nullptr;
    return allocate(h, w, c, "fail to re allocate memory with bytes {}", __func__);
}

template <typename T, typename U>
bool ImageMat<T, U>::set_shared_buffer(int h, int w, int c, T* buffer, std::uint8_t layout_) {
    // The previous owned buffer is freed before the new arguments are checked, so a refused call
    // still loses it.
    if (owns_data && data != nullptr) {
        TELV_LOG_INFO("release the previous buffer {:x}", reinterpret_cast<std::uintptr_t>(data));
        detail::free_aligned(data);
        data = nullptr;
    }
    if (buffer == nullptr) {
        TELV_LOG_WARN("the shared buffer is nullptr,so we will set mat to empty!...");
        release();
        return false;
    }
    // shape_valid is used instead of check_dimension, so a refusal writes this function's own
    // record.
    if (!shape_valid(h, w, c, layout_)) {
        TELV_LOG_ERROR("the matrix got invalid data shape ({},{},{})", h, w, c);
        release();
        return false;
    }
    data = buffer;
    owns_data = false;
    // The layout is set before set_shape so that the steps follow the new layout.
    layout = layout_;
    set_shape(h, w, c);
    return true;
}

template <typename T, typename U>
void ImageMat<T, U>::set_shape(int h, int w, int c) noexcept {
    height = h;
    width = w;
    channels = c;
    apply_standard_steps();
}

template <typename T, typename U>
void ImageMat<T, U>::apply_standard_steps() noexcept {
    // For example, a 2x3x4 image gets steps 12, 4, 1 under LayoutRight; in the other layout it
    // gets 1, 2, 6.
    if (layout == LayoutRight) {
        row_step = width * channels;
        col_step = channels;
        channel_step = 1;
    } else {
        row_step = 1;
        col_step = height;
        channel_step = height * width;
    }
}

template <typename T, typename U>
bool ImageMat<T, U>::has_standard_steps() const noexcept {
    if (layout == LayoutRight) {
        // The 64-bit products keep an overflowing width * channels from appearing to match.
        return channel_step == 1 && col_step == channels &&
               static_cast<std::int64_t>(row_step) == static_cast<std::int64_t>(width) * channels;
    }
    return row_step == 1 && col_step == height &&
           static_cast<std::int64_t>(channel_step) == static_cast<std::int64_t>(height) * width;
}

template <typename T, typename U>
bool ImageMat<T, U>::set_standard_steps() noexcept {
    // A shape whose standard steps would not fit is refused, and the current steps are left as
    // they were.
    if (!steps_fit(height, width, channels, layout)) return false;
    apply_standard_steps();
    return true;
}

template <typename T, typename U>
std::uintptr_t ImageMat<T, U>::storage_begin() const noexcept {
    if (empty()) return 0;
    return reinterpret_cast<std::uintptr_t>(data + offset_range(*this).low);
}

template <typename T, typename U>
std::uintptr_t ImageMat<T, U>::storage_end() const noexcept {
    if (empty()) return 0;
    // The + 1 makes the end exclusive. For a standard LayoutRight 2x3x4 image, high is 12 + 8 + 3
    // = 23, so the end is data + 24 elements.
    return reinterpret_cast<std::uintptr_t>(data + offset_range(*this).high + 1);
}

template <typename T, typename U>
bool ImageMat<T, U>::copy_from(const ImageMat& src) {
    if (&src == this) return true;
    // force makes a changed shape get fresh owned storage instead of reusing a larger buffer. An
    // identical shape keeps the current buffer, borrowed or not.
    if (!resize(src.height, src.width, src.channels, true)) return false;
    // A single memcpy is correct only when both matrices store elements in the same index order,
    // that is, the same layout and standard steps.
    if (layout == src.layout && has_standard_steps() && src.has_standard_steps()) {
        std::memcpy(data, src.data, static_cast<std::size_t>(element_count()) * sizeof(T));
        return true;
    }
    // Otherwise each element is copied by its index through at on both sides, which handles
    // differing layouts or steps.
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            for (std::int32_t k = 0; k < channels; ++k) at(y, x, k) = src.at(y, x, k);
        }
    }
    return true;
}

template <typename T, typename U>
void ImageMat<T, U>::empty_shape() noexcept {
    height = width = channels = 0;
    row_step = col_step = channel_step = 0;
}

// Allocates owned storage for a valid shape; on failure logs `failure_message` with the byte
// count on behalf of `caller` and leaves the matrix empty.
template <typename T, typename U>
bool ImageMat<T, U>::allocate(int h, int w, int c, const char* failure_message,
                              const char* caller) {
    // owns_data is set before the attempt, so a failure leaves an empty owning matrix with null
    // data.
    owns_data = true;
    std::size_t bytes = 0;
    void* storage = nullptr;
    // A shape whose byte count overflows size_t never reaches the allocator and takes the same
    // failure path.
    if (detail::byte_count(h, w, c, sizeof(T), bytes)) storage = detail::allocate_aligned(bytes);
    if (storage == nullptr) {
        // The record is written under caller's name. fmt::runtime is needed because
        // failure_message is not a compile-time format string.
        TELV_LOG_FOR(caller, spdlog::level::err, fmt::runtime(failure_message), bytes);
        data = nullptr;
        empty_shape();
        return false;
    }
    data = static_cast<T*>(storage);
    set_shape(h, w, c);
    return true;
}

template <typename T>
const ImageMat<T>* unshared_input(const ImageMat<T>& input, const ImageMat<T>& output,
                                  ImageMat<T>& copy) {
    // When there is no overlap the input itself is returned. Otherwise the input is deep-copied
    // into the caller's copy and that is returned, or nullptr if the copy could not be allocated.
    if (!input.shares_storage_with(output)) return &input;
    // Giving copy the input's layout first lets resize allocate in that layout, so copy_from can
    // take its memcpy path.
    copy.layout = input.layout;
    return copy.copy_from(input) ? &copy : nullptr;
}

#define TELV_INSTANTIATE_IMAGE_MAT(T)                                                              \
    template class ImageMat<T, T>;                                                                 \
    template const ImageMat<T>* unshared_input(const ImageMat<T>&, const ImageMat<T>&,             \
                                               ImageMat<T>&);
// Instantiates ImageMat<T, T> and unshared_input for each type listed by
// TELV_FOR_EACH_IMAGE_MAT_TYPE.
TELV_FOR_EACH_IMAGE_MAT_TYPE(TELV_INSTANTIATE_IMAGE_MAT)
#undef TELV_INSTANTIATE_IMAGE_MAT

}  // namespace telv::core::mat
