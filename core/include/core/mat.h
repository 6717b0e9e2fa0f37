#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/status.h"

namespace telv::core::mat {

// Layout byte of a matrix. LayoutRight: rows outermost, channels innermost (interleaved
// pixels); any other value is LayoutLeft: the row index varies fastest, one plane per channel.
inline constexpr std::uint8_t LayoutRight = 1;
inline constexpr std::uint8_t LayoutLeft = 0;

// Steps, extents and the index tables of the filters are int32: the largest value they hold.
// Kept in 64 bits so that a size can be formed in 64 bits and compared with it directly.
inline constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// A height x width image of `channels` values per pixel, owning 16-byte aligned storage it
// allocated or borrowing a buffer that belongs to someone else (a numpy array, a slice of a
// work buffer). Element (y, x, k) lies at y*row_step + x*col_step + k*channel_step of `data`;
// offsets are computed in 64 bits, since whole-slide images hold more than 2^31 elements.
//
// Both template parameters name the same pixel type. Operations never throw: a bad shape, a
// null buffer or a failed allocation is logged, leaves the matrix empty and, where the
// operation returns a result, answers false. Newly allocated storage is not cleared.
template <typename T, typename U = T>
class ImageMat {
    static_assert(std::is_same_v<T, U>, "ImageMat names one pixel type for both parameters");

public:
    using value_type = T;

    std::int32_t height = 0;
    std::int32_t width = 0;
    std::int32_t channels = 0;
    std::int32_t row_step = 0;
    std::int32_t col_step = 0;
    std::int32_t channel_step = 0;
    std::uint8_t layout = LayoutRight;
    bool owns_data = true;
    T* data = nullptr;

    // Empty, LayoutRight, ready to own what its first resize allocates.
    ImageMat() noexcept = default;
    // Owns new storage of the given shape and layout.
    ImageMat(int height, int width, int channels, std::uint8_t layout);
    // Borrows `buffer` (copy false) or owns a copy of its height*width*channels elements.
    ImageMat(int height, int width, int channels, T* buffer, std::uint8_t layout, bool copy);
    ~ImageMat();

    // Matrices are passed by reference; moving hands the storage over.
    ImageMat(const ImageMat&) = delete;
    ImageMat& operator=(const ImageMat&) = delete;
    ImageMat(ImageMat&& other) noexcept;
    ImageMat& operator=(ImageMat&& other) noexcept;

    // Frees owned storage and empties the matrix; layout and owns_data are kept.
    void release() noexcept;

    // True when height, width and channels are all at least 1; logs the shape otherwise.
    bool check_dimension() const;

    // Gives the matrix a new shape. An unchanged shape returns at once. With `force` false the
    // storage is kept when it holds enough elements; otherwise it is reallocated (and owned).
    // Old contents are not preserved by a reallocation.
    bool resize(int height, int width, int channels, bool force);

    // Borrows `buffer` with the given shape, freeing owned storage first.
    bool set_shared_buffer(int height, int width, int channels, T* buffer, std::uint8_t layout);

    bool empty() const noexcept { return data == nullptr; }
    std::ptrdiff_t element_count() const noexcept {
        return static_cast<std::ptrdiff_t>(height) * width * channels;
    }
    std::ptrdiff_t offset(std::ptrdiff_t y, std::ptrdiff_t x, std::ptrdiff_t k = 0) const noexcept {
        return y * row_step + x * col_step + k * channel_step;
    }
    T& at(std::ptrdiff_t y, std::ptrdiff_t x, std::ptrdiff_t k = 0) noexcept {
        return data[offset(y, x, k)];
    }
    const T& at(std::ptrdiff_t y, std::ptrdiff_t x, std::ptrdiff_t k = 0) const noexcept {
        return data[offset(y, x, k)];
    }
    bool same_shape(std::int32_t h, std::int32_t w, std::int32_t c) const noexcept {
        return height == h && width == w && channels == c;
    }
    template <typename V>
    bool same_shape(const ImageMat<V>& other) const noexcept {
        return same_shape(other.height, other.width, other.channels);
    }

