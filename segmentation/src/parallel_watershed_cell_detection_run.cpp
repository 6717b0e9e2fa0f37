// The run driver both runners share, and the base runner's entries onto it: one piece on the
// calling thread, or tiles on a pool, each tile's plane coming from the run's road.

#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "parallel_watershed_cell_detection_steps_detail.h"
#include "segmentation/parallel_watershed_cell_detection.h"
#include "segmentation/watershed_cell_detection_utils.h"
#include "utils/logger.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

using core::mat::ImageMat;
using ErrorCode = core::base::Status::ErrorCode;
using tile_util::TileIndex;
using tile_util::TileRect;

// What the tasks of one tiled run share; lives on the driver's stack until every task ended.
struct ParallelWatershedCellRunnerBase::TiledRun {
    // The road supplies each tile's check and fill; rects and indexes are both indexed by the
    // chunk number k that take_next_chunk hands out.
    const RunRoad& road;
    const WatershedRunningParams& params;
    // As the road hands it to the tiles.
    double downsample_factor;
    bool need_cells;
    const std::vector<TileRect>& rects;
    const std::vector<TileIndex>& indexes;
};

namespace {

// A record of the road's `text` at `level`; none when the road has no such text.
template <typename... Args>
void say_at(spdlog::level::level_enum level, const char* function, const char* text,
            const Args&... args) {
    // fmt::runtime is needed because the text comes from the road's table at run time, not from a
    // compile-time format string.
    if (text != nullptr) TELV_LOG_FOR(function, level, fmt::runtime(text), args...);
}

template <typename... Args>
void say(const char* function, const char* text, const Args&... args) {
    say_at(spdlog::level::info, function, text, args...);
}

}  // namespace

std::atomic<PipelineStepClock*>& pipeline_step_clock() noexcept {
    // This is a function-local static: one process-wide pointer, initialized once even if the
    // first calls are concurrent, and null until a clock is stored in it.
    static std::atomic<PipelineStepClock*> clock{nullptr};
    return clock;
}

void ParallelWatershedCellRunnerBase::mark_all_nuclei_alive() {
    // Gives every chunk one flag per nucleus polygon, all set to Alive, sized from nuclei_polygons
    // so the two containers match chunk for chunk.
    nuclei_polygon_flags.resize(nuclei_polygons.size());
    for (std::size_t c = 0; c < nuclei_polygons.size(); ++c)
        nuclei_polygon_flags[c].assign(nuclei_polygons[c].size(), PolygonAliveStatus::Alive);
}

ErrorCode ParallelWatershedCellRunnerBase::run_chunk(const ImageMat<float>& chunk,
                                                     const WatershedRunningParams& p,
                                                     double downsample_factor, std::size_t worker,
                                                     std::size_t chunk_index) {
    // The worker index picks the runtime and temporary polygon buffers, while chunk_index picks
    // where the results go.
    return watershed_cell_detection_impl(chunk, p, downsample_factor, runtime_buffers[worker],
                                         temp_polygon_buffers[worker], chunk_index);
}

ErrorCode ParallelWatershedCellRunnerBase::check_downsample_factor(double downsample_factor,
                                                                   utils::log::LogSite site) {
    // The float test for both roads: a factor the one-piece road takes as a finite double may
    // still reach the tiles of the Python road as infinity.
    if (std::isfinite(static_cast<float>(downsample_factor))) return ErrorCode::Ok;
    // Reached for NaN, or for values beyond float range: 1e39 is finite as a double but becomes
    // infinity as a float.
    TELV_LOG_AT_SITE(site, spdlog::level::err,
                     "the downsample factor {} is not finite in single precision,the run is "
                     "refused",
                     downsample_factor);
    return ErrorCode::ExceedMaxSupportedSize;
}

bool ParallelWatershedCellRunnerBase::run(
    const ImageMat<std::uint8_t>& image, bool is_brightfield, ColorImageType image_type,
    ImageColorSpaceType color_space_type, StainChoiceType stain_choice, bool exclude_DAB,
    int candidate_channel, const WatershedRunningParams& watershed_params, double downsample_factor,
    std::size_t overlap, std::size_t parallel, int numa_node) {
    // A refused run leaves its one status: the last run's results must not pass for this one's.
    const auto refuse = [this](ErrorCode code) {
        // Clearing comes first, so the previous run's polygons are dropped; then the single
        // failure code is recorded and the run reports false.
        initialize_state();
        record_setup_failure(code);
        return false;
    };
    // Refused before the whole image is converted for a run that cannot take place.
    if (const ErrorCode refused = check_downsample_factor(downsample_factor);
        refused != ErrorCode::Ok)
        return refuse(refused);
    TELV_LOG_INFO("preprocess image....");
    // The whole image is converted into one float plane before run_impl, and drive_run checks the
    // factor a second time there.
    ImageMat<float> plane;
    const ErrorCode code = watershed_cell_detection::image_preprocess(
        image, plane, is_brightfield, color_space_type, image_type, stain_choice, exclude_DAB,
        candidate_channel);
    if (code != ErrorCode::Ok) {
        TELV_LOG_ERROR("fail to preprocess image,maybe for H&E image............");
        return refuse(code);
    }
    return run_impl(plane, watershed_params, downsample_factor, overlap, parallel, numa_node);
}

