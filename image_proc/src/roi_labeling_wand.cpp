#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "image_proc/polygon.h"
#include "image_proc/wand.h"
#include "roi_labeling_value_range_detail.h"

namespace telv::image_proc {
namespace {

using core::mat::ImageMat;

// Headings of the border walk: 0 right (+x), 1 up (-y), 2 left (-x), 3 down (+y).
constexpr int kStep[4][2] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
// Offset from the current corner of the pixel ahead on the right, per heading. The pixel ahead
// on the left is the one ahead on the right of the next heading to the left.
constexpr int kAheadRight[4][2] = {{0, 0}, {0, -1}, {-1, -1}, {-1, 0}};

// trunc(f) as the x86 conversion gives it, without undefined behaviour: a NaN or a value
// beyond int32 becomes INT32_MIN.
int truncate_to_int(float f) noexcept {
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return INT32_MIN;
    return static_cast<int>(f);
}

// The membership test with the image header and the bounds in locals: the walk appends to a
// vector, after which the compiler would otherwise reload them from memory at every step.
template <typename T>
struct RegionReader {
    const T* data;
    std::ptrdiff_t row_step;
    std::ptrdiff_t col_step;
    int width;
    int height;
    T lower;
    T upper;

    RegionReader(const ImageMat<T>& image, T lo, T hi)
        : data(image.data),
          row_step(image.row_step),
          col_step(image.col_step),
          width(image.width),
          height(image.height),
          lower(lo),
          upper(hi) {}

    bool inside(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return false;
        return detail::in_range(data[y * row_step + x * col_step], lower, upper);
    }
};

template <bool EightConnected, typename T>
bool walk_border(Wand<T>& wand, int x0, int y0, const ImageMat<T>& image) {
    wand.points.clear();
    wand.x_min = image.width;
    const RegionReader<T> region(image, wand.lower, wand.upper);
    const bool start_inside = region.inside(x0, y0);
    const int start_heading = start_inside ? 1 : 3;
    const int start_y = start_inside ? y0 : y0 + 1;
    int x = x0;
    int y = start_y;
    // Unbounded: every left turn adds 1 and every right turn subtracts 1, so the sign at the
    // end tells an outer border (start - 4) from a hole's (start + 4).
    int d = start_heading;
    do {
        const int h = d & 3;
        const int* r = kAheadRight[h];
        const int* l = kAheadRight[(h + 1) & 3];
        const int before = d;
        if constexpr (EightConnected) {
            if (region.inside(x + l[0], y + l[1])) {
                ++d;
            } else if (!region.inside(x + r[0], y + r[1])) {
                --d;
            }
        } else {
            if (!region.inside(x + r[0], y + r[1])) {
                --d;
            } else if (region.inside(x + l[0], y + l[1])) {
                ++d;
            }
        }
        if (d != before) {
            wand.points.push_back({x, y});
            wand.x_min = std::min(wand.x_min, x);
        }
        x += kStep[d & 3][0];
        y += kStep[d & 3][1];
    } while (x != x0 || y != start_y || (d & 3) != start_heading);
    // The start corner is listed only when the walk did not begin on a turn in its column.
    if (!wand.points.empty() && wand.points.front().x != x) wand.points.push_back({x, y});
    return d <= 0;
}

}  // namespace

template <typename T>
bool Wand<T>::inside(const ImageMat<T>& image, int x, int y) const {
    return RegionReader<T>(image, lower, upper).inside(x, y);
}

template <typename T>
bool Wand<T>::trace_border(int x, int y, const ImageMat<T>& image, bool eight_connected) {
    return eight_connected ? walk_border<true>(*this, x, y, image)
                           : walk_border<false>(*this, x, y, image);
}

template <typename T>
bool Wand<T>::legacy_eight_connected(const ImageMat<T>& image, int s, int y) const {
    const int last_row = std::min(y + 5, image.height - 1);
    const int last_column = std::min(s + 10, image.width - 1);
    if (last_row < y || last_column < s) return false;
    std::int64_t count = 0;
    for (int row = y; row <= last_row; ++row) {
        for (int column = s; column <= last_column; ++column) count += inside(image, column, row);
    }
    const std::int64_t cells = std::int64_t{last_row - y + 1} * (last_column - s + 1);
    return static_cast<double>(count) / static_cast<double>(cells) < 0.25;
}

template <typename T>
bool Wand<T>::trace(const ImageMat<T>& image, int x, int y, int wand_mode, float tolerance) {
    x_min = 0;
    points.clear();
    const int width = image.width;
    const bool x_in_columns = x >= 0 && x < width;
    const bool y_in_rows = y >= 0 && y < image.height;
    if ((wand_mode & WandThresholded) == 0) {
        if (!x_in_columns || !y_in_rows) return false;
        const T v = image.at(y, x);
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            lower = static_cast<std::uint8_t>(truncate_to_int(std::floor(v + tolerance)));
        } else if constexpr (std::is_same_v<T, float>) {
            lower = v - tolerance;
            upper = v + tolerance;
        } else {
            lower = v;
        }
    }

    // The first column at or after `column` whose pixel is (not) inside, or the width.
    const auto next_inside = [&](int column) {
        while (column < width && !inside(image, column, y)) ++column;
        return column;
    };
    const auto run_end = [&](int column) {
        while (column < width && inside(image, column, y)) ++column;
        return column;
    };

    int seed = 0;
    int s = 0;
    if (x_in_columns && y_in_rows && inside(image, x, y)) {
        seed = x;
        s = run_end(x + 1);
    } else {
        if (x >= width - 1 || !y_in_rows) return false;
        s = next_inside(std::max(x + 1, 0));
        if (s >= width) return false;
        seed = s;
    }

    bool eight_connected = (wand_mode & WandFourConnected) == 0;
    // A NaN tolerance counts as non-zero.
    if (kTakesTolerance && (wand_mode & WandLegacy) != 0 && !(tolerance == 0.0f)) {
        eight_connected = (wand_mode & WandThresholded) != 0 || legacy_eight_connected(image, s, y);
    }

    for (bool first = true;; first = false) {
        if (trace_border(s, y, image, eight_connected) &&
            (first || (seed >= x_min && polygon_contains_point(points, seed, y)))) {
            return true;
        }
        // The walk traced a hole, or an outline that does not hold the seed: try the next run
        // to the right.
        if (s >= width) return false;
        if (!inside(image, s, y)) {
            s = next_inside(s + 1);
            if (s >= width) return false;
        }
        s = run_end(s + 1);
    }
}

template class Wand<std::uint8_t>;
template class Wand<std::uint16_t>;
template class Wand<std::int32_t>;
template class Wand<float>;

}  // namespace telv::image_proc
