/*
 * Checks compute_tile_infos, which cuts an image into a grid of overlapping tiles and lists the
 * overlap regions between neighbouring tiles, each with its member tiles and their relation to it.
 * It also checks the helpers compute_intersection_rects, get_tile_relation_name and
 * max_resolvable_overlap. layout_of runs one call into a Layout, and expect_regions compares its
 * regions and members in order. Worked grids pin exact rectangles, refusals must log and leave
 * every output untouched, and the overlap bound is tested against the tiles the layout actually
 * produces.
 */
#include "segmentation/tile_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace telv::segmentation::tile_util;
using R = TileRelation;

// Holds every output of one compute_tile_infos call. regions and members are parallel, so
// members[i] lists the tiles touching regions[i]; tiles and indexes are parallel, so indexes[k]
// gives tile k's column and row.
struct Layout {
    bool ok = false;
    std::vector<TileRect> tiles;
    std::vector<TileRect> regions;
    std::vector<std::vector<RelatedTile>> members;
    std::vector<TileIndex> indexes;
    TileLayout grid;
};

Layout layout_of(int height, int width, int tile_size, int overlap, bool fixed = false) {
    Layout l;
    l.ok = compute_tile_infos(height, width, tile_size, overlap, fixed, l.tiles, l.regions,
                              l.members, l.indexes, l.grid);
    return l;
}

// Fields are packed into tuples so EXPECT_EQ can compare and print them without an equality
// operator on the library types.
auto rect_tuple(const TileRect& r) { return std::make_tuple(r.x1, r.y1, r.x2, r.y2); }
auto member_tuple(const RelatedTile& m) { return std::make_tuple(m.xi, m.yi, m.relation); }
auto grid_tuple(const TileLayout& g) {
    return std::make_tuple(g.tile_w, g.tile_h, g.tile_nx, g.tile_ny, g.off_x, g.off_y);
}

struct ExpectedRegion {
    TileRect rect;
    std::vector<RelatedTile> members;
};

// Sizes are asserted before the loop so the indexing below stays in range. The region count must
// also equal compute_intersection_rects for the same grid, so it follows from tile_nx and tile_ny
// alone.
void expect_regions(const Layout& l, const std::vector<ExpectedRegion>& expected) {
    ASSERT_EQ(l.regions.size(), expected.size());
    ASSERT_EQ(l.members.size(), expected.size());
    EXPECT_EQ(static_cast<int>(expected.size()),
              compute_intersection_rects(l.grid.tile_nx, l.grid.tile_ny));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("region " + std::to_string(i));
        EXPECT_EQ(rect_tuple(l.regions[i]), rect_tuple(expected[i].rect));
        ASSERT_EQ(l.members[i].size(), expected[i].members.size());
        for (std::size_t m = 0; m < expected[i].members.size(); ++m)
            EXPECT_EQ(member_tuple(l.members[i][m]), member_tuple(expected[i].members[m]));
    }
}

// The runner's own call on a 4000 x 5000 image: 3 x 2 tiles of 1667 x 2000, nine regions.
TEST(TileLayoutTest, WorkedRunnerLayout) {
    const Layout l = layout_of(4000, 5000, 2048, 25);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(grid_tuple(l.grid), std::make_tuple(1667, 2000, 3, 2, 0, 0));
    // Tiles are row-major, and column k spans k*1667 - 25 to (k+1)*1667 + 25, clipped to the
    // image. Column 1 therefore runs 1642..3359 and column 2 runs 3309 to the edge at 5000; rows
    // likewise give 0..2025 and 1975..4000.
    const std::vector<TileRect> tiles = {{0, 0, 1692, 2025},       {1642, 0, 3359, 2025},
                                         {3309, 0, 5000, 2025},    {0, 1975, 1692, 4000},
                                         {1642, 1975, 3359, 4000}, {3309, 1975, 5000, 4000}};
    ASSERT_EQ(l.tiles.size(), tiles.size());
    ASSERT_EQ(l.indexes.size(), tiles.size());
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        EXPECT_EQ(rect_tuple(l.tiles[k]), rect_tuple(tiles[k])) << "tile " << k;
        EXPECT_EQ(l.indexes[k].xi, static_cast<int>(k % 3));
        EXPECT_EQ(l.indexes[k].yi, static_cast<int>(k / 3));
    }
    // Regions come column by column along row 0: the vertical strip to the right neighbour, the
    // horizontal strip below, then the four-tile corner. Column 2 has only its horizontal strip.
    // The last row has only vertical strips, and these run to 4025, past the 4000 image height.
    expect_regions(l, {{{1642, 0, 1692, 2025}, {{0, 0, R::RIGHT_ONLY}, {1, 0, R::LEFT_ONLY}}},
                       {{0, 1975, 1692, 2025}, {{0, 0, R::BOTTOM_ONLY}, {0, 1, R::TOP_ONLY}}},
                       {{1642, 1975, 1692, 2025},
                        {{0, 0, R::RIGHT_BOTTOM},
                         {1, 0, R::LEFT_BOTTOM},
                         {0, 1, R::RIGHT_TOP},
                         {1, 1, R::LEFT_TOP}}},
                       {{3309, 0, 3359, 2025}, {{1, 0, R::RIGHT_ONLY}, {2, 0, R::LEFT_ONLY}}},
                       {{1642, 1975, 3359, 2025}, {{1, 0, R::BOTTOM_ONLY}, {1, 1, R::TOP_ONLY}}},
                       {{3309, 1975, 3359, 2025},
                        {{1, 0, R::RIGHT_BOTTOM},
                         {2, 0, R::LEFT_BOTTOM},
                         {1, 1, R::RIGHT_TOP},
                         {2, 1, R::LEFT_TOP}}},
                       {{3309, 1975, 5000, 2025}, {{2, 0, R::BOTTOM_ONLY}, {2, 1, R::TOP_ONLY}}},
                       {{1642, 1975, 1692, 4025}, {{0, 1, R::RIGHT_ONLY}, {1, 1, R::LEFT_ONLY}}},
                       {{3309, 1975, 3359, 4025}, {{1, 1, R::RIGHT_ONLY}, {2, 1, R::LEFT_ONLY}}}});
}

