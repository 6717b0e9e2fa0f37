#include "image_proc/distance_map.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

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
// point p0, the diagonal point and the previous point, winning ties in that order), stores it
// in buffer[x] and returns its squared distance as float, or FLT_MAX when there was no
// candidate. The stored point is p0 unless the diagonal or previous point wins, so the buffer
// only ever holds background pixels.
inline float nearest_background_distance(Point* buffer, std::int32_t x, std::int32_t y,
                                         Point previous, Point diagonal) noexcept {
    Point nearest = buffer[x];
    std::int64_t d = kNoCandidate;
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

// The columns [begin, end) of a row that its sweeps visit.
struct Span {
    std::int32_t begin;
    std::int32_t end;
};

// One sweep of a span of row y in the direction `Dir` (+1 left to right, -1 right to left) over
// `buffer`, a pixel per step, starting at the span's end it comes from with no previous point.
// Only the bounded map sweeps pixel by pixel, and its edges are never background.
template <int Dir>
class Sweep {
public:
    Sweep(const Plane& out, Point* buffer, std::int32_t y, Span span) noexcept
        : buffer_(buffer),
          value_(out.row(y) + (Dir > 0 ? span.begin : span.end - 1) * out.col_step),
          step_(Dir * out.col_step),
          x_(Dir > 0 ? span.begin : span.end - 1),
          y_(y) {}

    void step() noexcept {
        const Point old = buffer_[x_];
        if (*value_ == 0.0f) {
            buffer_[x_] = Point{x_, y_};
        } else {
            const float d = nearest_background_distance(buffer_, x_, y_, previous_, diagonal_);
            if (d < *value_) *value_ = d;
        }
        previous_ = buffer_[x_];
        diagonal_ = old;
        x_ += Dir;
        value_ += step_;
    }

private:
    Point* buffer_;
    float* value_;
    std::ptrdiff_t step_;
    std::int32_t x_;
    std::int32_t y_;
    Point previous_ = kNoPoint;
    Point diagonal_ = kNoPoint;
};

// The pixels that may lie within `reach` pixels of a background pixel, in both axes, as spans
// of every row: rows are cut in blocks of kBlock columns, and a block's span, widened by reach
// on both sides, is kept in every row within reach of a row where the block holds background.
// A pixel outside the spans has no background pixel within reach in one of the two axes.
class NearBackground {
public:
    static constexpr std::int32_t kBlock = 8;

    // `marked` holds 0 at the background pixels (mark_background), which it reads instead of
    // comparing the input with the background again.
    NearBackground(const Plane& marked, std::int32_t reach) {
        const std::int32_t h = marked.height, w = marked.width;
        const std::int32_t blocks = (w + kBlock - 1) / kBlock;
        // Whether block b of row y holds background, then how many rows of the window around
        // the current row do.
        std::vector<std::uint8_t> holds(static_cast<std::size_t>(h) * blocks);
        for (std::int32_t y = 0; y < h; ++y) {
            const float* row = marked.row(y);
            std::uint8_t* out = holds.data() + static_cast<std::size_t>(y) * blocks;
            for (std::int32_t b = 0; b < blocks; ++b) {
                const std::int32_t end = std::min(w, (b + 1) * kBlock);
                bool any = false;
                for (std::int32_t x = b * kBlock; x < end; ++x) {
                    any |= row[x * marked.col_step] == 0.0f;
                }
                out[b] = any;
            }
        }
        std::vector<std::int32_t> count(static_cast<std::size_t>(blocks), 0);
        const auto add_row = [&](std::int32_t y, std::int32_t sign) {
            const std::uint8_t* in = holds.data() + static_cast<std::size_t>(y) * blocks;
            for (std::int32_t b = 0; b < blocks; ++b) count[b] += sign * in[b];
        };
        for (std::int32_t y = 0; y < std::min(h, reach); ++y) add_row(y, 1);
        first_.reserve(static_cast<std::size_t>(h) + 1);
        for (std::int32_t y = 0; y < h; ++y) {
            if (y + reach < h) add_row(y + reach, 1);
            if (y - reach - 1 >= 0) add_row(y - reach - 1, -1);
            first_.push_back(spans_.size());
            for (std::int32_t b = 0; b < blocks; ++b) {
                if (count[b] == 0) continue;
                const std::int32_t begin = std::max(0, b * kBlock - reach);
                const std::int32_t end =
                    std::min<std::int64_t>(w, std::int64_t{b + 1} * kBlock + reach);
                if (spans_.size() > first_.back() && spans_.back().end >= begin) {
                    spans_.back().end = end;
                } else {
                    spans_.push_back(Span{begin, end});
                }
            }
        }
        first_.push_back(spans_.size());
    }

    template <typename Fn>
    void for_each(std::int32_t y, Fn&& fn) const {
        for (std::size_t i = first_[y]; i < first_[y + 1]; ++i) fn(spans_[i]);
    }

private:
    std::vector<Span> spans_;
    std::vector<std::size_t> first_;  // the spans of row y: [first_[y], first_[y + 1])
};

// Both sweeps of row y over the row's spans.
void distance_transform_line(const Plane& out, Point* a, Point* b, std::int32_t y,
                             const NearBackground& rows) noexcept {
    rows.for_each(y, [&](Span span) {
        Sweep<+1> right(out, a, y, span);
        for (std::int32_t n = span.end - span.begin; n > 0; --n) right.step();
        Sweep<-1> left(out, b, y, span);
        for (std::int32_t n = span.end - span.begin; n > 0; --n) left.step();
    });
}

void run_passes(const Plane& out, Point* a, Point* b, const NearBackground& rows) noexcept {
    const std::int32_t h = out.height;
    std::fill(a, a + out.width, kNoPoint);
    std::fill(b, b + out.width, kNoPoint);
    for (std::int32_t y = 0; y < h; ++y) distance_transform_line(out, a, b, y, rows);
    std::fill(a, a + out.width, kNoPoint);
    std::fill(b, b + out.width, kNoPoint);
    for (std::int32_t y = h - 1; y >= 0; --y) distance_transform_line(out, a, b, y, rows);
}

// The number of background pixels (0 in the marked plane) of a row from column x on, a vector
// at a time in contiguous rows: most of a nucleus mask is background.
std::int32_t background_run(const float* row, std::ptrdiff_t col_step, std::int32_t x,
                            std::int32_t width) noexcept {
    if (col_step == 1) return core::simd::end_of_run(row, x, width, 0.0f) - x;
    std::int32_t n = x;
    while (n < width && row[n * col_step] == 0.0f) ++n;
    return n - x;
}

// Calls fn(begin, end) for every run [begin, end) of foreground pixels (not 0) of a marked row,
// from left to right.
template <typename Fn>
void for_each_foreground_run(const float* row, std::ptrdiff_t col_step, std::int32_t width,
                             Fn&& fn) {
    std::int32_t x = 0;
    for (;;) {
        x += background_run(row, col_step, x, width);
        if (x == width) return;
        const std::int32_t begin = x;
        while (x < width && row[x * col_step] != 0.0f) ++x;
        fn(begin, x);
    }
}

// A point a sweep tries, as two 64-bit coordinates, so that the compiler keeps it in two
// registers (a Point in the hot loop went through vector registers and the stack).
struct Candidate {
    std::int64_t x = -1;
    std::int64_t y = -1;

    Candidate() = default;
    explicit Candidate(Point p) noexcept : x(p.x), y(p.y) {}
    Point point() const noexcept {
        return Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
    }

    // The squared distance to pixel (px, py); kNoCandidate when this is no point, so that it
    // never wins.
    std::int64_t distance(std::int64_t px, std::int64_t py) const noexcept {
        const std::int64_t dx = px - x;
        const std::int64_t dy = py - y;
        const std::int64_t d = dx * dx + dy * dy;
        return x == -1 ? kNoCandidate : d;
    }

    // Becomes c, with d its distance, when c's distance is strictly smaller than d. (Selects by
    // masks, without branches, took as long.)
    void take_if_nearer(std::int64_t& d, std::int64_t distance, const Candidate& c) noexcept {
        if (distance < d) {
            d = distance;
            *this = c;
        }
    }
};

// One sweep over the foreground run [begin, end) of row y in the direction `Dir` (+1 left to
// right, -1 right to left). `above` is the row the pass comes from (`before`; all foreground in
// the first row of a pass, where `buffer` holds no points). With `TakeRoots` (the last sweep to
// visit a pixel) the value stored is the distance, else the squared distance.
template <bool EdgesAreBackground, int Dir, bool TakeRoots>
struct RunSweep {
    float* values;
    std::ptrdiff_t col_step;
    const float* above;
    std::ptrdiff_t above_step;
    Point* buffer;
    std::int32_t y;
    std::int32_t before;
    std::int32_t width;
    std::int64_t edge_distance;

    // The point column x carried at row `before`: itself where that row is background.
    Point carried(std::int32_t x) const noexcept {
        return above[x * above_step] == 0.0f ? Point{x, before} : buffer[x];
    }

    void run(std::int32_t begin, std::int32_t end) const noexcept {
        const std::int32_t first = Dir > 0 ? begin : end - 1;
        const std::int32_t outside = first - Dir;  // the background pixel before the run
        Candidate previous;
        Candidate diagonal;
        if (outside >= 0 && outside < width) {
            previous = Candidate(Point{outside, y});
            diagonal = Candidate(carried(outside));
        }
        const std::int64_t yy = y;
        for (std::int32_t x = first, n = end - begin; n > 0; --n, x += Dir) {
            const Candidate own(carried(x));
            std::int64_t initial = kNoCandidate;
            if constexpr (EdgesAreBackground) {
                const std::int64_t e =
                    std::min<std::int64_t>(Dir > 0 ? x + 1 : width - x, edge_distance);
                initial = e * e;
            }
            Candidate nearest = own;
            std::int64_t d = std::min(initial, own.distance(x, yy));
            nearest.take_if_nearer(d, diagonal.distance(x, yy), diagonal);
            nearest.take_if_nearer(d, previous.distance(x, yy), previous);
            buffer[x] = nearest.point();
            const float f = d == kNoCandidate ? FLT_MAX : static_cast<float>(d);
            float& v = values[x * col_step];
            const float least = f < v ? f : v;
            if constexpr (TakeRoots) {
                v = std::sqrt(least == FLT_MAX ? kUnreachedSquared : least);
            } else {
                v = least;
            }
            previous = nearest;
            diagonal = own;
        }
    }
};

template <typename T>
void mark_background_row(const ImageMat<T>& input, std::int32_t y, const Plane& out,
                         T background) noexcept {
    const T* in_row = input.data + input.offset(y, 0);
    float* out_row = out.row(y);
    for (std::int32_t x = 0; x < out.width; ++x) {
        out_row[x * out.col_step] = in_row[x * input.col_step] == background ? 0.0f : FLT_MAX;
    }
}

// The whole map, the four sweeps visiting the foreground runs alone. A background pixel only
// ever hands on itself, so the sweeps need not visit it: a column's point at the row a pass comes
// from is that pixel itself where the row is background there (told by the plane, which keeps
// its 0s), else what the buffer got at that row. Every foreground pixel then sees the same three
// candidates as in the sweeps over whole rows, in the same order, and keeps the same point. A row
// is marked just before the first pass sweeps it, and rooted as the second leaves it, while it is
// in the cache. `no_row` (width floats) stands before the first row of each pass: foreground,
// with no points in the buffers. On the 2048 x 2048 nucleus mask of the benchmark (23 %
// foreground) this took the map from 513 M to 302 M instructions and from 39-40 to 25-27 ms.
template <bool EdgesAreBackground, typename T>
void map_over_foreground(const ImageMat<T>& input, T background, const Plane& out, Point* a,
                         Point* b, float* no_row) {
    const std::int32_t h = out.height;
    const std::int32_t w = out.width;
    std::fill(no_row, no_row + w, FLT_MAX);
    const Plane none{no_row, 0, 1, 1, w};
    // Both sweeps of row y, the kth of its pass, each run the one after the other.
    const auto sweep_row = [&](std::int32_t k, std::int32_t y, std::int32_t before, auto last) {
        constexpr bool kLast = decltype(last)::value;
        const Plane& above = k == 0 ? none : out;
        const float* const above_row = above.row(k == 0 ? 0 : before);
        const std::int64_t edge = std::int64_t{k} + 1;
        const RunSweep<EdgesAreBackground, +1, false> right{
            out.row(y), out.col_step, above_row, above.col_step, a, y, before, w, edge};
        const RunSweep<EdgesAreBackground, -1, kLast> left{
            out.row(y), out.col_step, above_row, above.col_step, b, y, before, w, edge};
        for_each_foreground_run(out.row(y), out.col_step, w,
                                [&](std::int32_t begin, std::int32_t end) {
                                    right.run(begin, end);
                                    left.run(begin, end);
                                });
    };
    std::fill(a, a + w, kNoPoint);
    std::fill(b, b + w, kNoPoint);
    for (std::int32_t y = 0; y < h; ++y) {
        mark_background_row(input, y, out, background);
        sweep_row(y, y, y - 1, std::false_type{});
    }
    std::fill(a, a + w, kNoPoint);
    std::fill(b, b + w, kNoPoint);
    for (std::int32_t k = 0; k < h; ++k) {
        sweep_row(k, h - 1 - k, h - k, std::true_type{});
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
    for (std::int32_t y = 0; y < out.height; ++y) mark_background_row(input, y, out, background);
}

// The largest reach of a bounded map: reach^2 stays exact in float, so a squared distance of
// at least reach^2 roots to at least reach.
constexpr std::int32_t kLargestReach = 4096;

// The map of `input` into `output`, over every pixel (reach 0) or, with a reach of 1 to
// kLargestReach and no edge background, over the pixels that may lie within reach of background.
template <typename T>
Status::ErrorCode map_distances(const ImageMat<T>& input, ImageMat<float>& output,
                                bool edges_are_background, T background, std::int32_t reach) {
    TELV_RETURN_IF_ERROR(core::mat::check_image(input, nullptr));
    TELV_RETURN_IF_ERROR(core::mat::check_same_layout(input, output, nullptr));
    TELV_RETURN_IF_ERROR(core::mat::check_channels(input, 1, nullptr));

    // Buffer A carries the left-to-right sweeps, buffer B the right-to-left ones.
    const std::unique_ptr<Point[]> points(new (std::nothrow) Point[2 * std::size_t(input.width)]);
    const std::unique_ptr<float[]> no_row(new (std::nothrow) float[std::size_t(input.width)]);
    if (!points || !no_row) return Status::ErrorCode::InvalidMatShape;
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
    const Plane out{output.data, output.row_step, output.col_step, output.height, output.width};
    Point* a = points.get();
    Point* b = points.get() + input.width;
    if (reach == 0) {
        if (edges_are_background) {
            map_over_foreground<true>(*source, background, out, a, b, no_row.get());
        } else {
            map_over_foreground<false>(*source, background, out, a, b, no_row.get());
        }
        return Status::ErrorCode::Ok;
    }
    mark_background(*source, out, background);
    run_passes(out, a, b, NearBackground(out, reach));
    take_roots(output);
    return Status::ErrorCode::Ok;
}

}  // namespace

template <typename T>
Status::ErrorCode distance_transform(const ImageMat<T>& input, ImageMat<float>& output,
                                     bool edges_are_background,
                                     typename ImageMat<T>::value_type background) {
    return map_distances<T>(input, output, edges_are_background, background, 0);
}

// Why skipping the pixels beyond the reach leaves every distance below it as it was: each of the
// four sweeps carries, for every pixel, a background point that lies behind it in the sweep's
// direction (both coordinates on the side the sweep comes from), so a point handed on grows no
// nearer. A pixel outside the spans has no background pixel within reach in one axis, so every
// pixel beside it has none within reach - 1 there, and every candidate it could hand on is at
// least reach away from them. A pixel left at a stale or missing candidate therefore only loses
// candidates of squared distance at least reach^2, in this pass and every one it hands on to;
// a squared distance below reach^2 comes from the same point as in the whole map, and one that is
// not stays at least reach^2 (an unvisited pixel keeps the unreached 46340.95). The cell maps of
// the benchmark tiles (reach 10 at 20x, 20 at 40x) visit 57-58 % of the pixels (62 % with blocks
// of 16 columns, 69 % with 32): 72 -> 50 ms and 68 -> 47 ms, least of 3 runs.
template <typename T>
Status::ErrorCode distance_transform_below(const ImageMat<T>& input, ImageMat<float>& output,
                                           typename ImageMat<T>::value_type background,
                                           float limit) {
    const bool bounded = limit > 0.0f && limit <= static_cast<float>(kLargestReach);
    const std::int32_t reach = bounded ? static_cast<std::int32_t>(std::ceil(limit)) : 0;
    return map_distances<T>(input, output, false, background, reach);
}

#define TELV_INSTANTIATE_DISTANCE_TRANSFORM(T)                                                     \
    template Status::ErrorCode distance_transform<T>(const ImageMat<T>&, ImageMat<float>&, bool,   \
                                                     T);                                           \
    template Status::ErrorCode distance_transform_below<T>(const ImageMat<T>&, ImageMat<float>&,   \
                                                           T, float);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_DISTANCE_TRANSFORM)
#undef TELV_INSTANTIATE_DISTANCE_TRANSFORM

}  // namespace telv::image_proc
