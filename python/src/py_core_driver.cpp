// Run driver of the Python runner: one piece on the driver's thread, or tiles on a pool whose
// tasks convert their own rectangle of the 8-bit input straight into the worker's tile buffer,
// so that no whole-image float plane exists on the tiled road.

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "module_constants.h"
#include "py_core.h"
#include "segmentation/tile_util.h"
#include "segmentation/watershed_cell_detection_utils.h"
#include "utils/logger.h"
#include "utils/thread_pool.h"
#include "utils/thread_utils.h"

namespace telv::segmentation::python {

using core::mat::ImageMat;
using watershed_cell_detection::WatershedRunningParams;

namespace {

// Images up to 4096 x 4096 pixels run in one piece; larger ones in tiles of 2048.
constexpr std::int64_t kSinglePieceSide =
    static_cast<std::int64_t>(constants::ENABLE_PARALEL_MINIMUM_IMAGE_SIZE);
constexpr std::int64_t kMaxSinglePiecePixels = kSinglePieceSide * kSinglePieceSide;
constexpr int kTileSide = static_cast<int>(constants::SAMLL_TILE_SIZE);

}  // namespace

void PyParallelWatershedCellRunner::store_status(std::size_t chunk, ErrorCode code) {
    const std::lock_guard<std::mutex> lock(chunk_mutex);
    if (chunk >= chunk_status.size()) chunk_status.resize(chunk + 1, ErrorCode::Unknown);
    chunk_status[chunk] = code;
}

void PyParallelWatershedCellRunner::reset_state() {
    const std::lock_guard<std::mutex> lock(chunk_mutex);
    initialize_state();
}

void PyParallelWatershedCellRunner::run_impl(
    bool is_brightfield, ImageColorSpaceType color_space_type, ColorImageType image_type,
    StainChoiceType stain_choice, bool exclude_DAB, int candidate_channel,
    const WatershedRunningParams& watershed_params, double downsample_factor, std::size_t overlap,
    std::size_t parallel, bool release_allocate_buffer, int numa_node) {
    // Statuses a caught exception leaves: one until the tile layout is known.
    std::size_t status_count = 1;
    try {
        TELV_LOG_INFO("initialize the state of runner!");
        // The cancel flag was lowered by the entry, before this thread could run: a cancel
        // requested since then belongs to this run.
        reset_state();
        chunk_rects.clear();
        chunk_grid.clear();
        finished.store(false);
        const bool need_cells = watershed_params.cell_expansion_radius > 0;
        if (color_space_type != ImageColorSpaceType::RGB &&
            color_space_type != ImageColorSpaceType::BGR &&
            color_space_type != ImageColorSpaceType::GrayScale) {
            TELV_LOG_INFO("given color space type is not supported!");
            record_run_failure(ErrorCode::NotSupportedColorSpace, need_cells);
            return;
        }
        const ChunkPreprocessArgs args{exclude_DAB, is_brightfield, color_space_type,
                                       image_type,  stain_choice,   candidate_channel};
        const std::int64_t pixels = static_cast<std::int64_t>(input_image.height) *
                                    static_cast<std::int64_t>(input_image.width);
        if (pixels <= kMaxSinglePiecePixels) {
            run_single_piece(args, watershed_params, downsample_factor, need_cells,
                             release_allocate_buffer);
        } else {
            run_tiles(args, watershed_params, downsample_factor, overlap, parallel, need_cells,
                      release_allocate_buffer, numa_node, status_count);
        }
    } catch (const std::exception& e) {
        TELV_LOG_INFO(
            "some exception occured -> {}!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
            e.what());
        const std::lock_guard<std::mutex> lock(chunk_mutex);
        chunk_status.resize(status_count, ErrorCode::RuntimeError);
    }
}

void PyParallelWatershedCellRunner::run_single_piece(const ChunkPreprocessArgs& args,
                                                     const WatershedRunningParams& params,
                                                     double downsample_factor, bool need_cells,
                                                     bool release_allocate_buffer) {
    const int height = input_image.height;
    const int width = input_image.width;
    ErrorCode sized;
    {
        const std::lock_guard<std::mutex> lock(chunk_mutex);
        sized = initialize_chunk_resource_st(static_cast<std::size_t>(height),
                                             static_cast<std::size_t>(width), need_cells,
                                             release_allocate_buffer);
    }
    if (sized != ErrorCode::Ok) {
        // The initialiser has logged why.
        record_run_failure(ErrorCode::InitializeChunkResourceError, need_cells);
        return;
    }
    chunk_rects.assign(1, TileRect{0, 0, width, height});
    chunk_grid.assign(1, TileIndex{0, 0});
    x_chunks = 1;
    y_chunks = 1;
    TELV_LOG_FOR("run_impl", spdlog::level::info,
                 "the image shape:({} x {}) is less than ({} x {}),so we will run it with single "
                 "thread...",
                 height, width, kSinglePieceSide, kSinglePieceSide);
    // Freed when this road returns, whatever it returns with.
    ImageMat<float> plane(height, width, 1, core::mat::LayoutRight);
    const ErrorCode converted = watershed_cell_detection::image_preprocess(
        input_image, 0, 0, plane, 0, 0, width, height, args.is_brightfield, args.color_space_type,
        args.image_type, args.stain_choice, args.exclude_DAB, args.candidate_channel);
    if (converted != ErrorCode::Ok) {
        TELV_LOG_FOR("run_impl", spdlog::level::info, "fail to do preprocess...");
        record_run_failure(converted, need_cells);
        return;
    }
    store_status(0, run_chunk(plane, params, downsample_factor, 0, 0));
    // The one piece overlaps nothing: every nucleus is alive, and the alive indexes say so.
    mark_all_nuclei_alive();
    fetch_alive_polygon_indexes();
}

void PyParallelWatershedCellRunner::run_tiles(const ChunkPreprocessArgs& args,
                                              const WatershedRunningParams& params,
                                              double downsample_factor, std::size_t overlap,
                                              std::size_t parallel, bool need_cells,
                                              bool release_allocate_buffer, int numa_node,
                                              std::size_t& status_count) {
    const int height = input_image.height;
    const int width = input_image.width;
    std::vector<TileRect> region_rects;
    std::vector<std::vector<tile_util::RelatedTile>> region_members;
    tile_util::TileLayout layout;
    // An overlap beyond int range would wrap; the layout refuses anything above a tile side.
    if (overlap > static_cast<std::size_t>(INT_MAX) ||
        !tile_util::compute_tile_infos(height, width, kTileSide, static_cast<int>(overlap), false,
                                       chunk_rects, region_rects, region_members, chunk_grid,
                                       layout) ||
        chunk_rects.empty()) {
        TELV_LOG_FOR("run_impl", spdlog::level::err,
                     "unable to compute the tile ranges info,just return...");
        record_run_failure(ErrorCode::InvalidTileError, need_cells);
        return;
    }
    status_count = static_cast<std::size_t>(layout.tile_nx) * layout.tile_ny;
    x_chunks = layout.tile_nx;
    y_chunks = layout.tile_ny;
    if (chunk_rects.size() != status_count) {
        TELV_LOG_FOR("run_impl", spdlog::level::err, "tile info is incorrect!");
        record_run_failure(ErrorCode::InvalidTileError, need_cells);
        return;
    }
    const std::size_t count = chunk_rects.size();
    const std::size_t threads =
        std::min({count, parallel, utils::parallel::default_thread_count()});
    TELV_LOG_FOR("run_impl", spdlog::level::info, "run tasks with {} threads", threads);
    ErrorCode sized;
    {
        const std::lock_guard<std::mutex> lock(chunk_mutex);
        sized = initialize_chunk_resource_mt(static_cast<std::size_t>(layout.tile_h) + 2 * overlap,
                                             static_cast<std::size_t>(layout.tile_w) + 2 * overlap,
                                             count, threads, need_cells, release_allocate_buffer);
    }
    if (sized != ErrorCode::Ok) {
        record_run_failure(ErrorCode::InitializeChunkResourceError, need_cells);
        return;
    }
    {
        TELV_LOG_FOR("run_impl", spdlog::level::info, "initialize the executor pool!");
        if (numa_node > 0)
            TELV_LOG_FOR("run_impl", spdlog::level::info, "all the thread bind to numa node {}",
                         numa_node);
        // Destroyed at the end of this block, also when an exception leaves it: running tasks
        // finish, queued ones are dropped, and only then may the handler touch the results.
        utils::parallel::TaskThreadPool pool(static_cast<int>(threads), numa_node);
        TELV_LOG_FOR("run_impl", spdlog::level::info, "add all the tasks to pool!");
        const float task_downsample = static_cast<float>(downsample_factor);
        for (std::size_t t = 0; t < count; ++t) {
            pool.add_indexed_task([this, &params, &args, task_downsample](std::size_t worker) {
                range_task_impl(params, args.is_brightfield, args.color_space_type, args.image_type,
                                args.stain_choice, args.exclude_DAB, args.candidate_channel,
                                task_downsample, worker);
            });
        }
        TELV_LOG_FOR("run_impl", spdlog::level::info, "wait for all the tasks....");
        pool.wait_all_tasks();
        TELV_LOG_FOR("run_impl", spdlog::level::info, "all the tasks are finished!");
    }
    TELV_LOG_FOR("run_impl", spdlog::level::info, "transform chunk nuclei polygons to global...");
    for (std::size_t k = 0; k < count; ++k)
        tile_util::transform_polygon_to_original(nuclei_polygons[k], chunk_rects[k].x1,
                                                 chunk_rects[k].y1);
    if (need_cells) {
        TELV_LOG_FOR("run_impl", spdlog::level::info, "transform chunk cell polygons to global...");
        for (std::size_t k = 0; k < count; ++k)
            tile_util::transform_polygon_to_original(cell_polygons[k], chunk_rects[k].x1,
                                                     chunk_rects[k].y1);
    }
    if (cancel_flag.load())
        TELV_LOG_FOR("run_impl", spdlog::level::info, "some task is cancelled....");
    TELV_LOG_FOR("run_impl", spdlog::level::info, "remove the overlap polygons...");
    if (!tile_util::solve_overlap_polygons(nuclei_polygons, chunk_rects, region_members,
                                           layout.tile_nx, layout.tile_ny, width, height,
                                           nuclei_polygon_flags)) {
        // Without flags every export would be refused; a duplicate is the lesser harm.
        TELV_LOG_FOR("run_impl", spdlog::level::err,
                     "fail to resolve the overlapping nuclei,every nucleus is kept alive!");
        mark_all_nuclei_alive();
    }
    TELV_LOG_FOR("run_impl", spdlog::level::info, "collect the alive polygon indexes...");
    fetch_alive_polygon_indexes();
}

void PyParallelWatershedCellRunner::range_task_impl(
    const WatershedRunningParams& params, bool is_brightfield, ImageColorSpaceType color_space_type,
    ColorImageType image_type, StainChoiceType stain_choice, bool exclude_DAB,
    int candidate_channel, float downsample_factor, std::size_t worker_index) {
    const std::size_t n = static_cast<std::size_t>(x_chunks) * static_cast<std::size_t>(y_chunks);
    std::size_t k = 0;
    if (!take_next_chunk(n, k)) return;
    if (candidate_channel < 0 || candidate_channel >= input_image.channels) {
        store_status(k, ErrorCode::InvalidMatChannel);
        return;
    }
    const TileRect& rect = chunk_rects[k];
    const TileIndex& index = chunk_grid[k];
    const int block_width = rect.x2 - rect.x1;
    const int block_height = rect.y2 - rect.y1;
    const std::string block = fmt::format(
        "******[IMAGE BLOCK,block_id->xi={} yi={} rect->x1={} y1={} x2={} y2={} block_width={} "
        "block_height={}]******",
        index.xi, index.yi, rect.x1, rect.y1, rect.x2, rect.y2, block_width, block_height);
    if (rect.x1 < 0 || rect.y1 < 0 || rect.x2 > input_image.width || rect.y2 > input_image.height) {
        TELV_LOG_INFO("chunk -> {} has invalid range...", block);
        store_status(k, ErrorCode::IndxOutofRange);
        return;
    }
    if (cancel_flag.load()) {
        store_status(k, ErrorCode::TaskIsCancelled);
        TELV_LOG_INFO("block -> {} is cancelled,emo...", block);
        return;
    }
    TELV_LOG_INFO("start process block -> {}", block);
    auto& buffer = tile_image_buffers[worker_index];
    // A view only over a buffer that holds the whole tile.
    if (static_cast<std::size_t>(block_width) * static_cast<std::size_t>(block_height) *
            sizeof(float) >
        buffer.size()) {
        TELV_LOG_ERROR("the tile buffer of {} bytes can not hold the block -> {}", buffer.size(),
                       block);
        store_status(k, ErrorCode::InvalidbufferSize);
        return;
    }
    ImageMat<float> view(block_height, block_width, 1, reinterpret_cast<float*>(buffer.data()),
                         core::mat::LayoutRight, false);
    const ErrorCode converted = watershed_cell_detection::image_preprocess(
        input_image, rect.x1, rect.y1, view, 0, 0, block_width, block_height, is_brightfield,
        color_space_type, image_type, stain_choice, exclude_DAB, candidate_channel);
    if (converted != ErrorCode::Ok) {
        TELV_LOG_INFO("fail to preprocess block -> {}", block);
        store_status(k, converted);
        return;
    }
    store_status(k,
                 run_chunk(view, params, static_cast<double>(downsample_factor), worker_index, k));
    TELV_LOG_INFO("*******block -> {} is finished,find {} nuclei and {} cells******", block,
                  nuclei_polygons[k].size(),
                  params.cell_expansion_radius > 0 ? cell_polygons[k].size() : 0);
}

}  // namespace telv::segmentation::python
