// Growth of the 255 particles of the 8-bit height image, level by level, never joining two.
//
// A pass asks every waiting pixel of its level for the pattern of its 255 neighbours. Rather
// than reading eight neighbours each time, the growth keeps every pixel's pattern in a plane
// indexed by packed position and brings it up to date whenever a pixel is set, which happens
// far less often than a pixel is asked (on the 20x tile of the detection benchmark 1.2 M pixels
// are set and 4.5 M asked). Asking only the pixels a pass can set, listed per direction by the
// neighbours of each pixel set, was tried and gives the same passes, but its bookkeeping (9.5 M
// neighbour visits) costs more than the asking it saves: that growth took 0.47 G instructions on
// the tile where the plain passes took 0.43 G and these take 0.22 G.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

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

// Calls visit(x, y, v) for every pixel of value v other than 0, in raster order. Most of a
// distance map's levels are background: contiguous rows pass it by eight bytes at a time.
template <typename Visit>
void for_each_nonzero(const ByteView& image, Visit&& visit) {
    const Grid& grid = image.grid;
    for (int y = 0; y < grid.height; ++y) {
        const std::uint8_t* row = &image.pixel(0, y);
        int x = 0;
        if (image.col_step == 1) {
            for (;;) {
                while (x + 8 <= grid.width) {
                    std::uint64_t word = 0;
                    std::memcpy(&word, row + x, sizeof word);
                    if (word != 0) break;
                    x += 8;
                }
                const int end = std::min(x + 8, grid.width);
                for (; x < end; ++x) {
                    if (row[x] != 0) visit(x, y, row[x]);
                }
                if (x >= grid.width) break;
            }
            continue;
        }
        for (; x < grid.width; ++x) {
            const std::uint8_t v = row[std::ptrdiff_t{x} * image.col_step];
            if (v != 0) visit(x, y, v);
        }
    }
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

namespace {

// Brings the patterns of the neighbours of (x, y), just set, up to date: each sees it in the
// opposite direction.
template <int... D>
void tell_neighbours(std::uint8_t* pattern, const std::ptrdiff_t* offset,
                     std::integer_sequence<int, D...>) noexcept {
    ((pattern[offset[D]] |= std::uint8_t(1 << ((D + 4) % 8))), ...);
}

void tell_neighbours_of(int x, int y, std::int32_t entry, const Grid& grid,
                        const PixelPacking& packing, std::uint8_t* patterns) noexcept {
    const std::ptrdiff_t row = std::ptrdiff_t{1} << packing.shift;
    const std::ptrdiff_t offset[8] = {-row, 1 - row, 1, 1 + row, row, row - 1, -1, -row - 1};
    std::uint8_t* const pattern = patterns + entry;
    if (!grid.on_border(x, y)) {
        tell_neighbours(pattern, offset, std::make_integer_sequence<int, 8>());
        return;
    }
    for (int d = 0; d < 8; ++d) {
        if (grid.contains(x + kDirDx[d], y + kDirDy[d])) pattern[offset[d]] |= 1 << ((d + 4) % 8);
    }
}

}  // namespace

std::ptrdiff_t segment_level(int direction, ImageMat<std::uint8_t>& image, std::int32_t* run,
                             std::ptrdiff_t remaining, const PixelPacking& packing,
                             std::uint8_t* patterns) {
    if (remaining <= 0) return 0;
    const ByteView pixels = view_of(image);
    const PixelPacking unpack = packing;
    // Kept entries move to the front in their order; the ones to set gather behind them, so the
    // pass needs no list of its own and sees the image as it was before the pass.
    std::ptrdiff_t kept = 0;
    if (patterns != nullptr) {
        // Without a branch, which the mixed answers of a pass would mispredict: an entry to
        // set trades places with the first one to set before it, which keeps the order of the
        // kept ones.
        for (std::ptrdiff_t i = 0; i < remaining; ++i) {
            const std::int32_t entry = run[i];
            const int grows = (kDilationTable.entry[patterns[entry]] >> direction) & 1;
            run[i] = run[kept];
            run[kept] = entry;
            kept += 1 - grows;
        }
    } else {
        for (std::ptrdiff_t i = 0; i < remaining; ++i) {
            const std::int32_t entry = run[i];
            const int pattern = particle_pattern(pixels, unpack.x_of(entry), unpack.y_of(entry));
            if ((kDilationTable.entry[pattern] >> direction) & 1) continue;
            run[i] = run[kept];
            run[kept++] = entry;
        }
    }
    for (std::ptrdiff_t i = kept; i < remaining; ++i) {
        const int x = unpack.x_of(run[i]);
        const int y = unpack.y_of(run[i]);
        pixels.pixel(x, y) = 255;
        if (patterns != nullptr) tell_neighbours_of(x, y, run[i], pixels.grid, unpack, patterns);
    }
    return remaining - kept;
}

void watershed_segment(ImageMat<std::uint8_t>& out, std::int32_t* lists, std::uint8_t* patterns) {
    const ByteView pixels = view_of(out);
    const Grid grid = pixels.grid;
    const PixelPacking packing(grid.width);

    std::ptrdiff_t count[256] = {};
    for_each_nonzero(pixels, [&](int, int, std::uint8_t v) { ++count[v]; });
    // One array for every level 1 to 254, cut into consecutive runs; within a run the pixels
    // are in raster order.
    std::ptrdiff_t level_start[256] = {};
    for (int level = 1; level < 254; ++level) {
        level_start[level + 1] = level_start[level] + count[level];
    }
    int highest = 254;
    while (highest > 0 && count[highest] == 0) --highest;
    if (highest == 0) return;
    std::vector<std::uint8_t> own_patterns;
    const std::size_t pattern_count = packing.span(grid.height);
    if (patterns == nullptr) {
        own_patterns.resize(pattern_count);
        patterns = own_patterns.data();
    } else {
        std::fill(patterns, patterns + pattern_count, std::uint8_t{0});
    }
    {
        std::ptrdiff_t next_free[256];
        std::copy(level_start, level_start + 256, next_free);
        for_each_nonzero(pixels, [&](int x, int y, std::uint8_t v) {
            const std::int32_t entry = packing.pack(x, y);
            if (v != 255) {
                lists[next_free[v]++] = entry;
            } else {
                tell_neighbours_of(x, y, entry, grid, packing, patterns);
            }
        });
    }

    for (int level = highest; level >= 1; --level) {
        std::ptrdiff_t remaining = count[level];
        if (remaining <= 0) continue;
        std::int32_t* run = lists + level_start[level];
        int idle = 0;
        for (int pass = 0;; ++pass) {
            const std::ptrdiff_t set =
                segment_level(kPassOrder[pass % 8], out, run, remaining, packing, patterns);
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