    // True when the steps are the standard ones of the layout for the shape (LayoutRight:
    // width * channels, channels, 1; otherwise 1, height, height * width), so that the elements
    // fill element_count() consecutive slots in the layout's order.
    bool has_standard_steps() const noexcept;
    // Gives the matrix the standard steps of its layout for its shape. False, leaving the steps
    // as they were, when they do not fit in int32.
    bool set_standard_steps() noexcept;

    // True when an element of this matrix and one of `other` may occupy the same bytes: the
    // address ranges from their lowest to their highest element overlap. Any pixel types; an
    // empty matrix shares nothing. An operation whose output shares storage with its input
    // must read the input from a copy unless it reads each input pixel before it writes over it.
    template <typename V>
    bool shares_storage_with(const ImageMat<V>& other) const noexcept;

    // Copies every element of `src` into this matrix, through both matrices' steps, after
    // resizing this matrix (with force, keeping its layout byte) to the shape of `src` when the
    // two differ. False when that resize fails (it logs why). `src` must not share storage with
    // this matrix unless it is this matrix (then nothing happens).
    bool copy_from(const ImageMat& src);

    // The first and one-past-last byte addresses the elements can occupy; {0, 0} when empty.
    std::uintptr_t storage_begin() const noexcept;
    std::uintptr_t storage_end() const noexcept;

private:
    void set_shape(int h, int w, int c) noexcept;
    void apply_standard_steps() noexcept;
    void empty_shape() noexcept;
    bool allocate(int h, int w, int c, const char* failure_message, const char* caller);
};

template <typename T, typename U>
template <typename V>
bool ImageMat<T, U>::shares_storage_with(const ImageMat<V>& other) const noexcept {
    if (empty() || other.empty()) return false;
    return storage_begin() < other.storage_end() && other.storage_begin() < storage_end();
}

// The matrix an operation that writes `output` reads `input` from: `input` itself when the two
// do not share storage, else `copy`, which then receives the input's elements (in the input's
// layout). Null when that copy cannot be allocated (resize has logged why).
template <typename T>
const ImageMat<T>* unshared_input(const ImageMat<T>& input, const ImageMat<T>& output,
                                  ImageMat<T>& copy);

// A two-dimensional float matrix, used as a view over a caller's kernel values.
class Mat {
public:
    std::int32_t height = 0;
    std::int32_t width = 0;
    std::int32_t row_step = 0;
    std::int32_t col_step = 0;
    std::uint8_t layout = LayoutRight;
    bool owns_data = false;
    float* data = nullptr;

    // Borrows `buffer` (copy false) or owns a copy of its height*width values. A zero size or
    // a null buffer gives an empty matrix.
    Mat(int height, int width, float* buffer, std::uint8_t layout, bool copy);
    // A deep copy with storage of its own.
    Mat(const Mat& other);
    Mat& operator=(const Mat&) = delete;
    ~Mat();

    bool empty() const noexcept { return data == nullptr; }
    float& at(std::ptrdiff_t y, std::ptrdiff_t x) noexcept {
        return data[y * row_step + x * col_step];
    }
    float at(std::ptrdiff_t y, std::ptrdiff_t x) const noexcept {
        return data[y * row_step + x * col_step];
    }

private:
    void set_steps() noexcept;
    void empty_shape() noexcept;
};

// A point of an outline (int) or a polygon vertex (float): x the column, y the row.
template <typename C>
struct GenericCoordinate2d {
    C x;
    C y;
};

// Writes trunc(v + 0.5f) of every source value into `output`, clamped to [0, max of U]; a NaN
// leaves its output element as it was. `output` must already have the source's shape
// (MatShapeMismatch otherwise) and layout (MatLayoutMismatch). U is uint8 or uint16.
template <typename U>
base::Status::ErrorCode convert_image(const ImageMat<float>& source, ImageMat<U>& output);

}  // namespace telv::core::mat
