// Growth of the 255 particles of the 8-bit height image, level by level, never joining two.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "find_maximum_detail.h"
#include "utils/logger.h"

namespace telv::image_proc::detail {
namespace {

// The direction of pass k of a level is kPassOrder[k % 8]: the diagonals first, then the
// sides, each followed by its opposite.
constexpr int kPassOrder[8] = {7, 3, 1, 5, 0, 4, 2, 6};

// A level ends after this many passes in a row without a change.
constexpr int kMaxIdlePasses = 7;

using ByteView = PixelView<std::uint8_t>;

// Bit d set when the neighbour of (x, y) in direction d lies inside the image and is 255.
inline int particle_pattern(const ByteView& image, int x, int y) noexcept {
    const std::uint8_t* p = &image.pixel(x, y);
    const std::ptrdiff_t rs = image.row_step;
    const std::ptrdiff_t cs = image.col_step;
    if (!image.grid.on_border(x, y)) {
        const std::uint8_t* up = p - rs;
        const std::uint8_t* down = p + rs;
        return (up[0] == 255) | ((up[cs] == 255) << 1) | ((p[cs] == 255) << 2) |
               ((down[cs] == 255) << 3) | ((down[0] == 255) << 4) | ((down[-cs] == 255) << 5) |
               ((p[-cs] == 255) << 6) | ((up[-cs] == 255) << 7);
    }
    int pattern = 0;
    for (int d = 0; d < 8; ++d) {
        if (image.grid.contains(x + kDirDx[d], y + kDirDy[d])) {
            pattern |= (p[kDirDy[d] * rs + kDirDx[d] * cs] == 255) << d;
        }
    }
    return pattern;
}

// Whether a pixel waiting at the end of its level may still be reached from a lower level:
// it lies on the border or next to the background.
bool touches_background(const ByteView& image, int x, int y) noexcept {
    if (image.grid.on_border(x, y)) return true;
    for (int d = 0; d < 8; ++d) {
        if (image.pixel(x + kDirDx[d], y + kDirDy[d]) == 0) return true;
    }
    return false;
}

}  // namespace

PixelPacking::PixelPacking(int width) noexcept : shift(1), x_mask(0) {
    while ((std::int64_t{1} << shift) < width) ++shift;
    x_mask = static_cast<std::int32_t>((std::int64_t{1} << shift) - 1);
}

bool PixelPacking::fits(int height, int width) noexcept {
    if (height <= 0 || width <= 0) return true;
    const PixelPacking packing(width);
    const std::int64_t last = ((std::int64_t{height} - 1) << packing.shift) | (width - 1);
    return last <= std::numeric_limits<std::int32_t>::max();
}

std::ptrdiff_t segment_level(int direction, ImageMat<std::uint8_t>& image, std::int32_t* run,
                             std::ptrdiff_t remaining, const PixelPacking& packing) {
    if (remaining <= 0) return 0;
    const ByteView pixels = view_of(image);
    const PixelPacking unpack = packing;
    // Kept entries move to the front in their order; the ones to set gather behind them, so the
    // pass needs no list of its own and sees the image as it was before the pass.
    std::ptrdiff_t kept = 0;
    for (std::ptrdiff_t i = 0; i < remaining; ++i) {
        const std::int32_t entry = run[i];
        const int pattern = particle_pattern(pixels, unpack.x_of(entry), unpack.y_of(entry));
        if ((kDilationTable.entry[pattern] >> direction) & 1) continue;
        run[i] = run[kept];
        run[kept++] = entry;
    }
    for (std::ptrdiff_t i = kept; i < remaining; ++i) {
        pixels.pixel(unpack.x_of(run[i]), unpack.y_of(run[i])) = 255;
    }
    return remaining - kept;
}

void watershed_segment(ImageMat<std::uint8_t>& out, std::int32_t* lists) {
    const ByteView pixels = view_of(out);
    const Grid grid = pixels.grid;
    const PixelPacking packing(grid.width);

    std::ptrdiff_t count[256] = {};
    if (out.has_standard_steps()) {
        const std::ptrdiff_t n = out.element_count();
        for (std::ptrdiff_t i = 0; i < n; ++i) ++count[pixels.data[i]];
    } else {
        for (int y = 0; y < grid.height; ++y) {
            for (int x = 0; x < grid.width; ++x) ++count[pixels.pixel(x, y)];
        }
    }
    // One array for every level 1 to 254, cut into consecutive runs; within a run the pixels
    // are in raster order.
    std::ptrdiff_t level_start[256] = {};
    for (int level = 1; level < 254; ++level) {
        level_start[level + 1] = level_start[level] + count[level];
    }
    int highest = 254;
    while (highest > 0 && count[highest] == 0) --highest;
    if (highest == 0) return;
    {
        std::ptrdiff_t next_free[256];
        std::copy(level_start, level_start + 256, next_free);
        for (int y = 0; y < grid.height; ++y) {
            for (int x = 0; x < grid.width; ++x) {
                const std::uint8_t v = pixels.pixel(x, y);
                if (v != 0 && v != 255) lists[next_free[v]++] = packing.pack(x, y);
            }
        }
    }

    for (int level = highest; level >= 1; --level) {
        std::ptrdiff_t remaining = count[level];
        if (remaining <= 0) continue;
        std::int32_t* run = lists + level_start[level];
        int idle = 0;
        for (int pass = 0;; ++pass) {
            const std::ptrdiff_t set =
                segment_level(kPassOrder[pass % 8], out, run, remaining, packing);
            remaining -= set;
            if (remaining <= 0) break;
            if (set > 0) {
                idle = 1;
            } else if (idle > kMaxIdlePasses) {
                break;
            } else {
                ++idle;
            }
        }
        if (remaining <= 0 || level == 1) continue;
        // Carry the pixels still waiting down to the next level that has pixels, where a
        // particle may yet reach them, unless nothing lower can: those stay lines. Their new
        // slots lie at the start of this level's own run, behind what they are read from.
        int next = level - 1;
        while (next > 1 && count[next] == 0) --next;
        std::int32_t* carried = lists + level_start[next] + count[next];
        std::ptrdiff_t appended = 0;
        for (std::ptrdiff_t i = 0; i < remaining; ++i) {
            const std::int32_t entry = run[i];
            const int x = packing.x_of(entry);
            const int y = packing.y_of(entry);
            if (pixels.pixel(x, y) == 255) TELV_LOG_ERROR("some error....");
            if (touches_background(pixels, x, y)) carried[appended++] = entry;
        }
        count[next] += appended;
    }
}

}  // namespace telv::image_proc::detail
