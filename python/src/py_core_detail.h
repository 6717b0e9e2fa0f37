#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "segmentation/polygon_types.h"

// What the runner's exports share: how a stored float coordinate becomes an int32.
namespace telv::segmentation::python::detail {

using watershed_cell_detection::FloatPolygonRounPolicy;

inline bool is_round_policy(FloatPolygonRounPolicy policy) {
    return policy == FloatPolygonRounPolicy::RoundUpper ||
           policy == FloatPolygonRounPolicy::RoundLower ||
           policy == FloatPolygonRounPolicy::RoundNearest;
}

// v as an int32 by `policy`, in single precision: RoundUpper its ceiling, RoundLower its
// integer part (the floor: stored coordinates are never negative), anything else v + 0.5
// truncated. Values beyond the int32 range saturate; false for NaN, which has no int value.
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

// True when every vertex of `polygon` has an int value under any policy.
template <typename Polygon>
bool has_int_vertices(const Polygon& polygon) {
    for (const auto& p : polygon)
        if (std::isnan(p.x) || std::isnan(p.y)) return false;
    return true;
}

}  // namespace telv::segmentation::python::detail
