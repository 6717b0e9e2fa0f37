/*
 * Fills a connected region of pixels equal to the seed's value using scanlines and an explicit
 * stack of points kept between calls. Each popped point is widened left and right to its full run
 * of old pixels and painted. The rows above and below then get one point per old run touching that
 * span, or the span widened by one pixel each side when 8-connected. A failed allocation is logged
 * at the caller's site and throws std::bad_alloc.
 */
#include "image_proc/flood_filler.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/log_site.h"
#include "utils/logger.h"

namespace telv::image_proc {
namespace {

using core::mat::ImageMat;

constexpr std::uint64_t kDefaultCapacity = 500;

// A block of `points` stack points; when the platform refuses it, the caller's record and
// std::bad_alloc.
IntPoint* allocate_points(std::uint64_t points,
                          utils::log::LogSite site = utils::log::LogSite::here()) {
    std::uint64_t bytes = 0;
    void* block = nullptr;
    // When the byte count overflows, block stays null, so the failure path is taken without
    // calling malloc.
    if (!__builtin_mul_overflow(points, sizeof(IntPoint), &bytes)) block = std::malloc(bytes);
    if (block == nullptr) {
        // The message has no placeholder: the byte count is passed but not shown.
        TELV_LOG_AT_SITE(site, spdlog::level::err,
                         "fail to allocate memory with %ld bytes,will exit....", bytes);
        throw std::bad_alloc();
    }
    return static_cast<IntPoint*>(block);
}

}  // namespace

FloodFiller::FloodFiller() : FloodFiller(kDefaultCapacity) {}

// A requested capacity of 0 becomes 1, because push doubles the capacity and doubling 0 would
// never grow it.
FloodFiller::FloodFiller(std::uint64_t initial_capacity)
    : capacity(initial_capacity == 0 ? 1 : initial_capacity), stack(allocate_points(capacity)) {}

FloodFiller::~FloodFiller() { std::free(stack); }

void FloodFiller::push(int x, int y) {
    if (size == capacity) {
        // The new block is allocated before the old one is freed, so a throw here leaves the stack
        // and its points intact.
        IntPoint* grown = allocate_points(capacity * 2);
        std::memcpy(grown, stack, size * sizeof(IntPoint));
        std::free(stack);
        stack = grown;
        capacity *= 2;
    }
    stack[size++] = {x, y};
}

template <bool EightConnected, typename T>
bool FloodFiller::fill(ImageMat<T>& image, int x, int y, T new_value) {
    const int width = image.width;
    const int height = image.height;
    if (x < 0 || y < 0 || x >= width || y >= height) return false;
    const std::ptrdiff_t cs = image.col_step;
    const auto row_of = [&](int r) {
        return image.data + static_cast<std::ptrdiff_t>(r) * image.row_step;
    };
    const T old = row_of(y)[x * cs];
    // With old equal to new_value, painted pixels would still match and their neighbours would be
    // pushed again without end.
    if (old == new_value) return false;
    // Ordered comparisons: NaN never equals old, so a NaN region is never entered.
    const auto is_old = [old](T v) { return v == old; };

    // Pushes one point per run of old pixels of row r that touches [x1, x2] (diagonally too
    // when 8-connected).
    const auto seed_row = [&](int r, int x1, int x2) {
        const T* row = row_of(r);
        if constexpr (EightConnected) {
            if (x1 > 0 && is_old(row[(x1 - 1) * cs])) push(x1 - 1, r);
            if (x2 + 1 < width && is_old(row[(x2 + 1) * cs])) push(x2 + 1, r);
        }
        // One push per run: on row [o, o, x, o] over span 0..3, points 0 and 3 are pushed.
        if (is_old(row[x1 * cs])) push(x1, r);
        for (int j = x1 + 1; j <= x2; ++j) {
            if (!is_old(row[(j - 1) * cs]) && is_old(row[j * cs])) push(j, r);
        }
    };

    // The stack is reset on every fill, so points left by an earlier fill that threw are dropped.
    size = 0;
    push(x, y);
    while (size > 0) {
        const IntPoint p = stack[--size];
        T* row = row_of(p.y);
        // A point can be painted by another run after it was pushed; such a point is skipped.
        if (!is_old(row[p.x * cs])) continue;
        int x1 = p.x;
        int x2 = p.x;
        while (x1 > 0 && is_old(row[(x1 - 1) * cs])) --x1;
        while (x2 + 1 < width && is_old(row[(x2 + 1) * cs])) ++x2;
        for (int j = x1; j <= x2; ++j) row[j * cs] = new_value;
        if (p.y >= 1) seed_row(p.y - 1, x1, x2);
        if (p.y < height - 1) seed_row(p.y + 1, x1, x2);
    }
    return true;
}

template <typename T>
bool FloodFiller::fill_4_connected(ImageMat<T>& image, int x, int y, FillValue<T> new_value) {
    return fill<false>(image, x, y, static_cast<T>(new_value));
}

template <typename T>
bool FloodFiller::fill_8_connected(ImageMat<T>& image, int x, int y, FillValue<T> new_value) {
    return fill<true>(image, x, y, static_cast<T>(new_value));
}

#define TELV_INSTANTIATE_FLOOD_FILL(T)                                                             \
    template bool FloodFiller::fill_4_connected(ImageMat<T>&, int, int, FillValue<T>);             \
    template bool FloodFiller::fill_8_connected(ImageMat<T>&, int, int, FillValue<T>);
TELV_INSTANTIATE_FLOOD_FILL(std::uint8_t)
TELV_INSTANTIATE_FLOOD_FILL(std::int16_t)
TELV_INSTANTIATE_FLOOD_FILL(std::int32_t)
TELV_INSTANTIATE_FLOOD_FILL(float)
#undef TELV_INSTANTIATE_FLOOD_FILL

}  // namespace telv::image_proc
