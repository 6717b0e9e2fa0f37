#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <clipper.hpp>

#include "segmentation/tile_util.h"

namespace telv::segmentation::tile_util {

// One candidate polygon of one relation list: its bounding box in image coordinates, its index
// in its tile's list and whether it is still in the running.
struct RelatedPolygonEntry {
    float min_x = 0.0f;
    float max_x = 0.0f;
    float min_y = 0.0f;
    float max_y = 0.0f;
    std::int32_t polygon_index = 0;
    std::uint8_t alive = 1;
};

// One relation list: its entries and how many of them are alive.
struct RelatedPolygonSlot {
    std::vector<RelatedPolygonEntry> entries;
    std::size_t alive_count = 0;

    void append(const RelatedPolygonEntry& entry) {
        entries.push_back(entry);
        ++alive_count;
    }
    void remove(RelatedPolygonEntry& entry) {
        entry.alive = 0;
        --alive_count;
    }
};

// The candidates of one tile, one list per TileRelation.
struct TileRelatedPolygonInfo {
    std::array<RelatedPolygonSlot, kTileRelationCount> slots;

    RelatedPolygonSlot& operator[](TileRelation relation) {
        return slots[static_cast<std::size_t>(relation)];
    }
};

// Clipping scratch of one resolution, reused for every compared pair.
struct OverlapClipWork {
    ClipperLib::Path path;
    ClipperLib::Paths solution;
    ClipperLib::Clipper clipper{0};

    OverlapClipWork() { path.reserve(64); }
};

// Readies one record per tile of a tile_nx x tile_ny grid for listing: every list emptied and
// every alive_count 0, then room for 128 entries in each side list and 16 in each corner list
// that faces a neighbouring tile (none toward the image border). A single tile's record is left
// as it is. Returns false, logged, when a count is below 1 or the grid does not match the
// number of records, and then touches nothing.
bool initialize_tile_related_polygon_infos_better(std::vector<TileRelatedPolygonInfo>& infos,
                                                  int tile_nx, int tile_ny);

// Empties the eight lists of one record, keeping their alive_count values, and reserves room
// for 128 entries in each side list and 16 in each corner list.
void reserve_tile_related_polygon_info(TileRelatedPolygonInfo& info);

// Lists the polygons of tile (xi, yi) that leave its inner region into the relation lists of
// `out`. default_right and default_bottom bound the inner region on the image's border. Returns
// false, logged, when the counts disagree with the rectangles.
template <typename Polygons>
bool compute_tile_related_polygons_impl(const Polygons& polygons,
                                        const std::vector<TileRect>& tile_rects, int xi, int yi,
                                        int tile_nx, int tile_ny, int default_right,
                                        int default_bottom, TileRelatedPolygonInfo& out);

// Compares every alive entry of slot a (polygons of its tile: polys_a) with every alive entry
// of slot b and removes the smaller of two overlapping duplicates.
template <typename Polygons>
void compute_impl(RelatedPolygonSlot& a, const Polygons& polys_a, RelatedPolygonSlot& b,
                  const Polygons& polys_b, OverlapClipWork& work);

// The absolute area of a closed polygon in double precision; 0 below three vertices.
template <typename Polygon>
double polygon_abs_area(const Polygon& polygon);

}  // namespace telv::segmentation::tile_util
