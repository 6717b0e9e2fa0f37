#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
    const std::ptrdiff_t columns = width - 1;
    for (int r = 0; r + 1 < mask.height; ++r) {
        std::uint8_t* row = m + r * width;
        std::uint8_t* seen =
            visited.data + (mask.y + r) * std::ptrdiff_t{visited.row_step} + mask.x;
        std::ptrdiff_t c = 0;
        std::uint8_t inside = 0;
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            // Eight columns at a time: the running parity of a word's bytes by three shifts.
            std::uint64_t carry = 0;
            for (; c + 8 <= columns; c += 8) {
                std::uint64_t word;
                std::memcpy(&word, row + c, 8);
                word ^= word << 8;
                word ^= word << 16;
                word ^= word << 32;
                word ^= carry;
                carry = (word >> 56) * 0x0101010101010101u;
                std::memcpy(row + c, &word, 8);
                std::uint64_t before;
                std::memcpy(&before, seen + c, 8);
                before |= word;
                std::memcpy(seen + c, &before, 8);
            }
            inside = static_cast<std::uint8_t>(carry);
        }
        for (; c < columns; ++c) {
            inside ^= row[c];
            row[c] = inside;
            seen[c] |= inside;
        }
    }
    return true;
}

}  // namespace telv::image_proc::detail
