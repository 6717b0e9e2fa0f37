/*
 * Fills polygons into byte masks one scanline at a time, by the even-odd rule. scan builds a table
 * of the non-horizontal sides and walks the rows, keeping the sides that cross each row ordered by
 * x. It pairs those sides into [left, right) spans and hands each span to a callback. The fill,
 * fill_local and make_polygon_mask entry points differ only in which SpanTarget planes the
 * callback writes to and whose size bounds the scan. The edge arrays are members shared by every
 * step, and they are reset at the start of each scan.
 */
#include "image_proc/polygon_rasterizer.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace telv::image_proc {
namespace {

using core::mat::ImageMat;
using core::mat::LayoutRight;
using poly_mask::PreferPolyMask;

// A byte plane that spans are written into, its pixel (0, 0) standing at (x0, y0) of the
// coordinates the spans come in. Writes are clipped to the plane.
struct SpanTarget {
    std::uint8_t* data = nullptr;
    // Steps are in elements of the plane. A default target has height 0, so it drops every span.
    std::ptrdiff_t row_step = 0;
    std::ptrdiff_t col_step = 1;
    int height = 0;
    int width = 0;
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;

    // Spans of [left, right) on `row`, in the caller's coordinates.
    void write(int row, int left, int right, std::uint8_t value) const {
        // Offsets are int64, so that row - y0 cannot overflow when y0 is a negated mask origin.
        const std::int64_t r = std::int64_t{row} - y0;
        if (r < 0 || r >= height) return;
        const std::int64_t l = std::max<std::int64_t>(std::int64_t{left} - x0, 0);
        // Example: with x0 = 10 and width 5, the span [8, 20) becomes plane columns [0, 5).
        const std::int64_t e = std::min<std::int64_t>(std::int64_t{right} - x0, width);
        if (e <= l) return;
        std::uint8_t* first = data + r * row_step + l * col_step;
        if (col_step == 1) {
            PolygonRasterizer::fill_span(first, static_cast<int>(e - l), value);
            return;
        }
        // Column-major masks: the span's bytes lie one column step apart.
        for (std::int64_t k = 0; k < e - l; ++k) first[k * col_step] = value;
    }
};

SpanTarget target_of(ImageMat<std::uint8_t>& mask, std::int64_t x0, std::int64_t y0) {
    // An unallocated image gives the empty target.
    if (mask.data == nullptr) return {};
    return {mask.data, mask.row_step, mask.col_step, mask.height, mask.width, x0, y0};
}

SpanTarget target_of(PreferPolyMask& m, std::int64_t x0, std::int64_t y0) {
    // A mask whose byte vector is shorter than its rectangle is not addressed.
    if (m.width <= 0 || m.height <= 0 ||
        m.mask.size() < static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height)) {
        return {};
    }
    // Row-major, with width bytes per row.
    return {m.mask.data(), m.width, 1, m.height, m.width, x0, y0};
}

// A span end: x + 0.5 truncated toward zero, then clamped to [0, limit].
int span_column(double x, int limit) {
    // Example: 3.2 gives 3 and 3.5 gives 4. -0.7 gives 0, and NaN fails v > 0 and also gives 0.
    const double v = x + 0.5;
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(limit)) return limit;
    return static_cast<int>(v);
}

}  // namespace

void PolygonRasterizer::fill_span(std::uint8_t* pointer, int length, std::uint8_t value) {
    // A non-positive length writes nothing.
    if (length > 0) std::memset(pointer, value, static_cast<std::size_t>(length));
}

