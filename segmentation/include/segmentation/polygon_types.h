#pragma once

#include <cstdint>
#include <memory_resource>
#include <vector>

#include "core/mat.h"
#include "image_proc/polygon.h"

namespace telv::segmentation::watershed_cell_detection {

// Which list of a run a polygon belongs to. Readers treat every value other than Nuclei as
// the cells.
enum class PolygonCategory : std::int32_t {
    Nuclei = 0,
    Cell = 1,
    Unknown = 2,
};

// How a float coordinate becomes an int32: RoundUpper takes its ceiling, RoundLower truncates it
// toward zero (its floor: stored coordinates are never negative), RoundNearest adds 0.5f and
// truncates. x and y are rounded separately.
enum class FloatPolygonRounPolicy : std::int32_t {
    RoundUpper = 0,
    RoundLower = 1,
    RoundNearest = 2,
    Unknown = 3,
};

// Counts over a set of polygons: how many, and how many vertices they hold together.
struct PolygonsSizeInfo {
    std::uint64_t polygon_size = 0;
    std::uint64_t vertex_size = 0;
};

// One polygon inside a flattened vertex array.
struct PolygonSegmentInfo {
    std::int32_t start_index = 0;
    std::int32_t vertex_count = 0;
};

using FloatPoint = image_proc::FloatPoint;
using IntPoint = image_proc::IntPoint;

// A stored polygon: float vertices whose storage comes from its tile's arena.
using PmrFloatPolygon = std::vector<FloatPoint, std::pmr::polymorphic_allocator<FloatPoint>>;
// The polygons of one tile, in the order its pipeline produced them.
using PmrFloatPolygons = std::vector<PmrFloatPolygon>;

// The same shapes in ordinary heap vectors, for callers that keep polygons of their own.
using FloatPolygon = image_proc::FloatPolygon;
using FloatPolygons = std::vector<FloatPolygon>;

}  // namespace telv::segmentation::watershed_cell_detection

namespace telv::segmentation::internal {

// Whether a nucleus survived the resolution of the tiles' overlaps: one byte per polygon.
enum class PolygonAliveStatus : std::uint8_t {
    Removed = 0,
    Alive = 1,
};

}  // namespace telv::segmentation::internal