TEST(TileLayoutTest, GridsOfOtherShapes) {
    struct Case {
        const char* name;
        int height, width, tile_size, overlap;
        bool fixed;
        std::tuple<int, int, int, int, int, int> grid;
        std::vector<std::pair<std::size_t, TileRect>> some_tiles;
    };
    // For the fixed case, three 2048 columns cover 6144, which is 1144 more than 5000, so off_x is
    // -572. Tile 0 then ends at -572 + 2048 + 25 = 1501, and tile 4 (column 1, row 1) spans -572 +
    // 2048 - 25 = 1451 to 3549.
    const std::vector<Case> cases = {
        // The fixed grid reaches far beyond the image and is clipped on every side.
        {"fixed",
         3000,
         5000,
         2048,
         25,
         true,
         {2048, 2048, 3, 2, -572, -548},
         {{0, {0, 0, 1501, 1525}}, {4, {1451, 1475, 3549, 3000}}}},
        // No larger than a tile: one tile, the whole image.
        {"single", 700, 900, 2048, 10, false, {900, 700, 1, 1, 0, 0}, {{0, {0, 0, 900, 700}}}},
        // 5 x 1 tiles of 3 columns on a 13-pixel-wide row: the half difference is -1.
        {"odd width",
         3,
         13,
         3,
         1,
         false,
         {3, 3, 5, 1, -1, 0},
         {{0, {0, 0, 3, 3}}, {4, {10, 0, 13, 3}}}},
        // 5000 - 5001 over two: -0.5 truncates to 0, not -1.
        {"half pixel",
         100,
         5000,
         2048,
         25,
         false,
         {1667, 100, 3, 1, 0, 0},
         {{2, {3309, 0, 5000, 100}}}},
        // An overlap equal to the smaller tile side is accepted.
        {"overlap equals side",
         8,
         20,
         10,
         8,
         false,
         {10, 8, 2, 1, 0, 0},
         {{0, {0, 0, 18, 8}}, {1, {2, 0, 20, 8}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout l = layout_of(c.height, c.width, c.tile_size, c.overlap, c.fixed);
        ASSERT_TRUE(l.ok);
        EXPECT_EQ(grid_tuple(l.grid), c.grid);
        // Each case must yield tile_nx * tile_ny tiles; only the listed tile indices are checked
        // rectangle by rectangle.
        ASSERT_EQ(l.tiles.size(), static_cast<std::size_t>(l.grid.tile_nx * l.grid.tile_ny));
        for (const auto& [k, rect] : c.some_tiles)
            EXPECT_EQ(rect_tuple(l.tiles[k]), rect_tuple(rect));
    }
}

// A width of 7000 splits into four columns of 1750, so the strips sit at 1750 ± 25 around each
// boundary. A height of 5000 splits into three rows of 1667, giving strips at 1642..1692 and
// 3309..3359.
TEST(TileLayoutTest, OneRowOneColumnAndTwoByTwoRegions) {
    // One row: full-height strips between neighbours.
    expect_regions(layout_of(100, 7000, 2048, 25),
                   {{{1725, 0, 1775, 100}, {{0, 0, R::RIGHT_ONLY}, {1, 0, R::LEFT_ONLY}}},
                    {{3475, 0, 3525, 100}, {{1, 0, R::RIGHT_ONLY}, {2, 0, R::LEFT_ONLY}}},
                    {{5225, 0, 5275, 100}, {{2, 0, R::RIGHT_ONLY}, {3, 0, R::LEFT_ONLY}}}});
    // One column: full-width strips.
    expect_regions(layout_of(5000, 60, 2048, 25),
                   {{{0, 1642, 60, 1692}, {{0, 0, R::BOTTOM_ONLY}, {0, 1, R::TOP_ONLY}}},
                    {{0, 3309, 60, 3359}, {{0, 1, R::BOTTOM_ONLY}, {0, 2, R::TOP_ONLY}}}});
    // 2 x 2: row 0's vertical strip, horizontal strip and corner, column 1's horizontal strip,
    // then row 1's vertical strip, which reaches below the image.
    expect_regions(layout_of(20, 20, 10, 2),
                   {{{8, 0, 12, 12}, {{0, 0, R::RIGHT_ONLY}, {1, 0, R::LEFT_ONLY}}},
                    {{0, 8, 12, 12}, {{0, 0, R::BOTTOM_ONLY}, {0, 1, R::TOP_ONLY}}},
                    {{8, 8, 12, 12},
                     {{0, 0, R::RIGHT_BOTTOM},
                      {1, 0, R::LEFT_BOTTOM},
                      {0, 1, R::RIGHT_TOP},
                      {1, 1, R::LEFT_TOP}}},
                    {{8, 8, 20, 12}, {{1, 0, R::BOTTOM_ONLY}, {1, 1, R::TOP_ONLY}}},
                    {{8, 8, 12, 22}, {{0, 1, R::RIGHT_ONLY}, {1, 1, R::LEFT_ONLY}}}});
}

TEST(TileLayoutTest, RefusalsLogAndLeaveOutputsUntouched) {
    struct Case {
        int height, width, tile_size, overlap;
        const char* message;
    };
    const std::string sizes = "the image size info got invalid value which is not expected";
    // Zero or negative sizes and overlaps are refused. So is an overlap of 9 on 10 x 8 tiles, one
    // more than the smaller side, which the other test accepts.
    const std::vector<Case> cases = {
        {4000, 5000, 2048, 0, "height:4000 width:5000 tile_size:2048 overlap:0"},
        {4000, 5000, 2048, -3, "overlap:-3"},
        {0, 5000, 2048, 25, "height:0 width:5000"},
        {4000, -1, 2048, 25, "width:-1"},
        {4000, 5000, 0, 25, "tile_size:0"},
        {8, 20, 10, 9, "the overlap is not correct,overlap:9 tile_w:10 tile_h:8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        telv::testing::LogCapture log;
        Layout l;
        // Outputs are pre-filled with sentinels (one tile, one member list, tile_w 77), so the
        // checks after the call show that a refusal neither clears nor writes them.
        l.tiles = {{1, 2, 3, 4}};
        l.members = {{{0, 0, R::TOP_ONLY}}};
        l.grid.tile_w = 77;
        EXPECT_FALSE(compute_tile_infos(c.height, c.width, c.tile_size, c.overlap, false, l.tiles,
                                        l.regions, l.members, l.indexes, l.grid));
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        // Besides the case's own message, each refusal must be logged at error level under the
        // function's name.
        EXPECT_TRUE(log.contains("error|compute_tile_infos|")) << log.text();
        EXPECT_EQ(l.tiles.size(), 1u);
        EXPECT_EQ(l.members.size(), 1u);
        EXPECT_EQ(l.grid.tile_w, 77);
    }
}

TEST(TileLayoutTest, RegionCountAndRelationNames) {
    // Each triple is {tile_nx, tile_ny, regions}. The counts match (nx-1)*ny vertical strips plus
    // nx*(ny-1) horizontal strips plus (nx-1)*(ny-1) corners; for example, 3 x 2 gives 4 + 3 + 2 =
    // 9.
    const std::vector<std::tuple<int, int, int>> counts = {{1, 1, 0}, {2, 1, 1}, {1, 3, 2},
                                                           {2, 2, 5}, {3, 2, 9}, {4, 4, 33}};
    for (const auto& [nx, ny, n] : counts) EXPECT_EQ(compute_intersection_rects(nx, ny), n);

    telv::testing::LogCapture log;
    // A zero dimension yields no regions and a warning.
    EXPECT_EQ(compute_intersection_rects(0, 3), 0);
    EXPECT_TRUE(log.contains(
        "warning|compute_intersection_rects|the tile_nx:0 tile_ny:3 contains invalid value,so "
        "we don't know how to compute it!"))
        << log.text();

    const char* names[] = {"LEFT_ONLY", "RIGHT_ONLY",  "TOP_ONLY",  "BOTTOM_ONLY",
                           "LEFT_TOP",  "LEFT_BOTTOM", "RIGHT_TOP", "RIGHT_BOTTOM"};
    // get_tile_relation_name takes the relation as an int, and names follows TileRelation's
    // numeric order from 0 to kTileRelationCount - 1.
    for (int r = 0; r < kTileRelationCount; ++r) EXPECT_STREQ(get_tile_relation_name(r), names[r]);
}

// True when two tiles that are not side or corner neighbours share a pixel: the overlap
// resolution compares neighbours only.
bool non_neighbours_overlap(const Layout& l) {
    for (std::size_t i = 0; i < l.tiles.size(); ++i) {
        for (std::size_t j = i + 1; j < l.tiles.size(); ++j) {
            const TileIndex a = l.indexes[i];
            const TileIndex b = l.indexes[j];
            // Pairs within one step on both axes are side or corner neighbours, which are meant to
            // overlap. Only tiles two or more columns or rows apart are tested.
            if (std::abs(a.xi - b.xi) < 2 && std::abs(a.yi - b.yi) < 2) continue;
            const TileRect& p = l.tiles[i];
            const TileRect& q = l.tiles[j];
            // Strict comparisons count a shared pixel but not a shared edge, since x2 and y2 lie
            // one past the tile.
            if (std::max(p.x1, q.x1) < std::min(p.x2, q.x2) &&
                std::max(p.y1, q.y1) < std::min(p.y2, q.y2))
                return true;
        }
    }
    return false;
}

TEST(TileLayoutTest, LargestResolvableOverlapAgainstTheTilesThemselves) {
    // {height, width, tile size, fixed, expected}: the runner's grids (cores 1400 x 1366 in 3 x 3,
    // the same transposed, 3 x 2, one row of five, six by six), odd and even cores, grids whose
    // outer tiles are clipped hard (fixed tiles far larger than the image's rest), and grids
    // with fewer than three tiles along an axis, where only the layout's own limit holds.
    struct Case {
        int height, width, tile_size;
        bool fixed;
        int expected;
    };
    const std::vector<Case> cases = {
        {4097, 4200, 2048, false, 683},    {4200, 4097, 2048, false, 683},
        {4096, 4097, 2048, false, 683},    {2048, 8200, 2048, false, 820},
        {12000, 12000, 2048, false, 1000}, {97, 250, 40, false, 16},
        {250, 97, 41, false, 16},          {130, 250, 100, true, 50},
        {90, 201, 100, true, 50},          {61, 301, 100, true, 50},
        {300, 400, 200, false, 150},       {150, 90, 100, false, 75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.height << " x " << c.width << " by " << c.tile_size
                                          << (c.fixed ? " fixed" : ""));
        // Overlap 1 is used only to build the grid, because max_resolvable_overlap receives the
        // TileLayout and not the overlap.
        const Layout grid = layout_of(c.height, c.width, c.tile_size, 1, c.fixed);
        ASSERT_TRUE(grid.ok);
        // In the first case, 4200 over three columns gives 1400 and 4097 over three rows gives
        // 1366. Rows 0 and 2 meet once 1366 + overlap exceeds 2732 - overlap, that is at 684, so
        // the bound is 683.
        const int bound = max_resolvable_overlap(grid.grid);
        EXPECT_EQ(bound, c.expected);
        // Every overlap up to the bound keeps non-neighbours apart; one more makes two meet,
        // unless the layout itself refuses it.
        for (int overlap = 1; overlap <= bound; ++overlap)
            ASSERT_FALSE(
                non_neighbours_overlap(layout_of(c.height, c.width, c.tile_size, overlap, c.fixed)))
                << overlap;
        const Layout beyond = layout_of(c.height, c.width, c.tile_size, bound + 1, c.fixed);
        if (beyond.ok) {
            EXPECT_TRUE(non_neighbours_overlap(beyond));
        } else {
            // When bound + 1 is refused, the bound must be the layout's own limit, the smaller
            // tile side. An example is 150 x 90, whose 90 x 75 tiles give a bound of 75.
            EXPECT_EQ(bound, std::min(grid.grid.tile_w, grid.grid.tile_h));
        }
    }
}

}  // namespace
