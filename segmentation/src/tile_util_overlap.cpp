/*
 * Removes duplicate nuclei that neighbouring tiles both traced inside their shared overlap. It
 * works in three stages. First, each tile's polygons whose bounding box leaves the tile's inner
 * region are listed into up to eight relation lists. Second, for every region, the lists of the
 * tiles that meet there are compared pairwise: polygons whose boxes overlap are clipped, and the
 * smaller polygon of a pair is marked dead when the intersection exceeds a tenth of its area.
 * Third, the dead entries become Removed flags per tile. Boxes are compared with the tile
 * rectangles, so the polygons must already be in image coordinates
 * (transform_polygon_to_original).
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "segmentation/tile_util.h"
#include "tile_util_detail.h"
#include "utils/logger.h"

namespace telv::segmentation::tile_util {

namespace wcd = watershed_cell_detection;
using internal::PolygonAliveStatus;

namespace {

// Truncation toward zero that stays defined for every float: out-of-range values saturate and
// NaN gives 0. Stored vertices are finite; this keeps a stray value from being undefined.
std::int64_t trunc_to_i64(float v) {
    // Just under the int64 limit of about 9.22e18: any float below it converts without overflow.
    constexpr float kLimit = 9.2e18f;
    // v == v is false only for NaN.
    if (!(v == v)) return 0;
    if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Clipping coordinates: 0.01 pixel, the product in single precision. False when a vertex would
// leave the clipper's range, so the pair is treated as a failed computation.
template <typename Polygon>
bool fill_clip_path(const Polygon& polygon, ClipperLib::Path& path) {
    path.clear();
    for (const auto& p : polygon) {
        // Scaling by 100 before truncation keeps two decimals. For example, (3.25, 7.5) becomes
        // (325, 750).
        const float sx = p.x * 100.0f;
        const float sy = p.y * 100.0f;
        constexpr float kRange = 4.0e18f;  // below the clipper's full range
        // The negated form also rejects NaN and infinities, whose comparisons are false.
        if (!(std::fabs(sx) < kRange) || !(std::fabs(sy) < kRange)) return false;
        path.push_back({static_cast<ClipperLib::cInt>(sx), static_cast<ClipperLib::cInt>(sy)});
    }
    return true;
}

// The intersection area of two polygons in square pixels, or a negative value when the clipping
// failed or found nothing. Never throws: a clipper exception is a failed pair.
template <typename Polygon>
double intersection_area(const Polygon& subject, const Polygon& clip, OverlapClipWork& work) {
    // The -1 sentinel covers both a failure and an empty intersection; callers skip any negative
    // result.
    double area = -1.0;
    bool ok = false;
    try {
        if (fill_clip_path(subject, work.path)) {
            // The subject is added before the clip polygon is checked, so a failed second fill
            // leaves it in the clipper until the Clear below.
            work.clipper.AddPath(work.path, ClipperLib::ptSubject, true);
            if (fill_clip_path(clip, work.path)) {
                work.clipper.AddPath(work.path, ClipperLib::ptClip, true);
                ok = work.clipper.Execute(ClipperLib::ctIntersection, work.solution,
                                          ClipperLib::pftNonZero, ClipperLib::pftNonZero);
            }
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        TELV_LOG_FOR("compute_impl", spdlog::level::err,
                     "fail to solve overlap for specify polygons....");
    } else if (!work.solution.empty()) {
        // Only the first piece counts: duplicates of one nucleus overlap in one piece.
        area = std::fabs(ClipperLib::Area(work.solution.front())) * 0.0001;
    }
    // The scratch is emptied on every path, including after an exception, so the next pair starts
    // from an empty clipper.
    work.clipper.Clear();
    work.path.clear();
    work.solution.clear();
    return area;
}

// True when the boxes overlap by at least one whole pixel after truncation, rows first.
bool boxes_overlap(const RelatedPolygonEntry& a, const RelatedPolygonEntry& b) {
    // Example: y spans [10.2, 20.9] and [20.5, 30] truncate to a shared start of 20 and a shared
    // end of 20, so the boxes are taken as not overlapping and are never clipped.
    if (trunc_to_i64(std::max(a.min_y, b.min_y)) >= trunc_to_i64(std::min(a.max_y, b.max_y)))
        return false;
    return trunc_to_i64(std::max(a.min_x, b.min_x)) < trunc_to_i64(std::min(a.max_x, b.max_x));
}

template <typename Polygons>
bool solve_overlap_polygons_impl(const std::vector<Polygons>& tiles,
                                 const std::vector<TileRect>& tile_rects,
                                 const std::vector<std::vector<RelatedTile>>& region_members,
                                 int tile_nx, int tile_ny, int width, int height,
                                 std::vector<std::vector<PolygonAliveStatus>>& flags) {
    const char* const fn = "solve_overlap_polygons";
    if (width < 1 || height < 1 || tile_ny < 1 || tile_nx < 1) {
        TELV_LOG_FOR(fn, spdlog::level::err,
                     "unexpected none positive values,tile_nx:{} tile_ny:{} height:{} width:{}",
                     tile_nx, tile_ny, height, width);
        return false;
    }
    const std::size_t tile_count = static_cast<std::size_t>(tile_nx) * tile_ny;
    if (tiles.size() != tile_count || tile_rects.size() != tile_count) {
        TELV_LOG_FOR(fn, spdlog::level::err,
                     "got invalid tile sizes,tiles_polygons have size {},tiles_info have size {} "
                     "tile_nx:{} tile_ny: {}",
                     tiles.size(), tile_rects.size(), tile_nx, tile_ny);
        return false;
    }
    // Fresh records for each call: the listing only appends, so reused records would carry entries
    // from an earlier run.
    std::vector<TileRelatedPolygonInfo> infos(tile_count);
    for (int yi = 0; yi < tile_ny; ++yi) {
        for (int xi = 0; xi < tile_nx; ++xi) {
            const std::size_t k = static_cast<std::size_t>(yi) * tile_nx + xi;
            // The image width and height bound the inner region of tiles on the right and bottom
            // edges.
            compute_tile_related_polygons_impl(tiles[k], tile_rects, xi, yi, tile_nx, tile_ny,
                                               width, height, infos[k]);
        }
    }
    OverlapClipWork work;
    // A member's tile and list; false for a member outside the grid or of no relation.
    const auto slot_of = [&](const RelatedTile& m, RelatedPolygonSlot*& slot,
                             const Polygons*& polygons) {
        const int relation = static_cast<int>(m.relation);
        if (m.xi < 0 || m.xi >= tile_nx || m.yi < 0 || m.yi >= tile_ny || relation < 0 ||
            relation >= kTileRelationCount) {
            TELV_LOG_FOR(fn, spdlog::level::err,
                         "the related tile ({},{}) with relation {} is outside the {}x{} tiles",
                         m.xi, m.yi, relation, tile_nx, tile_ny);
            return false;
        }
        const std::size_t k = static_cast<std::size_t>(m.yi) * tile_nx + m.xi;
        slot = &infos[k][m.relation];
        polygons = &tiles[k];
        return true;
    };
    // Every pair of the four corner members. A strip region, with two members, uses only the first
    // row.
    static constexpr int kCornerPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    // Regions are processed in order, and a polygon removed by an earlier pair is skipped by every
    // later pair that reads the same list.
    for (const auto& members : region_members) {
        if (members.size() != 2 && members.size() != 4) {
            TELV_LOG_FOR(fn, spdlog::level::err,
                         "got unexpected related tile num {},we only want {} and {}",
                         members.size(), 2, 4);
            return false;
        }
        const int pairs = members.size() == 2 ? 1 : 6;
        for (int p = 0; p < pairs; ++p) {
            RelatedPolygonSlot* slot_m = nullptr;
            RelatedPolygonSlot* slot_n = nullptr;
            const Polygons* polys_m = nullptr;
            const Polygons* polys_n = nullptr;
            // A bad member ends the call with false before any flag is written, so flags stays as
            // the caller passed it.
            if (!slot_of(members[kCornerPairs[p][0]], slot_m, polys_m) ||
                !slot_of(members[kCornerPairs[p][1]], slot_n, polys_n))
                return false;
            compute_impl(*slot_m, *polys_m, *slot_n, *polys_n, work);
        }
    }
    flags.resize(tile_count);
    for (std::size_t k = 0; k < tile_count; ++k) {
        // resize fills only the added entries with Alive; entries already present in flags[k] keep
        // their values.
        flags[k].resize(tiles[k].size(), PolygonAliveStatus::Alive);
        for (const auto& slot : infos[k].slots) {
            for (const auto& entry : slot.entries) {
                // A polygon can sit in several lists; death in any one of them marks it Removed.
                if (entry.alive == 0) {
                    flags[k][static_cast<std::size_t>(entry.polygon_index)] =
                        PolygonAliveStatus::Removed;
                }
            }
        }
    }
    return true;
}

template <typename Polygons>
void transform_impl(Polygons& polygons, int x_left, int y_top) {
    // Tile rectangles are clamped at 0 when they are laid out, so a negative corner leaves the
    // polygons unshifted rather than moving them.
    if (x_left < 0 || y_top < 0) {
        TELV_LOG_FOR("transform_polygon_to_original", spdlog::level::err,
                     "the tile left top coordinate got unexpected negatie value ({},{}),so we "
                     "will not do any transform!",
                     x_left, y_top);
        return;
    }
    // The offsets are added in single precision to every vertex of every polygon in the list.
    const float dx = static_cast<float>(x_left);
    const float dy = static_cast<float>(y_top);
    for (auto& polygon : polygons) {
        for (auto& p : polygon) {
            p.x += dx;
            p.y += dy;
        }
    }
}

// Where each relation list looks from its tile, in TileRelation order, and the room it is given
// ahead: a strip along a side collects many more candidates than a corner.
struct RelationFacing {
    int dx;
    int dy;
    std::size_t room;
};
constexpr std::size_t kSideRoom = 128;
constexpr std::size_t kCornerRoom = 16;
// Rows follow TileRelation order: LEFT_ONLY, RIGHT_ONLY, TOP_ONLY, BOTTOM_ONLY, then LEFT_TOP,
// LEFT_BOTTOM, RIGHT_TOP, RIGHT_BOTTOM, each with its neighbour's step in columns and rows.
constexpr RelationFacing kRelationFacing[kTileRelationCount] = {
    {-1, 0, kSideRoom},    {1, 0, kSideRoom},    {0, -1, kSideRoom},   {0, 1, kSideRoom},
    {-1, -1, kCornerRoom}, {-1, 1, kCornerRoom}, {1, -1, kCornerRoom}, {1, 1, kCornerRoom},
};

}  // namespace

bool initialize_tile_related_polygon_infos_better(std::vector<TileRelatedPolygonInfo>& infos,
                                                  int tile_nx, int tile_ny) {
    if (tile_nx < 1 || tile_ny < 1) {
        TELV_LOG_ERROR("the tile numeric params are invalid where tile_nx = {},tile_ny = {}",
                       tile_nx, tile_ny);
        return false;
    }
    if (static_cast<std::size_t>(tile_nx) * static_cast<std::size_t>(tile_ny) != infos.size()) {
        TELV_LOG_ERROR(
            "the tile_nx:{} multiply tile_ny:{} not equal to tile size:{} which is unexpected!",
            tile_nx, tile_ny, infos.size());
        return false;
    }
    if (infos.size() == 1) return true;  // a lone tile shares nothing
    for (int yi = 0; yi < tile_ny; ++yi) {
        for (int xi = 0; xi < tile_nx; ++xi) {
            auto& slots = infos[static_cast<std::size_t>(yi) * tile_nx + xi].slots;
            for (int r = 0; r < kTileRelationCount; ++r) {
                RelatedPolygonSlot& slot = slots[static_cast<std::size_t>(r)];
                slot.entries.clear();
                slot.alive_count = 0;
                // Example: in a 3x2 grid, tile (0, 0) reserves only its RIGHT_ONLY, BOTTOM_ONLY
                // and RIGHT_BOTTOM lists; its other five lists face outside the grid and are only
                // emptied.
                const int nx = xi + kRelationFacing[r].dx;
                const int ny = yi + kRelationFacing[r].dy;
                if (nx >= 0 && nx < tile_nx && ny >= 0 && ny < tile_ny)
                    slot.entries.reserve(kRelationFacing[r].room);
            }
        }
    }
    return true;
}

void reserve_tile_related_polygon_info(TileRelatedPolygonInfo& info) {
    for (int r = 0; r < kTileRelationCount; ++r) {
        auto& entries = info.slots[static_cast<std::size_t>(r)].entries;
        entries.clear();
        // Every list gets room here, whether or not a neighbour exists on that side.
        entries.reserve(kRelationFacing[r].room);
    }
}

template <typename Polygon>
double polygon_abs_area(const Polygon& polygon) {
    const std::size_t n = polygon.size();
    if (n < 3) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& prev = polygon[i == 0 ? n - 1 : i - 1];
        const auto& cur = polygon[i];
        // Sum of (x_prev + x_cur)(y_prev - y_cur). For the unit square (0,0), (1,0), (1,1), (0,1),
        // only i = 2 contributes (1 + 1)(0 - 1) = -2, so the area is 0.5 * 2 = 1.
        sum += (static_cast<double>(prev.x) + static_cast<double>(cur.x)) *
               (static_cast<double>(prev.y) - static_cast<double>(cur.y));
    }
    // The orientation of a traced outline must not decide which duplicate survives.
    return std::fabs(-0.5 * sum);
}

template <typename Polygons>
bool compute_tile_related_polygons_impl(const Polygons& polygons,
                                        const std::vector<TileRect>& tile_rects, int xi, int yi,
                                        int tile_nx, int tile_ny, int default_right,
                                        int default_bottom, TileRelatedPolygonInfo& out) {
    if (tile_nx < 1 || tile_ny < 1 || tile_rects.empty()) {
        TELV_LOG_ERROR("the tile size is invalid where tile_nx = {} tile_ny = {} tile_num = {}",
                       tile_nx, tile_ny, tile_rects.size());
        return false;
    }
    if (static_cast<std::size_t>(tile_nx) * tile_ny != tile_rects.size()) {
        TELV_LOG_ERROR(
            "the tile nx:{} x ny:{} not equal to tile_infos size:{},you should give me right "
            "infos...",
            tile_nx, tile_ny, tile_rects.size());
        return false;
    }
    // A lone tile has no neighbours, so nothing is listed and out is left as given.
    if (tile_nx == 1 && tile_ny == 1) return true;
    const auto rect = [&](int x, int y) -> const TileRect& {
        return tile_rects[static_cast<std::size_t>(y) * tile_nx + x];
    };
    // The inner region: what no side neighbour's rectangle covers.
    const float left = static_cast<float>(xi > 0 ? rect(xi - 1, yi).x2 : 0);
    // Example: a row of three tiles with rectangles x [0, 110], [90, 210] and [190, 300] gives
    // tile 1 a left bound of 110 and a right bound of 190. The last tile's right bound is
    // default_right.
    const float right = static_cast<float>(xi + 1 < tile_nx ? rect(xi + 1, yi).x1 : default_right);
    const float top = static_cast<float>(yi > 0 ? rect(xi, yi - 1).y2 : 0);
    const float bottom =
        static_cast<float>(yi + 1 < tile_ny ? rect(xi, yi + 1).y1 : default_bottom);

    for (std::size_t i = 0; i < polygons.size(); ++i) {
        RelatedPolygonEntry e;
        // An empty polygon keeps min above max (FLT_MAX against 0), so it fails every test below
        // and is never listed.
        e.min_x = e.min_y = FLT_MAX;
        e.max_x = e.max_y = 0.0f;
        for (const auto& p : polygons[i]) {
            e.min_x = std::min(e.min_x, p.x);
            e.max_x = std::max(e.max_x, p.x);
            e.min_y = std::min(e.min_y, p.y);
            e.max_y = std::max(e.max_y, p.y);
        }
        e.polygon_index = static_cast<std::int32_t>(i);
        // Strict comparisons: a polygon that only touches a bound stays out of that list.
        const bool leaves_left = e.min_x < left;
        const bool leaves_right = e.max_x > right;
        const bool leaves_top = e.min_y < top;
        const bool leaves_bottom = e.max_y > bottom;
        // A corner list gets the polygon only when it leaves both sides. For example, left and top
        // puts it in LEFT_ONLY, LEFT_TOP and TOP_ONLY.
        if (leaves_left) {
            out[TileRelation::LEFT_ONLY].append(e);
            if (leaves_top) out[TileRelation::LEFT_TOP].append(e);
            if (leaves_bottom) out[TileRelation::LEFT_BOTTOM].append(e);
        }
        if (leaves_right) {
            out[TileRelation::RIGHT_ONLY].append(e);
            if (leaves_top) out[TileRelation::RIGHT_TOP].append(e);
            if (leaves_bottom) out[TileRelation::RIGHT_BOTTOM].append(e);
        }
        // A polygon taller than the inner region is listed at the top and at the bottom, as a
        // wider one is at both sides: once the middle strip is shorter than a nucleus, the tile
        // below may hold a cut copy of it, which only the bottom list is compared with.
        if (leaves_top) out[TileRelation::TOP_ONLY].append(e);
        if (leaves_bottom) out[TileRelation::BOTTOM_ONLY].append(e);
    }
    return true;
}

template <typename Polygons>
void compute_impl(RelatedPolygonSlot& a, const Polygons& polys_a, RelatedPolygonSlot& b,
                  const Polygons& polys_b, OverlapClipWork& work) {
    // With either list fully removed, no pair can be compared.
    if (a.alive_count == 0 || b.alive_count == 0) return;
    for (auto& ea : a.entries) {
        if (ea.alive == 0) continue;
        const auto& pa = polys_a[static_cast<std::size_t>(ea.polygon_index)];
        for (auto& eb : b.entries) {
            if (eb.alive == 0 || !boxes_overlap(ea, eb)) continue;
            const auto& pb = polys_b[static_cast<std::size_t>(eb.polygon_index)];
            const double inter = intersection_area(pa, pb, work);
            // Failed or empty clippings decide nothing, and both polygons stay.
            if (inter < 0.0) continue;
            const double area_a = polygon_abs_area(pa);
            const double area_b = polygon_abs_area(pb);
            // The larger polygon survives, and on equal areas b is removed. Example: areas 200 and
            // 150 with an intersection of 20 remove b, since 20 > 15; an intersection of 10 keeps
            // both.
            if (area_a >= area_b) {
                if (inter > 0.1 * area_b) b.remove(eb);
            } else if (inter > 0.1 * area_a) {
                a.remove(ea);
                // Once a is removed it is not compared with the rest of b.
                break;
            }
        }
        // Rechecked after each a entry because removals lower the counts.
        if (a.alive_count == 0 || b.alive_count == 0) return;
    }
}

void transform_polygon_to_original(wcd::PmrFloatPolygons& polygons, int x_left, int y_top) {
    // Shifts each vertex by the tile rectangle's top-left corner.
    transform_impl(polygons, x_left, y_top);
}

void transform_polygon_to_original(wcd::FloatPolygons& polygons, int x_left, int y_top) {
    transform_impl(polygons, x_left, y_top);
}

bool solve_overlap_polygons(const std::vector<wcd::PmrFloatPolygons>& tiles,
                            const std::vector<TileRect>& tile_rects,
                            const std::vector<std::vector<RelatedTile>>& region_members,
                            int tile_nx, int tile_ny, int width, int height,
                            std::vector<std::vector<PolygonAliveStatus>>& flags) {
    // Both polygon list kinds share the one implementation.
    return solve_overlap_polygons_impl(tiles, tile_rects, region_members, tile_nx, tile_ny, width,
                                       height, flags);
}

bool solve_overlap_polygons(const std::vector<wcd::FloatPolygons>& tiles,
                            const std::vector<TileRect>& tile_rects,
                            const std::vector<std::vector<RelatedTile>>& region_members,
                            int tile_nx, int tile_ny, int width, int height,
                            std::vector<std::vector<PolygonAliveStatus>>& flags) {
    return solve_overlap_polygons_impl(tiles, tile_rects, region_members, tile_nx, tile_ny, width,
                                       height, flags);
}

// The two polygon list kinds the runner and plain callers use.
template bool compute_tile_related_polygons_impl(const wcd::PmrFloatPolygons&,
                                                 const std::vector<TileRect>&, int, int, int, int,
                                                 int, int, TileRelatedPolygonInfo&);
template bool compute_tile_related_polygons_impl(const wcd::FloatPolygons&,
                                                 const std::vector<TileRect>&, int, int, int, int,
                                                 int, int, TileRelatedPolygonInfo&);
template void compute_impl(RelatedPolygonSlot&, const wcd::PmrFloatPolygons&, RelatedPolygonSlot&,
                           const wcd::PmrFloatPolygons&, OverlapClipWork&);
template void compute_impl(RelatedPolygonSlot&, const wcd::FloatPolygons&, RelatedPolygonSlot&,
                           const wcd::FloatPolygons&, OverlapClipWork&);
template double polygon_abs_area(const wcd::PmrFloatPolygon&);
template double polygon_abs_area(const wcd::FloatPolygon&);

}  // namespace telv::segmentation::tile_util