// Sides run from each point to the next, and from the last back to the first. With no points,
// min_y stays INT_MAX and max_y INT_MIN, and scan then visits no rows.
void PolygonRasterizer::build_edge_table(const IntPoint* points, std::size_t count) {
    min_y = INT_MAX;
    max_y = INT_MIN;
    edge_count = 0;
    active_count = 0;
    // Sized for the case where every side is an edge; edge_count counts the ones in use.
    for (auto* v : {&edge_x, &edge_slope}) v->resize(count);
    for (auto* v : {&edge_y_end, &edge_y_start, &active_edges, &sorted_edges}) v->resize(count);
    for (std::size_t j = 0; j < count; ++j) {
        const IntPoint& a = points[j];
        const IntPoint& b = points[j + 1 == count ? 0 : j + 1];
        // A horizontal side never crosses a row centre, so it takes no part in any span.
        if (a.y == b.y) continue;
        const IntPoint& top = a.y < b.y ? a : b;
        const IntPoint& bottom = a.y < b.y ? b : a;
        // Differences in double: exact for any two int coordinates.
        const double slope =
            (static_cast<double>(bottom.x) - top.x) / (static_cast<double>(bottom.y) - top.y);
        const int e = edge_count++;
        // x at the centre of the first row, nudged so that a centre exactly on the side falls
        // to the span on its left.
        edge_x[e] = top.x + slope * 0.5 + 1e-8;
        edge_y_start[e] = top.y;
        edge_y_end[e] = bottom.y;
        edge_slope[e] = slope;
        min_y = std::min(min_y, top.y);
        max_y = std::max(max_y, bottom.y);
    }
    // Ordered by start row so that a row's new edges are found without visiting the others;
    // edges starting on one row keep their index order, the order they are entered in.
    for (int k = 0; k < edge_count; ++k) sorted_edges[k] = k;
    std::sort(sorted_edges.begin(), sorted_edges.begin() + edge_count, [this](int a, int b) {
        return edge_y_start[a] != edge_y_start[b] ? edge_y_start[a] < edge_y_start[b] : a < b;
    });
}

// Enters the sides that began above `row` and still reach it, moving each one's x on by the rows
// it skipped. Sides starting exactly at `row` are left to insert_starting_edges.
void PolygonRasterizer::enter_at_row(int row) {
    for (int k = 0; k < edge_count; ++k) {
        const int e = sorted_edges[k];
        if (edge_y_start[e] >= row) break;
        if (row > edge_y_end[e] || active_count == edge_count) continue;
        // Example: start -2, slope 2 and row 0 move edge_x on by 4.
        edge_x[e] += (static_cast<double>(row) - edge_y_start[e]) * edge_slope[e];
        active_edges[active_count++] = e;
    }
    sort_active_edges();
}

void PolygonRasterizer::remove_finished_edges(int row) {
    int kept = 0;
    for (int k = 0; k < active_count; ++k) {
        const int e = active_edges[k];
        // An edge covers rows [start, end). Where one side ends and the next begins, only the next
        // is active on that row.
        if (edge_y_start[e] <= row && row < edge_y_end[e]) active_edges[kept++] = e;
    }
    active_count = kept;
}

void PolygonRasterizer::insert_starting_edges(int row) {
    const auto begin = sorted_edges.begin();
    // Finds the first edge of the start-sorted table that starts at `row`.
    auto it = std::lower_bound(begin, begin + edge_count, row,
                               [this](int e, int r) { return edge_y_start[e] < r; });
    // Each edge enters once; the bound keeps steps called out of order inside the table.
    for (; it != begin + edge_count && edge_y_start[*it] == row && active_count < edge_count;
         ++it) {
        const int e = *it;
        int at = 0;
        while (at < active_count && edge_x[active_edges[at]] < edge_x[e]) ++at;
        std::copy_backward(active_edges.begin() + at, active_edges.begin() + active_count,
                           active_edges.begin() + active_count + 1);
        active_edges[at] = e;
        ++active_count;
    }
}

void PolygonRasterizer::advance_edges() {
    // One pass both steps and checks the order, so the sort runs only after two sides have
    // swapped.
    double previous = -DBL_MAX;
    bool ordered = true;
    for (int k = 0; k < active_count; ++k) {
        const int e = active_edges[k];
        edge_x[e] += edge_slope[e];
        if (edge_x[e] < previous) ordered = false;
        previous = edge_x[e];
    }
    // Only sides of a self-intersecting polygon cross.
    if (!ordered) sort_active_edges();
}

// Selection sort of active_edges by current edge_x.
void PolygonRasterizer::sort_active_edges() {
    for (int i = 0; i < active_count; ++i) {
        int smallest = i;
        for (int j = i + 1; j < active_count; ++j) {
            if (edge_x[active_edges[j]] < edge_x[active_edges[smallest]]) smallest = j;
        }
        std::swap(active_edges[i], active_edges[smallest]);
    }
}

