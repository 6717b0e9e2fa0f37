#pragma once

// The walk of a 3 x 3 neighbourhood filter over one channel. A window that reaches past an
// edge reads the edge pixel there (row -1 reads row 0, column width reads column width - 1).
// Rather than clamp every tap, a filter gives each position class its own form: along each
// axis a pixel is first (its window reaches past the start), middle, or last (past the end),
// and the nine classes are the corners, the four edges and the interior. The interior is then
// plain runs of a row with no bounds test, which vector loops can take whole.

#include <cstddef>

#include "core/mat.h"

namespace telv::image_proc::detail::window_3x3 {

// Position classes along one axis; they index tables of the three cases. A line of one pixel
// is all kFirst: a filter gives a one-row or one-column image its own form.
inline constexpr int kFirst = 0;
inline constexpr int kMiddle = 1;
inline constexpr int kLast = 2;

// The offsets the three taps along an axis read, edge replicated, at each position class of a
// line of two or more pixels: [class][tap].
inline constexpr int kTapOffsets[3][3] = {{0, 0, 1}, {-1, 0, 1}, {-1, 0, 0}};

// Calls on_row(y, row_class) for the rows of an image of `height` rows, top to bottom.
template <typename OnRow>
void for_each_row(int height, OnRow&& on_row) {
    for (int y = 0; y < height; ++y)
        on_row(y, y == 0 ? kFirst : (y == height - 1 ? kLast : kMiddle));
}

// Calls on_run(x, n, column_class) for the runs of a row of `width` pixels in order: its first
// column, the run of middle columns when there are any, its last column when it is not the
// first. With for_each_row this visits the nine regions in the filters' order: the top-left
// corner, the top edge, the top-right corner, then each middle row's left edge, interior and
// right edge, then the bottom-left corner, the bottom edge and the bottom-right corner.
template <typename OnRun>
void for_each_run(int width, OnRun&& on_run) {
    on_run(0, 1, kFirst);
    if (width > 2) on_run(1, width - 2, kMiddle);
    if (width > 1) on_run(width - 1, 1, kLast);
}

// Rows y - 1, y and y + 1 of one channel, edge replicated, each pointing at column 0; pixel x
// of a row lies `col_step` elements further.
template <typename T>
struct Rows {
    const T* above;
    const T* centre;
    const T* below;
    std::ptrdiff_t col_step;
};

template <typename T>
Rows<T> rows_at(const core::mat::ImageMat<T>& image, int y, int channel) {
    const int above = y > 0 ? y - 1 : 0;
    const int below = y + 1 < image.height ? y + 1 : image.height - 1;
    const T* base = image.data + image.offset(0, 0, channel);
    return {base + static_cast<std::ptrdiff_t>(above) * image.row_step,
            base + static_cast<std::ptrdiff_t>(y) * image.row_step,
            base + static_cast<std::ptrdiff_t>(below) * image.row_step, image.col_step};
}

}  // namespace telv::image_proc::detail::window_3x3
