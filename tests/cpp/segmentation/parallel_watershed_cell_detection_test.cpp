/*
 * Exercises the parallel watershed runner's bookkeeping through RunnerAccess: sizing per-worker
 * buffers and per-chunk polygon lists with the tiled or one-piece initialiser, creating a chunk's
 * polygon arena, checking flags and statuses, resetting and releasing state, and the result
 * getters. The getters read nuclei through their alive or removed flags and keep a cell only when
 * the nucleus it names is alive, so the flag lists must match the polygon lists chunk by chunk.
 * Refused calls are expected to log a record and leave earlier sizing, outputs and arenas as they
 * were. Each test builds state in the order the runner needs: size first, then arenas, then
 * polygons and flags.
 */
#include "segmentation/parallel_watershed_cell_detection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "support/log_capture.h"
#include "support/runner_access.h"

namespace {

using namespace telv::segmentation::parallel_watershed_cell_detection;
using namespace telv::segmentation::watershed_cell_detection;
using telv::core::base::Status;
using telv::segmentation::internal::PolygonAliveStatus;
using telv::testing::LogCapture;
using telv::testing::RunnerAccess;
using Code = Status::ErrorCode;
// Shorthands for the two per-nucleus flags the getters filter by.
constexpr auto kAlive = PolygonAliveStatus::Alive;
constexpr auto kRemoved = PolygonAliveStatus::Removed;

// With no chunks there is no failed status, so an untouched runner reports success and every count
// is zero.
TEST(RunnerStateTest, FreshRunnerIsEmptyAndSuccessful) {
    RunnerAccess r;
    EXPECT_TRUE(r.is_success());
    EXPECT_TRUE(r.get_chunk_running_flags().empty());
    EXPECT_TRUE(r.verify_size_of_nuclei_and_flag());
    EXPECT_EQ(r.compute_valid_nuclei_size(), 0u);
    EXPECT_EQ(r.compute_valid_cell_size(), 0u);
    EXPECT_EQ(r.compute_valid_nuclei_and_vertex_size().vertex_size, 0u);
    EXPECT_EQ(r.compute_valid_cell_and_vertex_size().polygon_size, 0u);
}

// Arguments are chunk height, chunk width, task count and thread count, as the refusal log spells
// out, then the cell flag and a release flag.
TEST(RunnerStateTest, TiledInitialiserSizesWorkersAndChunks) {
    for (const bool cells : {false, true}) {
        SCOPED_TRACE(cells);
        RunnerAccess r;
        LogCapture log;
        // Statuses start as Unknown for each of the 6 tasks, so the runner reports failure until
        // every chunk stores Ok.
        ASSERT_EQ(r.initialize_chunk_resource_mt(30, 20, 6, 2, cells, false), Code::Ok);
        EXPECT_EQ(r.chunk_status, std::vector<Code>(6, Code::Unknown));
        EXPECT_FALSE(r.is_success());
        ASSERT_EQ(r.runtime_buffers.size(), 2u);
        ASSERT_EQ(r.tile_image_buffers.size(), 2u);
        ASSERT_EQ(r.temp_polygon_buffers.size(), 2u);
        for (int w = 0; w < 2; ++w) {
            // Per worker: 20 runtime bytes and 4 tile-image bytes per pixel of a 30 by 20 chunk
            // (12000 and 2400), plus a fixed 2097152-byte polygon scratch buffer.
            EXPECT_EQ(r.runtime_buffers[w].size(), 30u * 20u * 20u);
            EXPECT_EQ(r.tile_image_buffers[w].size(), 30u * 20u * 4u);
            EXPECT_EQ(r.temp_polygon_buffers[w].size(), 2097152u);
        }
        // Per-chunk lists follow the task count, not the thread count; the cell lists exist only
        // when cells are asked for.
        EXPECT_EQ(r.nuclei_polygons.size(), 6u);
        EXPECT_EQ(r.nuclei_resources.size(), 6u);
        EXPECT_EQ(r.nuclei_polygon_buffers.size(), 6u);
        const std::size_t cell_chunks = cells ? 6u : 0u;
        EXPECT_EQ(r.cell_polygons.size(), cell_chunks);
        EXPECT_EQ(r.cell_resources.size(), cell_chunks);
        EXPECT_EQ(r.cell_polygon_buffers.size(), cell_chunks);
        EXPECT_EQ(r.cell_nuclei_indexes.size(), cell_chunks);
        EXPECT_TRUE(
            log.contains("info|initialize_chunk_resource_mt|initialize chunk nuclei resource..."));
        EXPECT_TRUE(
            log.contains("info|initialize_chunk_resource_mt|initialize chunk cell resource!"));
    }
}

TEST(RunnerStateTest, TiledInitialiserRefusesZeroSizes) {
    // Any zero size, task count or thread count gives NonePositiveValueError; 2^40 by 2^40 is 2^80
    // pixels, which cannot be sized and gives InvalidbufferSize.
    const std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, Code>> cases =
        {
            {30, 20, 6, 0, Code::NonePositiveValueError},
            {0, 20, 6, 2, Code::NonePositiveValueError},
            {30, 0, 6, 2, Code::NonePositiveValueError},
            {30, 20, 0, 2, Code::NonePositiveValueError},
            {std::size_t(1) << 40, std::size_t(1) << 40, 6, 2, Code::InvalidbufferSize},
        };
    for (const auto& [h, w, tasks, parallel, code] : cases) {
        RunnerAccess r;
        // A one-piece sizing comes first, so the checks after the refusal can show that it changed
        // nothing.
        ASSERT_EQ(r.initialize_chunk_resource_st(8, 8, true, false), Code::Ok);
        LogCapture log;
        EXPECT_EQ(r.initialize_chunk_resource_mt(h, w, tasks, parallel, true, true), code);
        if (code == Code::NonePositiveValueError) {
            EXPECT_TRUE(log.contains(
                "info|initialize_chunk_resource_mt|invalid param,chunk_height:" +
                std::to_string(h) + " chunk_width:" + std::to_string(w) +
                " task_num:" + std::to_string(tasks) + " parallel:" + std::to_string(parallel)))
                << log.text();
        }
        // Nothing changed: the one-chunk sizing stands.
        EXPECT_EQ(r.chunk_status.size(), 1u);
        // 8 * 8 pixels at 20 bytes each: the one-piece runtime buffer is still in place.
        EXPECT_EQ(r.runtime_buffers[0].size(), 8u * 8u * 20u);
        EXPECT_EQ(r.cell_polygons.size(), 1u);
    }
}

// The one-piece initialiser keeps the workers' tile image buffers unless its last argument asks
// for a release; either way it leaves one runtime buffer.
TEST(RunnerStateTest, SinglePieceInitialiserReleasesTiledBuffersWhenAsked) {
    RunnerAccess r;
    ASSERT_EQ(r.initialize_chunk_resource_mt(30, 20, 6, 3, true, false), Code::Ok);
    // Clears the previous sizing's run state before sizing again.
    r.initialize_state();
    ASSERT_EQ(r.initialize_chunk_resource_st(10, 10, false, false), Code::Ok);
    EXPECT_EQ(r.tile_image_buffers.size(), 3u);  // kept without the release flag
    EXPECT_EQ(r.runtime_buffers.size(), 1u);
    r.initialize_state();
    LogCapture log;
    ASSERT_EQ(r.initialize_chunk_resource_st(10, 10, false, true), Code::Ok);
    EXPECT_TRUE(log.contains("we will release the buffer allocated by last running!"));
    EXPECT_TRUE(r.tile_image_buffers.empty());
    // 10 * 10 pixels at 20 bytes; cells were not asked for, so the cell lists are dropped, and the
    // single chunk starts as Unknown.
    EXPECT_EQ(r.runtime_buffers[0].size(), 2000u);
    EXPECT_EQ(r.chunk_status, std::vector<Code>{Code::Unknown});
    EXPECT_TRUE(r.cell_polygons.empty());
    EXPECT_TRUE(r.cell_polygon_buffers.empty());
}

TEST(RunnerStateTest, PolygonResourceRefusals) {
    // initialize_polygon_resource takes the chunk, a vertex count for the chunk buffer and a
    // category; each case logs why it refused or skipped.
    struct Case {
        const char* name;
        bool sized, cells;
        std::size_t chunk;
        PolygonCategory category;
        Code code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"nuclei before sizing", false, false, 0, PolygonCategory::Nuclei,
         Code::UninitializedResource,
         "error|initialize_polygon_resource|not specify solve nuclei polygon...."},
        {"cells of a run without cells", true, false, 0, PolygonCategory::Cell, Code::Ok,
         "info|initialize_polygon_resource|not speicfy compute the cell,so no need to do any "
         "initialize for cell resource!"},
        {"nuclei chunk out of range", true, true, 2, PolygonCategory::Nuclei, Code::IndxOutofRange,
         "error|initialize_polygon_resource|the chunk_index 2 is out of range,the chunks is 2"},
        {"cell chunk out of range", true, true, 5, PolygonCategory::Cell, Code::IndxOutofRange,
         "the chunk_index 5 is out of range,the chunk is 2"},
        {"unknown category", true, true, 0, PolygonCategory::Unknown, Code::UnknwonPolygonCategory,
         "error|initialize_polygon_resource|expected nuclei or cell category value!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerAccess r;
        if (c.sized) {
            // Two chunks of 4 by 4 on one thread, so 0 and 1 are the only valid chunk indexes.
            ASSERT_EQ(r.initialize_chunk_resource_mt(4, 4, 2, 1, c.cells, false), Code::Ok);
        }
        LogCapture log;
        EXPECT_EQ(r.initialize_polygon_resource(c.chunk, 10, c.category), c.code);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        // No arena is created in any case, including the Ok that only reports that cells were not
        // requested.
        for (const auto& arena : r.nuclei_resources) EXPECT_EQ(arena, nullptr);
        for (const auto& arena : r.cell_resources) EXPECT_EQ(arena, nullptr);
    }
    RunnerAccess r;
    ASSERT_EQ(r.initialize_chunk_resource_mt(4, 4, 2, 1, true, false), Code::Ok);
    // A resource list shorter than its buffer list is refused with BufferMismatchResourceHandler;
    // the nuclei check refuses the same way when its buffer list is the shorter one.
    r.cell_resources.pop_back();
    LogCapture log;
    EXPECT_EQ(r.initialize_polygon_resource(0, 1, PolygonCategory::Cell),
              Code::BufferMismatchResourceHandler);
    r.nuclei_polygon_buffers.pop_back();
    EXPECT_EQ(r.initialize_polygon_resource(0, 1, PolygonCategory::Nuclei),
              Code::BufferMismatchResourceHandler);
    EXPECT_TRUE(log.contains("the nuclei buffer and resource handler mismatch!")) << log.text();
}

TEST(RunnerStateTest, ArenaServesTheChunkBufferFirst) {
    // The chunk's arena gets a 16-vertex, 64-byte buffer: a polygon that fits is placed inside it,
    // and a 100-vertex one is served elsewhere.
    RunnerAccess r;
    ASSERT_EQ(r.initialize_chunk_resource_st(4, 4, true, false), Code::Ok);
    ASSERT_EQ(r.initialize_polygon_resource(0, 16, PolygonCategory::Nuclei), Code::Ok);
    EXPECT_EQ(r.nuclei_polygon_buffers[0].size(), 64u);  // 4 bytes a vertex
    r.add_polygons(PolygonCategory::Nuclei, 0, {8, 100});
    const char* begin = r.nuclei_polygon_buffers[0].data();
    const char* first = reinterpret_cast<const char*>(r.nuclei_polygons[0][0].data());
    EXPECT_TRUE(first >= begin && first < begin + 64);
    EXPECT_EQ(r.nuclei_polygons[0][1].size(), 100u);  // beyond the buffer: from the heap

    // A fresh arena for a chunk empties its list first; an empty first block works too.
    ASSERT_EQ(r.initialize_polygon_resource(0, 0, PolygonCategory::Nuclei), Code::Ok);
    EXPECT_TRUE(r.nuclei_polygons[0].empty());
    r.add_polygons(PolygonCategory::Nuclei, 0, {5});
    EXPECT_EQ(r.nuclei_polygons[0][0].size(), 5u);
}

TEST(RunnerStateTest, FlagsCountersAndAliveIndexes) {
    // Two chunks with polygons only in chunk 0: the flags need one list per chunk and one flag per
    // polygon before anything is counted.
    RunnerAccess r;
    ASSERT_EQ(r.initialize_chunk_resource_mt(4, 4, 2, 1, false, false), Code::Ok);
    for (std::size_t c = 0; c < 2; ++c)
        ASSERT_EQ(r.initialize_polygon_resource(c, 8, PolygonCategory::Nuclei), Code::Ok);
    r.add_polygons(PolygonCategory::Nuclei, 0, {4, 6, 5});
    {
        LogCapture log;
        // The first mismatch is in the outer sizes, 2 chunk lists against 0 flag lists; the count
        // of valid nuclei falls to 0 rather than reading flags that are not there.
        EXPECT_FALSE(r.verify_size_of_nuclei_and_flag());
        EXPECT_EQ(r.compute_valid_nuclei_size(), 0u);
        EXPECT_TRUE(
            log.contains("error|verify_size_of_nuclei_and_flag|nuclei size 2 mismatch "
                         "with polygon flag size 0"))
            << log.text();
    }
    {
        // The outer sizes now match, but chunk 0 has 3 polygons and only 2 flags.
        r.nuclei_polygon_flags = {{kAlive, kRemoved}, {}};
        LogCapture log;
        EXPECT_FALSE(r.verify_size_of_nuclei_and_flag());
        EXPECT_TRUE(log.contains("nuclei size 3 mismatch with polygon flag size 2")) << log.text();
    }
    r.nuclei_polygon_flags = {{kAlive, kRemoved, kAlive}, {}};
    EXPECT_TRUE(r.verify_size_of_nuclei_and_flag());
    // Polygons 0 and 2 are alive, with 4 and 5 vertices: that gives 2 polygons, 9 vertices, and
    // alive indexes {0, 2} for chunk 0 and none for chunk 1.
    EXPECT_EQ(r.compute_valid_nuclei_size(), 2u);
    const PolygonsSizeInfo info = r.compute_valid_nuclei_and_vertex_size();
    EXPECT_EQ(std::make_tuple(info.polygon_size, info.vertex_size), std::make_tuple(2u, 9u));
    r.fetch_alive_polygon_indexes();
    EXPECT_EQ(r.alive_polygon_indexes, (std::vector<std::vector<std::size_t>>{{0, 2}, {}}));

    // Success needs every stored status to be Ok; the flags getter returns the status list as it
    // is.
    r.chunk_status = {Code::Ok, Code::Ok};
    EXPECT_TRUE(r.is_success());
    r.chunk_status = {Code::Ok, Code::InvalidbufferSize};
    EXPECT_FALSE(r.is_success());
    EXPECT_EQ(r.get_chunk_running_flags(), r.chunk_status);

    // A chunk the run does not have is a driver fault: reported, and the list keeps its size
    // instead of passing for a larger run.
    {
        LogCapture log;
        r.store_status(0, Code::Ok);
        r.store_status(5, Code::Ok);
        EXPECT_EQ(r.chunk_status, (std::vector<Code>{Code::Ok, Code::InvalidbufferSize}));
        EXPECT_TRUE(
            log.contains("error|store_status|the chunk 5 has no status,the run has 2 "
                         "chunks"))
            << log.text();
    }

    // initialize_state clears statuses, polygons, flags and alive indexes but keeps the arena
    // slots and buffers, so the now-empty status list reads as success again.
    r.initialize_state();
    EXPECT_TRUE(r.chunk_status.empty());
    EXPECT_TRUE(r.is_success());
    EXPECT_TRUE(r.nuclei_polygons.empty());
    EXPECT_TRUE(r.nuclei_polygon_flags.empty());
    EXPECT_TRUE(r.alive_polygon_indexes.empty());
    EXPECT_EQ(r.nuclei_resources.size(), 2u);  // kept for the next initialiser
    EXPECT_EQ(r.runtime_buffers.size(), 1u);
}

TEST(RunnerStateTest, ReleaseKeepsTileBuffersAndCanRepeat) {
    // release_resource_and_buffer frees polygons, arenas and buffers while keeping the tile image
    // buffers and the statuses; a second call on the emptied runner logs the same steps.
    RunnerAccess r;
    ASSERT_EQ(r.initialize_chunk_resource_mt(4, 4, 2, 2, true, false), Code::Ok);
    ASSERT_EQ(r.initialize_polygon_resource(1, 8, PolygonCategory::Cell), Code::Ok);
    r.add_polygons(PolygonCategory::Cell, 1, {3});
    r.chunk_status = {Code::Ok, Code::Ok};
    for (int round = 0; round < 2; ++round) {
        LogCapture log;
        r.release_resource_and_buffer();
        for (const char* line :
             {"*********Attention,the resource chain is polygon -> resource handler -> "
              "buffer*********",
              "release runtime memory of resource!", "release chunk nuclei resource!",
              "release chunk cell resource!", "release the temporary polygon resource"})
            EXPECT_TRUE(log.contains(std::string("info|release_resource_and_buffer|") + line));
        EXPECT_TRUE(r.runtime_buffers.empty());
        EXPECT_TRUE(r.cell_polygons.empty());
        EXPECT_TRUE(r.cell_resources.empty());
        EXPECT_TRUE(r.nuclei_polygon_buffers.empty());
        EXPECT_TRUE(r.temp_polygon_buffers.empty());
        EXPECT_EQ(r.tile_image_buffers.size(), 2u);
        EXPECT_EQ(r.chunk_status.size(), 2u);
    }
}

// --- result getters --------------------------------------------------------------------------

// One chunk of nuclei with 4, 6 and 5 vertices flagged {Alive, Removed, Alive}, and cells whose
// nuclei are 2, 0, 1 and 7 (no such nucleus).
RunnerAccess& getter_fixture(RunnerAccess& r) {
    EXPECT_EQ(r.initialize_chunk_resource_st(4, 4, true, false), Code::Ok);
    EXPECT_EQ(r.initialize_polygon_resource(0, 8, PolygonCategory::Nuclei), Code::Ok);
    EXPECT_EQ(r.initialize_polygon_resource(0, 8, PolygonCategory::Cell), Code::Ok);
    r.add_polygons(PolygonCategory::Nuclei, 0, {4, 6, 5});
    r.add_polygons(PolygonCategory::Cell, 0, {3, 4, 5, 6});
    // Cell k names nucleus cell_nuclei_indexes[0][k]: cells 0 and 1 point at alive nuclei 2 and 0,
    // cell 2 at removed nucleus 1, and cell 3 at a nucleus that does not exist.
    r.cell_nuclei_indexes = {{2, 0, 1, 7}};
    r.nuclei_polygon_flags = {{kAlive, kRemoved, kAlive}};
    return r;
}

std::vector<std::size_t> sizes_of(const std::vector<PolygonSegmentInfo>& segments) {
    std::vector<std::size_t> out;
    for (const auto& s : segments) out.push_back(static_cast<std::size_t>(s.vertex_count));
    return out;
}

TEST(ResultGettersTest, NucleiByFlagsCellsByTheirNuclei) {
    RunnerAccess r;
    getter_fixture(r);
    // Flagged nuclei 0 and 2 come back in order, with 4 and 5 vertices.
    const auto nuclei = r.get_nuclei_polygons_f32();
    ASSERT_EQ(nuclei.size(), 2u);
    EXPECT_EQ(nuclei[0].size(), 4u);
    EXPECT_EQ(nuclei[1].size(), 5u);
    EXPECT_EQ(nuclei[1][0].x, 3.0f);  // the third polygon
    const auto cells = r.get_cell_polygons_i32(FloatPolygonRounPolicy::RoundLower);
    ASSERT_EQ(cells.size(), 2u);  // nuclei 2 and 0 are alive, 1 is removed, 7 does not exist
    EXPECT_EQ(cells[0].size(), 3u);
    EXPECT_EQ(cells[1].size(), 4u);

    // The outputs are pre-filled with 50 vertices and 7 segments; the flatten getter replaces
    // them, giving 9 vertices and segments starting at 0 and 4.
    std::vector<FloatPoint> vertices(50, {9, 9});
    std::vector<PolygonSegmentInfo> segments(7);
    r.get_flatten_nuclei_polygons_f32(vertices, segments);
    EXPECT_EQ(vertices.size(), 9u);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(std::make_tuple(segments[1].start_index, segments[1].vertex_count),
              std::make_tuple(4, 5));
    EXPECT_EQ(vertices[4].x, 3.0f);
    std::vector<IntPoint> ints;
    // Cells flatten in their own order, 3 then 4 vertices, 7 in all, which matches the valid cell
    // counters.
    r.get_flatten_cell_polygons_i32(ints, segments, FloatPolygonRounPolicy::RoundUpper);
    EXPECT_EQ(sizes_of(segments), (std::vector<std::size_t>{3, 4}));
    EXPECT_EQ(ints.size(), 7u);
    EXPECT_EQ(r.compute_valid_cell_size(), 2u);
    EXPECT_EQ(r.compute_valid_cell_and_vertex_size().vertex_size, 7u);
}

TEST(ResultGettersTest, RoundingPolicies) {
    RunnerAccess r;
    ASSERT_EQ(r.initialize_chunk_resource_st(4, 4, false, false), Code::Ok);
    ASSERT_EQ(r.initialize_polygon_resource(0, 2, PolygonCategory::Nuclei), Code::Ok);
    auto& polygon = r.nuclei_polygons[0].emplace_back(r.nuclei_resources[0].get());
    polygon.push_back({2.5f, 7.2f});
    polygon.push_back({2.49f, 0.5f});
    r.nuclei_polygon_flags = {{kAlive}};
    // For (2.5, 7.2) and (2.49, 0.5): upper is the ceiling, lower is the floor, and nearest rounds
    // halves away from zero, so 2.5 gives 3 and 0.5 gives 1.
    const std::vector<std::tuple<FloatPolygonRounPolicy, int, int, int, int>> cases = {
        {FloatPolygonRounPolicy::RoundUpper, 3, 8, 3, 1},
        {FloatPolygonRounPolicy::RoundLower, 2, 7, 2, 0},
        {FloatPolygonRounPolicy::RoundNearest, 3, 7, 2, 1},
        {FloatPolygonRounPolicy::Unknown, 3, 7, 2, 1},  // per-polygon form only: as nearest
    };
    for (const auto& [policy, x0, y0, x1, y1] : cases) {
        const auto out = r.get_nuclei_polygons_i32(policy);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(std::make_tuple(out[0][0].x, out[0][0].y, out[0][1].x, out[0][1].y),
                  std::make_tuple(x0, y0, x1, y1));
    }
    // The flatten forms accept only the three named policies: Unknown and the out-of-range value 9
    // are logged, and both outputs are left as passed in.
    for (const auto policy :
         {FloatPolygonRounPolicy::Unknown, static_cast<FloatPolygonRounPolicy>(9)}) {
        LogCapture log;
        std::vector<IntPoint> vertices(3, {1, 1});
        std::vector<PolygonSegmentInfo> segments(1);
        r.get_flatten_nuclei_polygons_i32(vertices, segments, policy);
        r.get_flatten_cell_polygons_i32(vertices, segments, policy);
        EXPECT_EQ(vertices.size(), 3u);
        EXPECT_EQ(segments.size(), 1u);
        EXPECT_TRUE(
            log.contains("error|get_flatten_nuclei_polygons_i32|we only support round "
                         "lower/upper/nearest....."));
        EXPECT_TRUE(log.contains("error|get_flatten_cell_polygons_i32|we only support"));
    }
}

TEST(ResultGettersTest, IntFormsSaturateAndRefuseNaN) {
    // Coordinates past the int32 range clamp to its ends under every policy, while 2147483520,
    // which is exactly representable, passes through unchanged.
    constexpr int kMax = std::numeric_limits<std::int32_t>::max();
    constexpr int kMin = std::numeric_limits<std::int32_t>::min();
    RunnerAccess r;
    ASSERT_EQ(r.initialize_chunk_resource_st(4, 4, false, false), Code::Ok);
    ASSERT_EQ(r.initialize_polygon_resource(0, 2, PolygonCategory::Nuclei), Code::Ok);
    auto& polygon = r.nuclei_polygons[0].emplace_back(r.nuclei_resources[0].get());
    // 2147483520 is the largest float below 2^31, which is itself one past the int32 range.
    polygon.push_back({3e9f, 2147483648.0f});
    polygon.push_back({-3e9f, 2147483520.0f});
    r.nuclei_polygon_flags = {{kAlive}};
    for (const auto policy :
         {FloatPolygonRounPolicy::RoundUpper, FloatPolygonRounPolicy::RoundLower,
          FloatPolygonRounPolicy::RoundNearest}) {
        const auto out = r.get_nuclei_polygons_i32(policy);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(std::make_tuple(out[0][0].x, out[0][0].y, out[0][1].x, out[0][1].y),
                  std::make_tuple(kMax, kMax, kMin, 2147483520));
    }
    // One NaN coordinate cannot be clamped, so the per-polygon int getter returns nothing and the
    // flatten int getter leaves its outputs alone; the float getter still returns the polygon.
    polygon[1].y = std::numeric_limits<float>::quiet_NaN();
    LogCapture log;
    EXPECT_TRUE(r.get_nuclei_polygons_i32(FloatPolygonRounPolicy::RoundNearest).empty());
    std::vector<IntPoint> vertices(3, {1, 1});
    std::vector<PolygonSegmentInfo> segments(1);
    r.get_flatten_nuclei_polygons_i32(vertices, segments, FloatPolygonRounPolicy::RoundLower);
    EXPECT_EQ(vertices.size(), 3u);
    EXPECT_EQ(segments.size(), 1u);
    EXPECT_EQ(r.get_nuclei_polygons_f32().size(), 1u);  // the float forms have no int to find
    EXPECT_TRUE(
        log.contains("error|selected_have_int_vertices|a polygon vertex is not a "
                     "number,so it can not be rounded to int32!"))
        << log.text();
}

TEST(ResultGettersTest, FlagsOutOfStepAndEmptyNuclei) {
    RunnerAccess r;
    getter_fixture(r);
    // Without flags the nuclei getters return nothing and leave the flatten outputs untouched;
    // cells vanish too, because their alive check goes through the nucleus flags.
    r.nuclei_polygon_flags.clear();
    {
        LogCapture log;
        EXPECT_TRUE(r.get_nuclei_polygons_f32().empty());
        std::vector<FloatPoint> vertices(2);
        std::vector<PolygonSegmentInfo> segments(2);
        r.get_flatten_nuclei_polygons_f32(vertices, segments);
        EXPECT_EQ(vertices.size(), 2u);
        EXPECT_TRUE(log.contains("nuclei size 1 mismatch with polygon flag size 0"));
        EXPECT_TRUE(r.get_cell_polygons_f32().empty());  // no nucleus is known alive
    }
    RunnerAccess e;
    ASSERT_EQ(e.initialize_chunk_resource_st(4, 4, false, false), Code::Ok);
    ASSERT_EQ(e.initialize_polygon_resource(0, 8, PolygonCategory::Nuclei), Code::Ok);
    // A zero-vertex polygon between two others still gets its own segment, count 0 at start 4, and
    // the next segment also starts at 4; the getter logs an error for it but keeps it.
    e.add_polygons(PolygonCategory::Nuclei, 0, {4, 0, 5});
    e.nuclei_polygon_flags = {{kAlive, kAlive, kAlive}};
    LogCapture log;
    std::vector<FloatPoint> vertices;
    std::vector<PolygonSegmentInfo> segments;
    e.get_flatten_nuclei_polygons_f32(vertices, segments);
    EXPECT_EQ(vertices.size(), 9u);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(
        std::make_tuple(segments[1].start_index, segments[1].vertex_count, segments[2].start_index),
        std::make_tuple(4, 0, 4));
    EXPECT_TRUE(log.contains("error|get_flatten_converted_polygon_impl|some magic occured!"))
        << log.text();
    e.get_flatten_cell_polygons_f32(vertices, segments);  // no cells: both emptied
    EXPECT_TRUE(vertices.empty());
    EXPECT_TRUE(segments.empty());
}

}  // namespace
