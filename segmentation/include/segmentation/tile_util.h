#pragma once

#include <cstdint>
#include <vector>

#include "segmentation/polygon_types.h"

namespace telv::segmentation::tile_util {

// A half-open pixel rectangle [x1, x2) x [y1, y2) in image coordinates (x the column).
struct TileRect {
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t x2 = 0;
    std::int32_t y2 = 0;
};

// The column (xi) and row (yi) of a tile; tile number = yi * tile_nx + xi.
struct TileIndex {
    std::int32_t xi = 0;
    std::int32_t yi = 0;
};

// The grid of one run: tile size without its margin, tile counts, and the image coordinates of
// the grid's left-top corner (zero or negative: the grid is centred and covers the image).
struct TileLayout {
    std::int32_t tile_w = 0;
    std::int32_t tile_h = 0;
    std::int32_t tile_nx = 0;
    std::int32_t tile_ny = 0;
    std::int32_t off_x = 0;
    std::int32_t off_y = 0;
};

// Where an overlap region lies as seen from one of the tiles sharing it.
enum class TileRelation : std::int32_t {
    LEFT_ONLY = 0,
    RIGHT_ONLY = 1,
    TOP_ONLY = 2,
    BOTTOM_ONLY = 3,
    LEFT_TOP = 4,
    LEFT_BOTTOM = 5,
    RIGHT_TOP = 6,
    RIGHT_BOTTOM = 7,
};
inline constexpr int kTileRelationCount = 8;

// One member of an overlap region: the tile and the side on which it sees the region.
struct RelatedTile {
    std::int32_t xi = 0;
    std::int32_t yi = 0;
    TileRelation relation = TileRelation::LEFT_ONLY;
};

// Cuts a height x width image into a grid of tiles centred on the image, grows each by
// `overlap` on every side (clipped to the image), and lists the overlap regions: a strip (two
// members) between side neighbours, a corner (four members) between four tiles.
//
// tile_nx = ceil(width / tile_size) and tile_ny likewise, in single precision. With
// fixed_tile_size the tiles measure tile_size; otherwise tile_w = ceil(width / tile_nx) and
// tile_h = ceil(height / tile_ny). Tiles come row by row; regions, per row r < tile_ny - 1 and
// column c < tile_nx - 1: the strip right of (c, r), the strip below it, the corner at its
// right-bottom; then the strip below the last column of row r; after all rows the strips
// between the columns of the last row.
//
// Returns false, logs and leaves every output untouched when a size is below 1, overlap is
// below 1, or overlap exceeds the smaller tile side. On success the four vectors are emptied and
// refilled and the layout is written.
bool compute_tile_infos(int height, int width, int tile_size, int overlap, bool fixed_tile_size,
                        std::vector<TileRect>& tile_rects, std::vector<TileRect>& region_rects,
                        std::vector<std::vector<RelatedTile>>& region_members,
                        std::vector<TileIndex>& tile_indexes, TileLayout& layout);

// The largest overlap the overlap resolution handles for tiles laid out as `layout` (by
// compute_tile_infos): the largest with which no two tiles that are not neighbours share a
// pixel. The resolution compares neighbours only, so beyond it a nucleus in the pixels three
// tiles of a row or column share is kept by the outer two. Half the core side (rounded down)
// along every axis with three tiles or more, and never above the smaller core side, which the
// layout itself allows.
int max_resolvable_overlap(const TileLayout& layout);

// The number of overlap regions of a tile_nx x tile_ny grid:
// tile_nx + tile_ny + 3 (tile_nx - 1)(tile_ny - 1) - 2; 0 with a warning when a count is below 1.
int compute_intersection_rects(int tile_nx, int tile_ny);

// The name of a relation ("LEFT_ONLY" ...). Defined for the eight relations only.
const char* get_tile_relation_name(int relation);

// Adds (x_left, y_top) to every vertex of every polygon of one tile's list, in single
// precision. A negative corner is logged and nothing is shifted.
void transform_polygon_to_original(watershed_cell_detection::PmrFloatPolygons& polygons, int x_left,
                                   int y_top);
void transform_polygon_to_original(watershed_cell_detection::FloatPolygons& polygons, int x_left,
                                   int y_top);

// Resolves the nuclei that neighbouring tiles found twice. Polygons must stand in image
// coordinates; rectangles, members and counts are those of compute_tile_infos. A polygon that
// leaves its tile's inner region (the part no side neighbour covers) is a candidate; of two
// candidates of tiles sharing a region whose boxes overlap, the one of smaller absolute area is
// dropped when their intersection (integer clipping at 0.01 pixel) exceeds a tenth of it.
//
// flags gets one vector per tile, one byte per polygon: added entries Alive, existing entries
// keep their value, and every dropped polygon is Removed. Returns false, logged, with the flags
// untouched, for non-positive sizes, list sizes that disagree with tile_nx x tile_ny, or a
// region that has neither 2 nor 4 members.
bool solve_overlap_polygons(const std::vector<watershed_cell_detection::PmrFloatPolygons>& tiles,
                            const std::vector<TileRect>& tile_rects,
                            const std::vector<std::vector<RelatedTile>>& region_members,
                            int tile_nx, int tile_ny, int width, int height,
                            std::vector<std::vector<internal::PolygonAliveStatus>>& flags);
bool solve_overlap_polygons(const std::vector<watershed_cell_detection::FloatPolygons>& tiles,
                            const std::vector<TileRect>& tile_rects,
                            const std::vector<std::vector<RelatedTile>>& region_members,
                            int tile_nx, int tile_ny, int width, int height,
                            std::vector<std::vector<internal::PolygonAliveStatus>>& flags);

}  // namespace telv::segmentation::tile_util
