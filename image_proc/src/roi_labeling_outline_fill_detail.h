#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/mat.h"
#include "image_proc/poly_mask.h"
#include "image_proc/polygon.h"

namespace telv::image_proc::detail {

// Fills an outline whose sides all run along rows or columns, as the wand traces them, into
// `mask` (zeroed, its rectangle the outline's bounding rectangle of corners) and into
// `visited`, with 255: exactly the pixels the even-odd scan-line fill sets. Only vertical sides
// cross a row's centre line, so each one toggles the parity of its rows from its column on:
// the toggles are marked in the mask and one parity run along each row turns them into spans.
// The general fill sorts the crossings of every row instead; on the 2048 x 2048 benchmark tile
// it took most of the outline step. False, with nothing written, for a sloped side, a rectangle
// that leaves `visited` or a `visited` whose columns are not adjacent bytes: the caller then
// takes the general fill.
inline bool fill_rectilinear_outline(const std::vector<IntPoint>& corners,
                                     core::mat::ImageMat<std::uint8_t>& visited,
                                     poly_mask::PreferPolyMask& mask) {
    const std::size_t n = corners.size();
    if (visited.col_step != 1 || mask.x < 0 || mask.y < 0 ||
        mask.width - 1 > visited.width - mask.x || mask.height - 1 > visited.height - mask.y) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const IntPoint& a = corners[i];
        const IntPoint& b = corners[i + 1 == n ? 0 : i + 1];
        if (a.x != b.x && a.y != b.y) return false;
    }
    const std::ptrdiff_t width = mask.width;
    std::uint8_t* m = mask.mask.data();
    for (std::size_t i = 0; i < n; ++i) {
        const IntPoint& a = corners[i];
        const IntPoint& b = corners[i + 1 == n ? 0 : i + 1];
        const std::ptrdiff_t column = a.x - mask.x;
        // A side on the last column of corners only ends spans, and the mask has no pixel there.
        if (a.x != b.x || a.y == b.y || column == width - 1) continue;
        const int top = std::min(a.y, b.y) - mask.y;
        const int bottom = std::max(a.y, b.y) - mask.y;
        for (int r = top; r < bottom; ++r) m[r * width + column] ^= 0xFF;
    }
    // The last row and column of the rectangle lie on corners: no pixel centre there is inside.
    for (int r = 0; r + 1 < mask.height; ++r) {
        std::uint8_t* row = m + r * width;
        std::uint8_t* seen =
            visited.data + (mask.y + r) * std::ptrdiff_t{visited.row_step} + mask.x;
        std::uint8_t inside = 0;
        for (std::ptrdiff_t c = 0; c + 1 < width; ++c) {
            inside ^= row[c];
            row[c] = inside;
            seen[c] |= inside;
        }
    }
    return true;
}

}  // namespace telv::image_proc::detail
