#include "image_proc/distance_map.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "core/mat_checks.h"
#include "core/pixel_types.h"
#include "core/simd.h"

namespace telv::image_proc {
namespace {

using core::base::Status;
using core::mat::ImageMat;

// A background pixel of the image; x == -1 marks a column for which none is known yet.
struct Point {
    std::int32_t x;
    std::int32_t y;
};
constexpr Point kNoPoint{-1, -1};

// The squared distance a sweep starts from when the border is not background: larger than any
// squared distance between two pixels of an image whose sides fit in int32 (< 2^63).
constexpr std::int64_t kNoCandidate = std::numeric_limits<std::int64_t>::max();

// What a pixel no sweep reached holds in the end: 2^31, the float of INT_MAX, whose root
// 46340.95 is the value of such pixels. While the sweeps run they keep FLT_MAX instead, so that
// a sweep without a candidate never lowers a real squared distance (beyond 2^31 on images
// longer than 46341 pixels).
constexpr float kUnreachedSquared = 2147483648.0f;

// The output plane during the sweeps: 0 at background pixels, the smallest squared distance
// found so far elsewhere (at least 1), FLT_MAX where none was found. So "== 0" is the
// background test of every sweep, whatever the input's pixel type.
struct Plane {
    float* data;
    std::ptrdiff_t row_step;
    std::ptrdiff_t col_step;
    std::int32_t height;
    std::int32_t width;

    float* row(std::int32_t y) const noexcept { return data + y * row_step; }
};

inline std::int64_t squared_distance(std::int64_t x, std::int64_t y, Point p) noexcept {
    const std::int64_t dx = x - p.x;
    const std::int64_t dy = y - p.y;
    return dx * dx + dy * dy;
}

// Picks, for foreground pixel (x, y), the nearest of the three candidates (the column's own
// point p0, the diagonal point and the previous point, winning ties in that order; only a
// strictly smaller distance replaces `initial`), stores it in buffer[x] and returns its squared
// distance as float, or FLT_MAX when there was no candidate. The stored point is p0 unless the
// diagonal or previous point wins, so the buffer only ever holds background pixels.
inline float nearest_background_distance(Point* buffer, std::int32_t x, std::int32_t y,
                                         Point previous, Point diagonal,
                                         std::int64_t initial) noexcept {
    Point nearest = buffer[x];
    std::int64_t d = initial;
    if (nearest.x != -1) d = std::min(d, squared_distance(x, y, nearest));
    if (diagonal.x != -1) {
        const std::int64_t dd = squared_distance(x, y, diagonal);
        if (dd < d) {
            d = dd;
            nearest = diagonal;
        }
    }
    if (previous.x != -1) {
        const std::int64_t dp = squared_distance(x, y, previous);
        if (dp < d) {
            d = dp;
            nearest = previous;
        }
    }
    buffer[x] = nearest;
    return d == kNoCandidate ? FLT_MAX : static_cast<float>(d);
}

// One sweep of row y in the direction `Dir` (+1 left to right, -1 right to left) over `buffer`.
// `edge_distance` is the distance to the border row the pass comes from (y + 1 going down,
// height - y going up); only the edges-are-background form reads it.
template <bool EdgesAreBackground, int Dir>
void sweep_row(const Plane& out, Point* buffer, std::int32_t y,
               std::int64_t edge_distance) noexcept {
    const std::int32_t w = out.width;
    const std::ptrdiff_t step = Dir * out.col_step;
    std::int32_t x = Dir > 0 ? 0 : w - 1;
    float* value = out.row(y) + x * out.col_step;
    Point previous = kNoPoint;
    Point diagonal = kNoPoint;
    for (std::int32_t i = 0; i < w; ++i, x += Dir, value += step) {
        const Point old = buffer[x];
        if (*value == 0.0f) {
            buffer[x] = Point{x, y};
        } else {
            std::int64_t initial = kNoCandidate;
            if constexpr (EdgesAreBackground) {
                // The border the sweep comes from: column -1 or column width.
                const std::int64_t e = std::min<std::int64_t>(i + 1, edge_distance);
                initial = e * e;
            }
            const float d = nearest_background_distance(buffer, x, y, previous, diagonal, initial);
            if (d < *value) *value = d;
        }
        previous = buffer[x];
        diagonal = old;
    }
}

// Both sweeps of row y.
template <bool EdgesAreBackground>
void distance_transform_line(const Plane& out, Point* a, Point* b, std::int32_t y,
                             std::int64_t edge_distance) noexcept {
    sweep_row<EdgesAreBackground, +1>(out, a, y, edge_distance);
    sweep_row<EdgesAreBackground, -1>(out, b, y, edge_distance);
}

template <bool EdgesAreBackground>
void run_passes(const Plane& out, Point* a, Point* b) noexcept {
    const std::int32_t h = out.height;
    std::fill(a, a + out.width, kNoPoint);
    std::fill(b, b + out.width, kNoPoint);
    for (std::int32_t y = 0; y < h; ++y) {
        distance_transform_line<EdgesAreBackground>(out, a, b, y, std::int64_t{y} + 1);
    }
    std::fill(a, a + out.width, kNoPoint);
    std::fill(b, b + out.width, kNoPoint);
    for (std::int32_t y = h - 1; y >= 0; --y) {
        distance_transform_line<EdgesAreBackground>(out, a, b, y, std::int64_t{h} - y);
    }
}

// Squared distances to distances, four at a time with the baseline's vector square root (IEEE,
// the same bits as std::sqrt, which the compiler does not vectorise: it keeps errno for negative
// inputs). 2048 x 2048: 1.2 ms against 5.2 ms scalar.
void take_roots_in_memory_order(float* data, std::ptrdiff_t n) noexcept {
    using V = core::simd::Vec<float>;
    constexpr int kLanes = core::simd::kLanes<float>;
    const V unreached = core::simd::splat_vec(kUnreachedSquared);
    const V not_found = core::simd::splat_vec(FLT_MAX);
    std::ptrdiff_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const V v = core::simd::load_vec(data + i);
        core::simd::store_vec(data + i, __builtin_ia32_sqrtps(v == not_found ? unreached : v));
    }
    for (; i < n; ++i) data[i] = std::sqrt(data[i] == FLT_MAX ? kUnreachedSquared : data[i]);
}

void take_roots(ImageMat<float>& output) noexcept {
    if (output.has_standard_steps()) {
        take_roots_in_memory_order(output.data, output.element_count());
        return;
    }
    for (std::int32_t y = 0; y < output.height; ++y) {
        for (std::int32_t x = 0; x < output.width; ++x) {
            float& v = output.at(y, x);
            v = std::sqrt(v == FLT_MAX ? kUnreachedSquared : v);
        }
    }
}

template <typename T>
void mark_background(const ImageMat<T>& input, const Plane& out, T background) noexcept {
    for (std::int32_t y = 0; y < out.height; ++y) {
        const T* in_row = input.data + input.offset(y, 0);
        float* out_row = out.row(y);
        for (std::int32_t x = 0; x < out.width; ++x) {
            out_row[x * out.col_step] = in_row[x * input.col_step] == background ? 0.0f : FLT_MAX;
        }
    }
}

template <typename T>
void distance_transform_impl(const ImageMat<T>& input, ImageMat<float>& output,
                             bool edges_are_background, T background, Point* a, Point* b) {
    const Plane out{output.data, output.row_step, output.col_step, output.height, output.width};
    mark_background(input, out, background);
    if (edges_are_background) {
        run_passes<true>(out, a, b);
    } else {
        run_passes<false>(out, a, b);
    }
    take_roots(output);
}

}  // namespace

