/*
 * Tests how overlapping tiles are handled: the image is split into overlapping tiles, each tile's
 * polygons are listed by the neighbour they may be shared with, and one polygon of each
 * overlapping cross-tile pair is flagged Removed. A Grid builds the tiles, regions, members and
 * layout once with compute_tile_infos and passes them to solve_overlap_polygons. The solver fills
 * one flag per polygon per tile. Further tests cover refusals that leave the flags untouched,
 * reserving relation lists before a run, and shifting tile polygons into image coordinates.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "segmentation/tile_util.h"
#include "support/log_capture.h"
#include "tile_util_detail.h"

namespace {

using namespace telv::segmentation::tile_util;
using namespace telv::segmentation::watershed_cell_detection;
using telv::segmentation::internal::PolygonAliveStatus;
using R = TileRelation;
// The outcome for each polygon. Flags holds one vector per tile, with one entry per polygon of
// that tile.
constexpr auto kAlive = PolygonAliveStatus::Alive;
constexpr auto kRemoved = PolygonAliveStatus::Removed;
using Flags = std::vector<std::vector<PolygonAliveStatus>>;

// An axis-aligned rectangle, clockwise on the image (x right, y down), or the other way round.
FloatPolygon box(float x1, float y1, float x2, float y2, bool clockwise = true) {
    // The vertices go right, down, then left, which is clockwise when y points down.
    FloatPolygon p = {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
    // Swapping the second and fourth vertices reverses the direction of travel and keeps the same
    // rectangle.
    if (!clockwise) std::swap(p[1], p[3]);
    return p;
}

// Holds every output of compute_tile_infos for one image, so the solver always sees a matching set
// of tiles, members and layout.
struct Grid {
    std::vector<TileRect> tiles;
    std::vector<TileRect> regions;
    std::vector<std::vector<RelatedTile>> members;
    std::vector<TileIndex> indexes;
    TileLayout g;
    int height, width;

    Grid(int h, int w, int tile, int overlap) : height(h), width(w) {
        // A failed split is reported as a test failure, but the Grid is still built.
        EXPECT_TRUE(
            compute_tile_infos(h, w, tile, overlap, false, tiles, regions, members, indexes, g));
    }
    bool solve(const std::vector<FloatPolygons>& polygons, Flags& flags) const {
        // The solver takes width before height, the reverse of the constructor.
        return solve_overlap_polygons(polygons, tiles, members, g.tile_nx, g.tile_ny, width, height,
                                      flags);
    }
};

// Two tiles side by side: tile 0 = {0, 0, 110, 100}, tile 1 = {90, 0, 200, 100}; a polygon of
// tile 0 reaching right of x = 90 and one of tile 1 reaching left of x = 110 are compared.
const Grid& pair_grid() {
    // Built once on first use and shared by every caller of pair_grid.
    static const Grid grid(100, 200, 100, 10);
    return grid;
}

TEST(OverlapResolutionTest, PairsInOneStrip) {
    struct Case {
        const char* name;
        FloatPolygon left, right;
        PolygonAliveStatus left_flag, right_flag;
    };
    // The areas trace the threshold. box(92,10,102,20) has area 100 and box(101,10,121,30) area
    // 400; they share 1 x 10 = 10, a tenth of the smaller, and both stay. Moving the second box to
    // x = 100.9 makes the shared part 1.1 x 10 = 11, and the smaller goes.
    const std::vector<Case> cases = {
        {"equal areas: the second member goes", box(92, 10, 102, 20), box(92, 10, 102, 20), kAlive,
         kRemoved},
        {"intersection of exactly a tenth keeps both", box(92, 10, 102, 20), box(101, 10, 121, 30),
         kAlive, kAlive},
        {"more than a tenth drops the smaller", box(92, 10, 102, 20), box(100.9f, 10, 120.9f, 30),
         kRemoved, kAlive},
        {"the larger survives whatever the orientation", box(92, 10, 102, 20),
         box(100.9f, 10, 120.9f, 30, false), kRemoved, kAlive},
        {"the larger survives as the second member too", box(92, 10, 112, 30),
         box(100, 10, 105, 15, false), kAlive, kRemoved},
        // Boxes 10.2..10.9 and 10.5..12 meet below one pixel after truncation: not compared.
        {"sub-pixel box overlap is not compared", box(92, 10.2f, 102, 10.9f),
         box(92, 10.5f, 102, 12.0f), kAlive, kAlive},
        {"disjoint shapes stay", box(92, 10, 102, 20), box(92, 40, 102, 50), kAlive, kAlive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flags flags;
        // Tile 0 gets the left polygon and tile 1 the right. The flags start empty and are sized
        // by the solver.
        ASSERT_TRUE(pair_grid().solve({{c.left}, {c.right}}, flags));
        EXPECT_EQ(flags, (Flags{{c.left_flag}, {c.right_flag}}));
    }
}

TEST(OverlapResolutionTest, FailedClippingKeepsThePairAndGoesOn) {
    telv::testing::LogCapture log;
    // Scaled by 100 this vertex leaves the clipping range: the pair counts as failed.
    FloatPolygon huge = box(92, 10, 102, 20);
    huge[2].y = 1e17f;
    Flags flags;
    // Tile 0 holds the broken polygon plus a copy of tile 1's polygon, so one failed pair and one
    // ordinary duplicate pass through the same call.
    ASSERT_TRUE(pair_grid().solve({{huge, box(92, 10, 102, 20)}, {box(92, 10, 102, 20)}}, flags));
    EXPECT_TRUE(log.contains("error|compute_impl|fail to solve overlap for specify polygons...."))
        << log.text();
    // The second polygon of tile 0 still meets the duplicate of tile 1 after the failure.
    EXPECT_EQ(flags, (Flags{{kAlive, kAlive}, {kRemoved}}));
}

TEST(OverlapResolutionTest, CandidatesOfAnInnerTile) {
    // 3 x 3 tiles of 10 with overlap 2: tile (1, 1) = {8, 8, 22, 22}; its inner region runs from
    // x = 12 (left neighbour's x2) to 18 (right neighbour's x1), and the same along y.
    const Grid grid(30, 30, 10, 2);
    const FloatPolygons polygons = {
        box(10, 10, 15, 15),  // leaves at the left and the top
        box(13, 11, 16, 19),  // taller than the inner region: top and bottom
        box(11, 13, 19, 16),  // wider than the inner region: left and right
        box(13, 13, 16, 16),  // inside: no candidate
        {},                   // no vertex: never listed
    };
    TileRelatedPolygonInfo info;
    // Lists the polygons of tile (1, 1) in the 3 x 3 layout of a 30 x 30 image, one list per
    // relation in info.
    ASSERT_TRUE(compute_tile_related_polygons_impl(polygons, grid.tiles, 1, 1, 3, 3, 30, 30, info));
    const auto indexes = [&](R relation) {
        std::vector<int> out;
        for (const auto& e : info[relation].entries) out.push_back(e.polygon_index);
        // Nothing has been solved yet, so every listed entry is alive and the alive count equals
        // the list length.
        EXPECT_EQ(info[relation].alive_count, out.size());
        return out;
    };
    EXPECT_EQ(indexes(R::LEFT_ONLY), (std::vector<int>{0, 2}));
    EXPECT_EQ(indexes(R::RIGHT_ONLY), (std::vector<int>{2}));
    EXPECT_EQ(indexes(R::TOP_ONLY), (std::vector<int>{0, 1}));
    EXPECT_EQ(indexes(R::BOTTOM_ONLY), (std::vector<int>{1}));
    // A corner list holds only a polygon that leaves on both of its sides. Polygon 0 crosses x =
    // 12 and y = 12, while polygons 1 and 2 each cross two opposite sides.
    EXPECT_EQ(indexes(R::LEFT_TOP), (std::vector<int>{0}));
    for (R r : {R::LEFT_BOTTOM, R::RIGHT_TOP, R::RIGHT_BOTTOM}) EXPECT_TRUE(indexes(r).empty());
    // Entries keep the polygon's bounding box, here the box's own corners, 10..15 on both axes.
    const auto& e = info[R::LEFT_ONLY].entries[0];
    EXPECT_EQ(std::make_tuple(e.min_x, e.max_x, e.min_y, e.max_y),
              std::make_tuple(10.f, 15.f, 10.f, 15.f));
}

TEST(OverlapResolutionTest, CornerDuplicateAndExistingFlags) {
    // A 20 x 20 image with tiles of 10 gives 2 x 2 tiles in row order, so tile 3 is (1, 1).
    const Grid grid(20, 20, 10, 2);
    // The same nucleus seen by tiles (0, 0) and (1, 1) around the corner at (10, 10); tile (0, 0)
    // also holds an inner nucleus whose flag was Removed before the call.
    const std::vector<FloatPolygons> polygons = {
        {box(2, 2, 5, 5), box(9, 9, 11, 11)}, {}, {}, {box(9, 9, 11, 11), box(14, 14, 16, 16)}};
    Flags flags = {{kRemoved}, {}, {}, {}, {kAlive}};  // one tile vector too many
    ASSERT_TRUE(grid.solve(polygons, flags));
    // The Removed flag set before the call is kept, and the new polygon gets Alive. The outer
    // vector is fitted to four tiles, dropping the extra one. Of the two equal copies, the one in
    // tile 3 goes, as with equal areas in a strip.
    EXPECT_EQ(flags, (Flags{{kRemoved, kAlive}, {}, {}, {kRemoved, kAlive}}));

    Flags single;
    // A tile of 64 covers the whole 20 x 20 image, so there is a single tile and no cross-tile
    // pair; identical polygons in it both stay.
    const Grid one(20, 20, 64, 2);
    ASSERT_TRUE(one.solve({{box(1, 1, 5, 5), box(1, 1, 5, 5)}}, single));
    EXPECT_EQ(single, (Flags{{kAlive, kAlive}}));
}

TEST(OverlapResolutionTest, RefusalsLeaveTheFlags) {
    const Grid& grid = pair_grid();
    // Both tiles hold the same polygon, which would be flagged as a duplicate if the inputs were
    // accepted.
    const std::vector<FloatPolygons> polygons = {{box(92, 10, 102, 20)}, {box(92, 10, 102, 20)}};
    struct Case {
        const char* message;
        std::vector<std::vector<RelatedTile>> members;
        int tile_nx, width;
        std::size_t tile_lists;
    };
    // Each case breaks one input: a zero width, one polygon list for two tiles, a members entry of
    // three tiles, or a neighbour in column 2 beyond the two columns.
    const std::vector<Case> cases = {
        {"unexpected none positive values,tile_nx:2 tile_ny:1 height:100 width:0", grid.members, 2,
         0, 2},
        {"got invalid tile sizes,tiles_polygons have size 1,tiles_info have size 2 tile_nx:2 "
         "tile_ny: 1",
         grid.members, 2, 200, 1},
        {"got unexpected related tile num 3,we only want 2 and 4",
         {{{0, 0, R::RIGHT_ONLY}, {1, 0, R::LEFT_ONLY}, {1, 0, R::LEFT_ONLY}}},
         2,
         200,
         2},
        {"the related tile (2,0) with relation 0 is outside the 2x1 tiles",
         {{{0, 0, R::RIGHT_ONLY}, {2, 0, R::LEFT_ONLY}}},
         2,
         200,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        telv::testing::LogCapture log;
        // The flags start in a shape the solver would change, so an unchanged value shows it
        // returned before writing.
        Flags flags = {{kRemoved}};
        // Takes the first tile_lists polygon lists, letting one case pass fewer lists than tiles.
        const std::vector<FloatPolygons> lists(polygons.begin(), polygons.begin() + c.tile_lists);
        EXPECT_FALSE(solve_overlap_polygons(lists, grid.tiles, c.members, c.tile_nx, 1, c.width,
                                            100, flags));
        EXPECT_TRUE(log.contains(std::string("error|solve_overlap_polygons|") + c.message))
            << log.text();
        EXPECT_EQ(flags, (Flags{{kRemoved}}));
    }
}

// ---------------------------------------------------------------------------------------------
// Preparation of the relation lists.

bool is_side(R relation) { return static_cast<int>(relation) < 4; }

// A record whose every list holds one entry (so it has a little room of its own) and whose
// alive counts differ from the entry counts, to tell kept counts from recounted ones.
TileRelatedPolygonInfo used_record() {
    TileRelatedPolygonInfo info;
    for (auto& slot : info.slots) {
        // Only the single entry, the alive count of 5 and the resulting capacity are checked
        // later.
        slot.append(RelatedPolygonEntry{1, 2, 3, 4, 0, 1});
        slot.alive_count = 5;
    }
    return info;
}

// Size, alive count and capacity of every list of every record.
using ListShapes = std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>;
// Flattens every slot of every record in order, so two calls can be compared to see whether
// anything changed.
ListShapes shapes_of(const std::vector<TileRelatedPolygonInfo>& infos) {
    ListShapes out;
    for (const auto& info : infos) {
        for (const auto& slot : info.slots)
            out.emplace_back(slot.entries.size(), slot.alive_count, slot.entries.capacity());
    }
    return out;
}

TEST(RelationListPreparationTest, RefusalsAndASingleTileTouchNothing) {
    struct Case {
        const char* name;
        std::size_t records;
        int tile_nx, tile_ny;
        bool ok;
        std::string message;  // the error record; empty when nothing is logged
    };
    const std::string fn = "error|initialize_tile_related_polygon_infos_better|";
    // The call needs positive counts and exactly tile_nx * tile_ny records. Six records for 2 x 2
    // and one record for 3 x 2 both fail.
    const std::vector<Case> cases = {
        {"no columns", 6, 0, 2, false,
         fn + "the tile numeric params are invalid where tile_nx = 0,tile_ny = 2"},
        {"negative rows", 6, 3, -1, false,
         fn + "the tile numeric params are invalid where tile_nx = 3,tile_ny = -1"},
        {"more records than tiles", 6, 2, 2, false,
         fn + "the tile_nx:2 multiply tile_ny:2 not equal to tile size:6 which is unexpected!"},
        {"fewer records than tiles", 1, 3, 2, false,
         fn + "the tile_nx:3 multiply tile_ny:2 not equal to tile size:1 which is unexpected!"},
        {"no records", 0, 1, 1, false,
         fn + "the tile_nx:1 multiply tile_ny:1 not equal to tile size:0 which is unexpected!"},
        {"a single tile shares nothing", 1, 1, 1, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        telv::testing::LogCapture log;
        // Each record starts used, so any change made by the call would show in the shapes.
        std::vector<TileRelatedPolygonInfo> infos(c.records, used_record());
        const ListShapes before = shapes_of(infos);
        EXPECT_EQ(initialize_tile_related_polygon_infos_better(infos, c.tile_nx, c.tile_ny), c.ok);
        // Even the accepted single-tile case leaves sizes, alive counts and capacities as they
        // were.
        EXPECT_EQ(shapes_of(infos), before);
        if (c.message.empty()) {
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        }
    }
}

TEST(RelationListPreparationTest, GridListsGetRoomTowardNeighboursOnly) {
    // 3 x 2 tiles in tile order, and the lists of each that face another tile.
    const std::vector<std::set<R>> facing = {
        {R::RIGHT_ONLY, R::BOTTOM_ONLY, R::RIGHT_BOTTOM},
        {R::LEFT_ONLY, R::RIGHT_ONLY, R::BOTTOM_ONLY, R::LEFT_BOTTOM, R::RIGHT_BOTTOM},
        {R::LEFT_ONLY, R::BOTTOM_ONLY, R::LEFT_BOTTOM},
        {R::RIGHT_ONLY, R::TOP_ONLY, R::RIGHT_TOP},
        {R::LEFT_ONLY, R::RIGHT_ONLY, R::TOP_ONLY, R::LEFT_TOP, R::RIGHT_TOP},
        {R::LEFT_ONLY, R::TOP_ONLY, R::LEFT_TOP},
    };
    telv::testing::LogCapture log;
    std::vector<TileRelatedPolygonInfo> infos(6, used_record());
    const std::size_t used_capacity = infos[0].slots[0].entries.capacity();
    // The used capacity must stay below the corner reserve of 16, so reserved and unreserved lists
    // can be told apart.
    ASSERT_LT(used_capacity, 16u);
    ASSERT_TRUE(initialize_tile_related_polygon_infos_better(infos, 3, 2));
    EXPECT_EQ(log.text(), "");
    for (std::size_t k = 0; k < infos.size(); ++k) {
        for (int r = 0; r < kTileRelationCount; ++r) {
            const R relation = static_cast<R>(r);
            SCOPED_TRACE(::testing::Message() << "tile " << k << " " << get_tile_relation_name(r));
            const auto& slot = infos[k][relation];
            EXPECT_TRUE(slot.entries.empty());
            // Unlike reserve_tile_related_polygon_info, this resets the alive count from 5 to 0 in
            // every list.
            EXPECT_EQ(slot.alive_count, 0u);
            // Lists that face no neighbour are emptied but get no extra room.
            if (facing[k].count(relation) == 0) {
                EXPECT_EQ(slot.entries.capacity(), used_capacity);  // emptied, nothing reserved
            } else {
                // Sides get room for at least 128 entries and corners for at least 16; is_side
                // treats the first four relations as sides.
                EXPECT_GE(slot.entries.capacity(), is_side(relation) ? 128u : 16u);
            }
        }
    }
}

TEST(RelationListPreparationTest, ReserveEmptiesListsAndKeepsAliveCounts) {
    TileRelatedPolygonInfo info = used_record();
    // Reserves every list of the record regardless of neighbours, clearing the entries.
    reserve_tile_related_polygon_info(info);
    for (int r = 0; r < kTileRelationCount; ++r) {
        const R relation = static_cast<R>(r);
        SCOPED_TRACE(get_tile_relation_name(r));
        EXPECT_TRUE(info[relation].entries.empty());
        // The 5 from used_record survives even though the list is now empty.
        EXPECT_EQ(info[relation].alive_count, 5u);
        EXPECT_GE(info[relation].entries.capacity(), is_side(relation) ? 128u : 16u);
    }
}

TEST(OverlapResolutionTest, ShiftIntoImageCoordinates) {
    FloatPolygons polygons = {box(0.5f, 1, 2, 3), {}};
    // The offsets are added to every vertex: 0.5 + 1642 = 1642.5 and 3 + 1975 = 1978. The empty
    // second polygon is accepted.
    transform_polygon_to_original(polygons, 1642, 1975);
    EXPECT_EQ(polygons[0][0].x, 1642.5f);
    EXPECT_EQ(polygons[0][2].y, 1978.0f);

    telv::testing::LogCapture log;
    const FloatPolygons before = polygons;
    // A negative offset is logged and refused, and the polygons are left as they were.
    transform_polygon_to_original(polygons, 3, -1);
    EXPECT_TRUE(log.contains(
        "error|transform_polygon_to_original|the tile left top coordinate got unexpected negatie "
        "value (3,-1),so we will not do any transform!"))
        << log.text();
    EXPECT_EQ(polygons[0][0].x, before[0][0].x);
    EXPECT_EQ(polygons[0][0].y, before[0][0].y);
}

}  // namespace