bool ParallelWatershedCellRunnerBase::run(const std::string&, bool, ColorImageType,
                                          ImageColorSpaceType, StainChoiceType, bool, int,
                                          const WatershedRunningParams&, std::size_t, int) {
    TELV_LOG_ERROR("not impl run with image file now....");
    return false;
}

bool ParallelWatershedCellRunnerBase::run_impl(const ImageMat<float>& image,
                                               const WatershedRunningParams& watershed_params,
                                               double downsample_factor, std::size_t overlap,
                                               std::size_t parallel, int numa_node) {
    // Every run starts from an empty state, so running twice never mixes results.
    initialize_state();
    if (image.width < 1 || image.height < 1 || image.channels != 1 || image.empty()) {
        TELV_LOG_ERROR("invalid image!");
        // The channel code is chosen only when the shape itself is valid. For example, 0 x 10 with
        // 3 channels reports InvalidMatShape, while 10 x 10 with 3 channels reports
        // InvalidMatChannel.
        record_setup_failure(image.channels != 1 && image.width > 0 && image.height > 0
                                 ? ErrorCode::InvalidMatChannel
                                 : ErrorCode::InvalidMatShape);
        return false;
    }
    // This runner keeps no tile layout: it lives for the run.
    std::vector<TileRect> rects;
    // These receive the layout the driver builds and are discarded when run_impl returns.
    std::vector<TileIndex> indexes;
    std::int32_t tiles_x = 0;
    std::int32_t tiles_y = 0;
    // Only a refusal from the driver is recorded as a setup failure. Per-tile errors are stored by
    // the driver as statuses, and the run still returns true.
    const ErrorCode refused =
        drive_run(PlaneRoad(image),
                  {watershed_params, downsample_factor, overlap, parallel, false, numa_node},
                  {rects, indexes, tiles_x, tiles_y});
    if (refused == ErrorCode::Ok) return true;
    record_setup_failure(refused);
    return false;
}

ErrorCode ParallelWatershedCellRunnerBase::drive_run(const RunRoad& road, const RunRequest& request,
                                                     TileLayoutSink layout) {
    // The record names run_impl, as the driver's others do.
    TELV_RETURN_IF_ERROR(
        check_downsample_factor(request.downsample_factor, {__FILE__, __LINE__, "run_impl"}));
    // Decided once per run and passed down, so buffer setup and the per-tile logs agree on whether
    // cells are needed.
    const bool need_cells = watershed_cell_detection::wants_cells(request.params);
    // The choice between one piece and tiles depends only on the road's height and width.
    if (runs_in_one_piece(road.height(), road.width()))
        return drive_single_piece(road, request, layout, need_cells);
    return drive_tiles(road, request, layout, need_cells);
}

ErrorCode ParallelWatershedCellRunnerBase::drive_single_piece(const RunRoad& road,
                                                              const RunRequest& request,
                                                              TileLayoutSink layout,
                                                              bool need_cells) {
    const int height = road.height();
    const int width = road.width();
    say("run_impl", road.texts.one_piece, height, width, kSinglePieceSide);
    // Buffers are set up for a single thread at the whole image's size. A failure is logged only
    // when the road has a buffer-failure text.
    if (initialize_chunk_resource_st(static_cast<std::size_t>(height),
                                     static_cast<std::size_t>(width), need_cells,
                                     request.release_allocate_buffer) != ErrorCode::Ok) {
        say_at(spdlog::level::err, "run_impl", road.texts.buffer_failed);
        return ErrorCode::InitializeChunkResourceError;
    }
    // The layout still gets one tile covering the whole image at index (0, 0), so it has the same
    // form as a tiled layout.
    layout.rects.assign(1, TileRect{0, 0, width, height});
    layout.indexes.assign(1, TileIndex{0, 0});
    layout.tiles_x = 1;
    layout.tiles_y = 1;
    // Holds the plane when the road has to make one; freed when this road returns.
    ImageMat<float> storage;
    const ImageMat<float>* plane = nullptr;
    // storage must outlive run_chunk because plane may point into it; a road that already holds a
    // plane leaves storage empty.
    TELV_RETURN_IF_ERROR(road.whole_plane(storage, plane));
    // The chunk's own error goes to status slot 0, and the driver still returns Ok.
    store_status(0, run_chunk(*plane, request.params, request.downsample_factor, 0, 0));
    // The one piece overlaps nothing: every nucleus is alive.
    mark_all_nuclei_alive();
    if (road.collect_alive_indexes) fetch_alive_polygon_indexes();
    return ErrorCode::Ok;
}