template <typename T>
Status::ErrorCode distance_transform(const ImageMat<T>& input, ImageMat<float>& output,
                                     bool edges_are_background,
                                     typename ImageMat<T>::value_type background) {
    TELV_RETURN_IF_ERROR(core::mat::check_image(input, nullptr));
    TELV_RETURN_IF_ERROR(core::mat::check_same_layout(input, output, nullptr));
    TELV_RETURN_IF_ERROR(core::mat::check_channels(input, 1, nullptr));

    // Buffer A carries the left-to-right sweeps, buffer B the right-to-left ones.
    const std::unique_ptr<Point[]> points(new (std::nothrow) Point[2 * std::size_t(input.width)]);
    if (!points) return Status::ErrorCode::InvalidMatShape;
    // An input that shares storage with the output is read from a copy, taken before the output
    // is reshaped or written.
    ImageMat<T> copy;
    const ImageMat<T>* source = &input;
    if (input.shares_storage_with(output)) {
        if (!copy.copy_from(input)) return Status::ErrorCode::InvalidMatShape;
        source = &copy;
    }
    if (!output.resize(input.height, input.width, 1, true)) {
        return Status::ErrorCode::InvalidMatShape;
    }
    distance_transform_impl(*source, output, edges_are_background, background, points.get(),
                            points.get() + input.width);
    return Status::ErrorCode::Ok;
}

#define TELV_INSTANTIATE_DISTANCE_TRANSFORM(T)                                                     \
    template Status::ErrorCode distance_transform<T>(const ImageMat<T>&, ImageMat<float>&, bool, T);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_DISTANCE_TRANSFORM)
#undef TELV_INSTANTIATE_DISTANCE_TRANSFORM

}  // namespace telv::image_proc