template <typename EmitSpan>
void PolygonRasterizer::scan(const IntPoint* points, std::size_t count, int row_limit,
                             int column_limit, EmitSpan&& emit) {
    build_edge_table(points, count);
    // Rows above 0 are never emitted.
    const int first_row = std::max(min_y, 0);
    // A polygon that starts above row 0 is entered directly at row 0.
    if (min_y != 0) enter_at_row(first_row);
    // The int64 keeps max_y + 1 from overflowing. Rows below the lowest vertex or past row_limit
    // are not visited; for an empty polygon end_row is negative.
    const std::int64_t end_row = std::min<std::int64_t>(row_limit, std::int64_t{max_y} + 1);
    for (std::int64_t r = first_row; r < end_row; ++r) {
        const int row = static_cast<int>(r);
        remove_finished_edges(row);
        insert_starting_edges(row);
        // Even-odd rule: active sides pair off left to right, and each pair bounds one span. An
        // unpaired last side makes no span.
        for (int k = 0; k + 1 < active_count; k += 2) {
            const int left = span_column(edge_x[active_edges[k]], column_limit);
            const int right = span_column(edge_x[active_edges[k + 1]], column_limit);
            // Example: edges at 0.5 and 3.5 give the span [1, 4).
            if (right > left) emit(row, left, right);
        }
        // Runs after the row's spans, moving every edge to the next row's centre.
        advance_edges();
    }
}

void PolygonRasterizer::fill(const IntPoint* points, std::size_t count,
                             ImageMat<std::uint8_t>& mask, std::uint8_t value) {
    const SpanTarget image = target_of(mask, 0, 0);
    // The image's own size bounds the scan, so its spans need no clipping by columns.
    scan(points, count, image.height, image.width,
         [&](int row, int left, int right) { image.write(row, left, right, value); });
}

void PolygonRasterizer::fill(const IntPoint* points, std::size_t count,
                             ImageMat<std::uint8_t>& mask, PreferPolyMask& poly_mask,
                             std::uint8_t value) {
    const SpanTarget image = target_of(mask, 0, 0);
    // Points are in image coordinates. The local mask's pixel (0, 0) is image pixel (poly_mask.x,
    // poly_mask.y), and spans outside it are clipped.
    const SpanTarget local = target_of(poly_mask, poly_mask.x, poly_mask.y);
    scan(points, count, image.height, image.width, [&](int row, int left, int right) {
        image.write(row, left, right, value);
        local.write(row, left, right, value);
    });
}

void PolygonRasterizer::fill_local(const IntPoint* points, std::size_t count,
                                   PreferPolyMask& poly_mask, std::uint8_t value) {
    const SpanTarget local = target_of(poly_mask, 0, 0);
    // Points are in the local mask's coordinates, and the scan is bounded by its size.
    scan(points, count, local.height, local.width,
         [&](int row, int left, int right) { local.write(row, left, right, value); });
}

void PolygonRasterizer::fill_local(const IntPoint* points, std::size_t count,
                                   ImageMat<std::uint8_t>& mask, PreferPolyMask& poly_mask,
                                   std::uint8_t value) {
    const SpanTarget local = target_of(poly_mask, 0, 0);
    // The negated origin makes local column c land on image column c + poly_mask.x.
    const SpanTarget image =
        target_of(mask, -std::int64_t{poly_mask.x}, -std::int64_t{poly_mask.y});
    scan(points, count, local.height, local.width, [&](int row, int left, int right) {
        local.write(row, left, right, value);
        image.write(row, left, right, value);
    });
}

ImageMat<std::uint8_t> PolygonRasterizer::make_polygon_mask(const IntPoint* points, int count,
                                                            int height, int width,
                                                            std::uint8_t value) {
    const PolygonBoundingRect rect = get_polygon_bounding_rect(points, count);
    // The mask covers only the bounding rectangle, while the scan runs in image coordinates
    // bounded by height x width. The target at (rect.x, rect.y) moves spans into the mask.
    ImageMat<std::uint8_t> mask(rect.height, rect.width, 1, LayoutRight);
    // A failed allocation returns the empty mask unfilled.
    if (mask.data == nullptr) return mask;
    // Zeroed first, since the scan writes only inside the polygon.
    std::memset(mask.data, 0, static_cast<std::size_t>(mask.element_count()));
    const SpanTarget local = target_of(mask, rect.x, rect.y);
    scan(points, static_cast<std::size_t>(count), height, width,
         [&](int row, int left, int right) { local.write(row, left, right, value); });
    return mask;
}

}  // namespace telv::image_proc