ErrorCode ParallelWatershedCellRunnerBase::drive_tiles(const RunRoad& road,
                                                       const RunRequest& request,
                                                       TileLayoutSink layout, bool need_cells) {
    const int height = road.height();
    const int width = road.width();
    const RunTexts& texts = road.texts;
    TilePlan plan;
    // plan_tiles fills the layout's rects and indexes. size_tiles is then given the tile count,
    // overlap, parallel request and cell need, and sets threads.
    TELV_RETURN_IF_ERROR(
        plan_tiles(height, width, request.overlap, layout.rects, layout.indexes, plan));
    layout.tiles_x = plan.layout.tile_nx;
    layout.tiles_y = plan.layout.tile_ny;
    std::size_t threads = 0;
    TELV_RETURN_IF_ERROR(size_tiles(plan, layout.rects.size(), request.overlap, request.parallel,
                                    need_cells, request.release_allocate_buffer, threads));
    say("run_impl", texts.pool_starting);
    // The NUMA record is written only for node numbers above 0.
    if (request.numa_node > 0) say("run_impl", texts.numa_binding, request.numa_node);
    say("run_impl", texts.tasks_adding);
    say("run_impl", texts.tasks_waiting);
    // For a narrowing road the factor goes through float and back, so tiles see 0.1 as
    // 0.100000001490116; otherwise they get the double unchanged.
    const double tile_downsample =
        road.narrow_tile_downsample
            ? static_cast<double>(static_cast<float>(request.downsample_factor))
            : request.downsample_factor;
    const TiledRun run{road,       request.params, tile_downsample,
                       need_cells, layout.rects,   layout.indexes};
    // An exception leaves run_tile_tasks only after the pool is gone: no task touches the
    // results a caller's handler then sizes.
    run_tile_tasks(threads, request.numa_node, layout.rects.size(),
                   [this, &run](std::size_t worker) { process_chunk_task(run, worker); });
    say("run_impl", texts.tasks_finished);
    // These steps run after run_tile_tasks has returned, so they read every tile's results. A
    // cancelled run still reaches them, with only a log record noting the cancellation.
    shift_tiles_to_image(layout.rects, need_cells);
    if (road.cancel != nullptr && road.cancel->load())
        TELV_LOG_FOR("run_impl", spdlog::level::info, "some task is cancelled....");
    say("run_impl", texts.resolving);
    resolve_tile_overlaps(layout.rects, plan, width, height);
    if (road.collect_alive_indexes) {
        TELV_LOG_FOR("run_impl", spdlog::level::info, "collect the alive polygon indexes...");
        fetch_alive_polygon_indexes();
    }
    return ErrorCode::Ok;
}

void ParallelWatershedCellRunnerBase::process_chunk_task(const TiledRun& run, std::size_t worker) {
    std::size_t k = 0;
    // Each task claims one chunk index k. Once every chunk has been taken, a task returns at once
    // and does nothing.
    if (!take_next_chunk(run.rects.size(), k)) return;
    const RunRoad& road = run.road;
    const char* task = road.texts.task_function;
    const TileRect& r = run.rects[k];
    const TileIndex& index = run.indexes[k];
    const int width = r.x2 - r.x1;
    const int height = r.y2 - r.y1;
    // The block label is built once and reused by the check, the fill and every log record for
    // this chunk.
    const std::string block = fmt::format(fmt::runtime(road.texts.block), index.xi, index.yi, r.x1,
                                          r.y1, r.x2, r.y2, width, height);
    if (const ErrorCode refused = road.check_tile(r, block); refused != ErrorCode::Ok) {
        store_status(k, refused);
        return;
    }
    // Cancellation is checked only here, before the tile is filled; a chunk already past this
    // point runs to its end.
    if (road.cancel != nullptr && road.cancel->load()) {
        store_status(k, ErrorCode::TaskIsCancelled);
        TELV_LOG_FOR(task, spdlog::level::info, "block -> {} is cancelled,emo...", block);
        return;
    }
    TELV_LOG_FOR(task, spdlog::level::info, "start process block -> {}", block);
    ImageMat<float> tile;
    // The tile is a height x width view obtained for this worker, and fill_tile writes the tile's
    // pixels into it.
    ErrorCode code = tile_view(worker, height, width, block, tile);
    if (code == ErrorCode::Ok) code = road.fill_tile(r, tile, block);
    if (code != ErrorCode::Ok) {
        store_status(k, code);
        return;
    }
    // Every path after the claim stores exactly one status for k, whether it is a refusal, a
    // cancellation, a fill error or the chunk's result.
    store_status(k, run_chunk(tile, run.params, run.downsample_factor, worker, k));
    // When cells are not needed, the logged cell count is 0 and cell_polygons is not read.
    say(task, road.texts.block_finished, block, nuclei_polygons[k].size(),
        run.need_cells ? cell_polygons[k].size() : 0);
}

}  // namespace telv::segmentation::parallel_watershed_cell_detection
