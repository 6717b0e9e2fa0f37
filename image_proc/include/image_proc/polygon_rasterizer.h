#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/mat.h"
#include "image_proc/poly_mask.h"
#include "image_proc/polygon.h"

namespace telv::image_proc {

// Fills closed polygons of int vertices into single-channel uint8 masks, scan line by scan
// line, by the even-odd rule: on each row the spans lie between the 1st and 2nd, 3rd and 4th ...
// crossings of the row's centre line (y + 0.5) with the sides. A pixel is filled when its centre
// lies inside, so an outline traced on pixel corners fills exactly the pixels it encloses; a
// centre exactly on a sloped side is filled when that side bounds its span on the right, not on
// the left. Rows and columns outside the target are never written; pixels outside the polygon
// are never touched. Self-intersecting polygons are handled (crossing sides are re-sorted).
//
// Targets: channel 0 of a uint8 ImageMat, addressed through its row and column steps (each span
// is one block write in the row-major layout), or a PreferPolyMask addressed through its width
// and byte vector, its x and y being its rectangle's offset in image coordinates.
//
// One object serves any number of fills on one thread: every fill starts afresh, and the tables
// keep their capacity. The fills never log and never fail; fewer than two distinct y among the
// vertices draws nothing.
class PolygonRasterizer {
public:
    // Edge table of the current polygon, one entry per non-horizontal side.
    std::int32_t edge_count = 0;
    // The first active_count entries of active_edges are the edges crossing the current row.
    std::int32_t active_count = 0;
    // x where the edge crosses the centre line of the current row.
    std::vector<double> edge_x;
    // The larger y of the edge's two vertices: the first row it no longer covers.
    std::vector<std::int32_t> edge_y_end;
    // The smaller y: the first row it covers.
    std::vector<std::int32_t> edge_y_start;
    // Change of x per row.
    std::vector<double> edge_slope;
    std::int32_t min_y = INT_MAX;
    std::int32_t max_y = INT_MIN;
    // Active edge indexes in ascending order of edge_x.
    std::vector<std::int32_t> active_edges;
    // Edge indexes in ascending order of edge_y_start (ties by index): the order in which edges
    // are entered.
    std::vector<std::int32_t> sorted_edges;

    // Fills the polygon (image coordinates) into `mask` with `value`: rows 0 to the mask's
    // height, columns clamped to [0, width].
    void fill(const IntPoint* points, std::size_t count, core::mat::ImageMat<std::uint8_t>& mask,
              std::uint8_t value);
    // The same, writing each span also into `poly_mask` at (x - its x, y - its y), clipped to
    // its rectangle.
    void fill(const IntPoint* points, std::size_t count, core::mat::ImageMat<std::uint8_t>& mask,
              poly_mask::PreferPolyMask& poly_mask, std::uint8_t value);
    // Fills a polygon given in `poly_mask`'s own coordinates into it: rows 0 to its height,
    // columns clamped to [0, its width].
    void fill_local(const IntPoint* points, std::size_t count, poly_mask::PreferPolyMask& poly_mask,
                    std::uint8_t value);
    // The same, writing each span also into `mask` at (x + its x, y + its y), clipped to the
    // mask.
    void fill_local(const IntPoint* points, std::size_t count,
                    core::mat::ImageMat<std::uint8_t>& mask, poly_mask::PreferPolyMask& poly_mask,
                    std::uint8_t value);

    // A new zeroed mask of the polygon's bounding rectangle (one channel, row-major, owned), the
    // polygon filled in with `value` as if drawn into a height x width image and shifted by the
    // rectangle's origin. No vertices or a failed allocation: the allocation's log record and
    // an empty matrix.
    core::mat::ImageMat<std::uint8_t> make_polygon_mask(const IntPoint* points, int count,
                                                        int height, int width, std::uint8_t value);

    // The steps of every fill.
    // Builds the edge table of the polygon and empties the active list.
    void build_edge_table(const IntPoint* points, std::size_t count);
    // Activates the edges that started above `row` and reach it, their x moved to the row.
    void enter_at_row(int row);
    // Drops the active edges that do not cover `row`.
    void remove_finished_edges(int row);
    // Inserts the edges starting on `row` before the first active edge of greater or equal x.
    void insert_starting_edges(int row);
    // Moves every active edge to the next row, re-sorting when sides have crossed.
    void advance_edges();
    // Selection sort of the active list by ascending edge_x.
    void sort_active_edges();
    // Sets `length` bytes to `value`; nothing for a length of 0 or less.
    static void fill_span(std::uint8_t* pointer, int length, std::uint8_t value);

private:
    template <typename EmitSpan>
    void scan(const IntPoint* points, std::size_t count, int row_limit, int column_limit,
              EmitSpan&& emit);
};

}  // namespace telv::image_proc
