#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "segmentation/polygon_types.h"
#include "utils/log_site.h"

// How a stored float vertex coordinate becomes an int32: the one rule of every integer export of
// the runner's polygons (native getters, numpy exports, masks).
namespace telv::segmentation::watershed_cell_detection {

// True for the three policies that name a rounding: RoundUpper, RoundLower and RoundNearest.
inline bool is_round_policy(FloatPolygonRounPolicy policy) {
    return policy == FloatPolygonRounPolicy::RoundUpper ||
           policy == FloatPolygonRounPolicy::RoundLower ||
           policy == FloatPolygonRounPolicy::RoundNearest;
}

// v as an int32 by `policy`, in single precision: RoundUpper its ceiling, RoundLower its integer
// part (the floor: stored coordinates are never negative), any other value v + 0.5f truncated.
// A result beyond the int32 range saturates to its nearer end. False, with `out` untouched, for
// NaN, which has no int value.
inline bool round_coordinate(float v, FloatPolygonRounPolicy policy, std::int32_t& out) {
    float r;
    switch (policy) {
        case FloatPolygonRounPolicy::RoundUpper: r = std::ceil(v); break;
        case FloatPolygonRounPolicy::RoundLower: r = std::trunc(v); break;
        default: r = std::trunc(v + 0.5f); break;
    }
    if (std::isnan(r)) return false;
    constexpr float kLimit = 2147483648.0f;  // 2^31, exact in float
    if (r >= kLimit) {
        out = std::numeric_limits<std::int32_t>::max();
    } else if (r < -kLimit) {
        out = std::numeric_limits<std::int32_t>::min();
    } else {
        out = static_cast<std::int32_t>(r);
    }
    return true;
}

// The vertex rounded by round_coordinate, x and y separately; the caller has checked it with
// has_int_vertices (a NaN coordinate would come out as 0).
inline IntPoint round_point(const FloatPoint& p, FloatPolygonRounPolicy policy) {
    IntPoint q{0, 0};
    (void)round_coordinate(p.x, policy, q.x);
    (void)round_coordinate(p.y, policy, q.y);
    return q;
}

// True when every vertex of `polygon` (a vector of FloatPoint with any allocator) has an int value
// under every policy, that is no coordinate is NaN.
template <typename Polygon>
bool has_int_vertices(const Polygon& polygon) {
    for (const auto& p : polygon)
        if (std::isnan(p.x) || std::isnan(p.y)) return false;
    return true;
}

namespace detail {
// The record of an int32 export refused for a NaN vertex, written for `site`.
void log_vertex_without_int(const utils::log::LogSite& site);
}  // namespace detail

// The check every int32 export makes before it writes anything: true when every polygon it
// would write has int vertices (has_int_vertices). `for_each_polygon(visit)` calls visit(polygon)
// for each of them. Otherwise one error record of the caller (its file, line and function) and
// false.
template <typename ForEachPolygon>
bool int32_exportable(ForEachPolygon&& for_each_polygon,
                      utils::log::LogSite site = utils::log::LogSite::here()) {
    bool all = true;
    for_each_polygon([&all](const auto& polygon) { all = all && has_int_vertices(polygon); });
    if (!all) detail::log_vertex_without_int(site);
    return all;
}

}  // namespace telv::segmentation::watershed_cell_detection
