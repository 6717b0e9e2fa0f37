#include "segmentation/tile_util.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/logger.h"

namespace telv::segmentation::tile_util {

namespace {

// ceil(a / b) with both operands taken in single precision, as the grid has always been cut.
int ceil_ratio_f32(int a, int b) {
    return static_cast<int>(std::ceil(static_cast<float>(a) / static_cast<float>(b)));
}

// Appends one region: its rectangle and its members, in the order the comparisons use them.
struct RegionWriter {
    std::vector<TileRect>& rects;
    std::vector<std::vector<RelatedTile>>& members;

    void strip(TileRect rect, RelatedTile first, RelatedTile second) {
        rects.push_back(rect);
        members.push_back({first, second});
    }
    void corner(TileRect rect, int c, int r) {
        rects.push_back(rect);
        members.push_back({{c, r, TileRelation::RIGHT_BOTTOM},
                           {c + 1, r, TileRelation::LEFT_BOTTOM},
                           {c, r + 1, TileRelation::RIGHT_TOP},
                           {c + 1, r + 1, TileRelation::LEFT_TOP}});
    }
};

void append_regions(const TileLayout& g, int height, int width, int overlap, RegionWriter& out) {
    const int nx = g.tile_nx;
    const int ny = g.tile_ny;
    // Boundaries between columns c and c + 1, and between rows r and r + 1.
    const auto bx = [&](int c) { return g.off_x + (c + 1) * g.tile_w; };
    const auto by = [&](int r) { return g.off_y + (r + 1) * g.tile_h; };
    const auto right_left = [](int c, int r) {
        return std::pair{RelatedTile{c, r, TileRelation::RIGHT_ONLY},
                         RelatedTile{c + 1, r, TileRelation::LEFT_ONLY}};
    };
    const auto bottom_top = [](int c, int r) {
        return std::pair{RelatedTile{c, r, TileRelation::BOTTOM_ONLY},
                         RelatedTile{c, r + 1, TileRelation::TOP_ONLY}};
    };

    if (nx == 1 && ny == 1) return;
    if (ny == 1) {
        for (int c = 0; c + 1 < nx; ++c) {
            const auto [a, b] = right_left(c, 0);
            out.strip({bx(c) - overlap, 0, bx(c) + overlap, height}, a, b);
        }
        return;
    }
    if (nx == 1) {
        for (int r = 0; r + 1 < ny; ++r) {
            const auto [a, b] = bottom_top(0, r);
            out.strip({0, by(r) - overlap, width, by(r) + overlap}, a, b);
        }
        return;
    }
    for (int r = 0; r + 1 < ny; ++r) {
        for (int c = 0; c + 1 < nx; ++c) {
            const auto [ra, rb] = right_left(c, r);
            out.strip({bx(c) - overlap, std::max(0, g.off_y + r * g.tile_h - overlap),
                       bx(c) + overlap, by(r) + overlap},
                      ra, rb);
            const auto [ba, bb] = bottom_top(c, r);
            out.strip({std::max(0, g.off_x + c * g.tile_w - overlap), by(r) - overlap,
                       bx(c) + overlap, by(r) + overlap},
                      ba, bb);
            out.corner({bx(c) - overlap, by(r) - overlap, bx(c) + overlap, by(r) + overlap}, c, r);
        }
        const auto [ba, bb] = bottom_top(nx - 1, r);
        out.strip({g.off_x + (nx - 1) * g.tile_w - overlap, by(r) - overlap,
                   std::min(width, g.off_x + nx * g.tile_w + overlap), by(r) + overlap},
                  ba, bb);
    }
    // The last row's strips reach below the image; they are left unclipped on purpose, as the
    // inner-region test never reads them.
    for (int c = 0; c + 1 < nx; ++c) {
        const auto [a, b] = right_left(c, ny - 1);
        out.strip({bx(c) - overlap, std::max(0, g.off_y + (ny - 1) * g.tile_h - overlap),
                   bx(c) + overlap, g.off_y + ny * g.tile_h + overlap},
                  a, b);
    }
}

}  // namespace

int max_resolvable_overlap(const TileLayout& layout) {
    // Tiles c and c + 2 of an axis with cores of side t are apart while c's far side,
    // a + t + overlap, stays at or before c + 2's near side, a + 2t - overlap: overlap <= t / 2.
    // Clipping at the image border cannot widen that: the grid exceeds the image by less than
    // a core, so neither of those two sides is ever clipped while overlap <= t.
    const auto half_core_with_three = [](int tiles, int core) {
        return tiles >= 3 ? core / 2 : std::numeric_limits<int>::max();
    };
    return std::min({layout.tile_w, layout.tile_h,
                     half_core_with_three(layout.tile_nx, layout.tile_w),
                     half_core_with_three(layout.tile_ny, layout.tile_h)});
}

int compute_intersection_rects(int tile_nx, int tile_ny) {
    if (tile_nx < 1 || tile_ny < 1) {
        TELV_LOG_WARN(
            "the tile_nx:{} tile_ny:{} contains invalid value,so we don't know how to compute it!",
            tile_nx, tile_ny);
        return 0;
    }
    return tile_nx + tile_ny + 3 * (tile_nx - 1) * (tile_ny - 1) - 2;
}

const char* get_tile_relation_name(int relation) {
    static constexpr const char* kNames[kTileRelationCount] = {
        "LEFT_ONLY", "RIGHT_ONLY",  "TOP_ONLY",  "BOTTOM_ONLY",
        "LEFT_TOP",  "LEFT_BOTTOM", "RIGHT_TOP", "RIGHT_BOTTOM"};
    return kNames[relation];
}

bool compute_tile_infos(int height, int width, int tile_size, int overlap, bool fixed_tile_size,
                        std::vector<TileRect>& tile_rects, std::vector<TileRect>& region_rects,
                        std::vector<std::vector<RelatedTile>>& region_members,
                        std::vector<TileIndex>& tile_indexes, TileLayout& layout) {
    if (height < 1 || width < 1 || tile_size < 1 || overlap < 1) {
        TELV_LOG_ERROR(
            "the image size info got invalid value which is not expected,height:{} width:{} "
            "tile_size:{} overlap:{}",
            height, width, tile_size, overlap);
        return false;
    }
    TileLayout g;
    g.tile_nx = ceil_ratio_f32(width, tile_size);
    g.tile_ny = ceil_ratio_f32(height, tile_size);
    if (fixed_tile_size) {
        g.tile_w = g.tile_h = tile_size;
    } else {
        g.tile_w = ceil_ratio_f32(width, g.tile_nx);
        g.tile_h = ceil_ratio_f32(height, g.tile_ny);
    }
    if (std::min(g.tile_w, g.tile_h) < overlap) {
        TELV_LOG_ERROR("the overlap is not correct,overlap:{} tile_w:{} tile_h:{}", overlap,
                       g.tile_w, g.tile_h);
        return false;
    }
    // Centred grid: the half difference is taken in single precision and truncated toward zero,
    // so -0.5 gives 0.
    g.off_x = static_cast<int>(static_cast<float>(width) * 0.5f -
                               static_cast<float>(g.tile_nx * g.tile_w) * 0.5f);
    g.off_y = static_cast<int>(static_cast<float>(height) * 0.5f -
                               static_cast<float>(g.tile_h * g.tile_ny) * 0.5f);
    layout = g;

    const std::size_t tiles = static_cast<std::size_t>(g.tile_nx) * g.tile_ny;
    const std::size_t regions =
        static_cast<std::size_t>(compute_intersection_rects(g.tile_nx, g.tile_ny));
    tile_rects.clear();
    tile_indexes.clear();
    region_rects.clear();
    std::vector<std::vector<RelatedTile>>().swap(region_members);
    tile_rects.reserve(tiles);
    tile_indexes.reserve(tiles);
    region_rects.reserve(regions);
    region_members.reserve(regions);

    for (int r = 0; r < g.tile_ny; ++r) {
        for (int c = 0; c < g.tile_nx; ++c) {
            const int xs = g.off_x - overlap + c * g.tile_w;
            const int ys = g.off_y - overlap + r * g.tile_h;
            tile_rects.push_back({std::max(0, xs), std::max(0, ys),
                                  std::min(width, xs + g.tile_w + 2 * overlap),
                                  std::min(height, ys + g.tile_h + 2 * overlap)});
            tile_indexes.push_back({c, r});
        }
    }
    RegionWriter writer{region_rects, region_members};
    append_regions(g, height, width, overlap, writer);
    return true;
}

}  // namespace telv::segmentation::tile_util
