/*
 * Mat is a two-dimensional float matrix, used as kernel weights, that either uses a caller's
 * buffer in place or keeps its own aligned copy. set_steps gives it row and column steps from its
 * layout. The destructor frees only storage the matrix owns.
 */
#include <cstring>

#include "aligned_storage_detail.h"
#include "core/mat.h"
#include "utils/logger.h"

namespace telv::core::mat {

Mat::Mat(int h, int w, float* buffer, std::uint8_t layout_, bool copy)
    : height(h), width(w), layout(layout_) {
    // A zero dimension or a null buffer gives an empty matrix with null data and zero steps.
    if (h == 0 || w == 0) {
        TELV_LOG_ERROR("invalid shape({},{}),so construct an empty mat...", h, w);
        empty_shape();
        return;
    }
    if (buffer == nullptr) {
        TELV_LOG_ERROR("buf is an invalid pointer!");
        empty_shape();
        return;
    }
    if (!copy) {
        data = buffer;
        set_steps();
        return;
    }
    std::size_t bytes = 0;
    // The copy takes h * w floats, memcpy'd in storage order. A byte count that does not fit gives
    // an empty matrix.
    if (detail::byte_count(h, w, 1, sizeof(float), bytes)) {
        data = static_cast<float*>(detail::allocate_aligned(bytes));
    }
    if (data == nullptr) {
        empty_shape();
        return;
    }
    owns_data = true;
    std::memcpy(data, buffer, bytes);
    set_steps();
}

Mat::Mat(const Mat& other) : height(other.height), width(other.width), layout(other.layout) {
    owns_data = true;
    std::size_t bytes = 0;
    // A copy always owns its storage. It is filled element by element through at, so it follows
    // other's steps. Copying an empty matrix gives an empty one without a record.
    if (other.data != nullptr && detail::byte_count(height, width, 1, sizeof(float), bytes)) {
        data = static_cast<float*>(detail::allocate_aligned(bytes));
    }
    if (data == nullptr) {
        if (other.data != nullptr) TELV_LOG_ERROR("fail allocate memory,so construct empty mat...");
        empty_shape();
        return;
    }
    set_steps();
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) at(y, x) = other.at(y, x);
    }
}

Mat::~Mat() {
    if (owns_data && data != nullptr) detail::free_aligned(data);
}

void Mat::set_steps() noexcept {
    if (layout == LayoutRight) {
        // For example, a 3x5 matrix gets row_step 5 and col_step 1 under LayoutRight; in the other
        // layout it gets 1 and 3.
        row_step = width;
        col_step = 1;
    } else {
        row_step = 1;
        col_step = height;
    }
}

void Mat::empty_shape() noexcept {
    height = width = row_step = col_step = 0;
    data = nullptr;
}

}  // namespace telv::core::mat
