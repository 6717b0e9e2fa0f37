// Run driver of the Python runner: one piece on the driver's thread, or tiles on a pool whose
// tasks convert their own rectangle of the 8-bit input straight into the worker's tile buffer,
// so that no whole-image float plane exists on the tiled road.

#include <exception>
#include <string>

#include <fmt/format.h>

#include "py_core.h"
#include "segmentation/watershed_cell_detection_utils.h"
#include "utils/logger.h"

namespace telv::segmentation::python {

using core::mat::ImageMat;
using watershed_cell_detection::WatershedRunningParams;

void PyParallelWatershedCellRunner::run_impl(
    bool is_brightfield, ImageColorSpaceType color_space_type, ColorImageType image_type,
    StainChoiceType stain_choice, bool exclude_DAB, int candidate_channel,
    const WatershedRunningParams& watershed_params, double downsample_factor, std::size_t overlap,
    std::size_t parallel, bool release_allocate_buffer, int numa_node) {
    // Statuses a caught exception leaves: one until the tile layout is known.
    std::size_t status_count = 1;
    try {
        // The entry reset the state, lowered the cancel flag and accepted the colour space
        // before this thread could run: a cancel requested since then belongs to this run.
        TELV_LOG_INFO("initialize the state of runner!");
        const bool need_cells = watershed_cell_detection::wants_cells(watershed_params);
        const ChunkPreprocessArgs args{exclude_DAB, is_brightfield, color_space_type,
                                       image_type,  stain_choice,   candidate_channel};
        if (runs_in_one_piece(input_image.height, input_image.width)) {
            drive_single_piece(args, watershed_params, downsample_factor, need_cells,
                               release_allocate_buffer);
        } else {
            drive_tiles(args, watershed_params, downsample_factor, overlap, parallel, need_cells,
                        release_allocate_buffer, numa_node, status_count);
        }
    } catch (const std::exception& e) {
        TELV_LOG_INFO(
            "some exception occured -> {}!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
            e.what());
        resize_chunk_status(status_count, ErrorCode::RuntimeError);
    }
}

void PyParallelWatershedCellRunner::drive_single_piece(const ChunkPreprocessArgs& args,
                                                       const WatershedRunningParams& params,
                                                       double downsample_factor, bool need_cells,
                                                       bool release_allocate_buffer) {
    const int height = input_image.height;
    const int width = input_image.width;
    if (initialize_chunk_resource_st(static_cast<std::size_t>(height),
                                     static_cast<std::size_t>(width), need_cells,
                                     release_allocate_buffer) != ErrorCode::Ok) {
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

void PyParallelWatershedCellRunner::drive_tiles(const ChunkPreprocessArgs& args,
                                                const WatershedRunningParams& params,
                                                double downsample_factor, std::size_t overlap,
                                                std::size_t parallel, bool need_cells,
                                                bool release_allocate_buffer, int numa_node,
                                                std::size_t& status_count) {
    const int height = input_image.height;
    const int width = input_image.width;
    TilePlan plan;
    ErrorCode code = plan_tiles(height, width, overlap, chunk_rects, chunk_grid, plan);
    if (code != ErrorCode::Ok) {
        record_run_failure(code, need_cells);
        return;
    }
    x_chunks = plan.layout.tile_nx;
    y_chunks = plan.layout.tile_ny;
    status_count = chunk_rects.size();
    std::size_t threads = 0;
    code = size_tiles(plan, chunk_rects.size(), overlap, parallel, need_cells,
                      release_allocate_buffer, threads);
    if (code != ErrorCode::Ok) {
        record_run_failure(code, need_cells);
        return;
    }
    TELV_LOG_FOR("run_impl", spdlog::level::info, "initialize the executor pool!");
    if (numa_node > 0)
        TELV_LOG_FOR("run_impl", spdlog::level::info, "all the thread bind to numa node {}",
                     numa_node);
    TELV_LOG_FOR("run_impl", spdlog::level::info, "add all the tasks to pool!");
    TELV_LOG_FOR("run_impl", spdlog::level::info, "wait for all the tasks....");
    // An exception leaves run_tile_tasks only after the pool is gone: no task touches the
    // results the handler then sizes.
    const float task_downsample = static_cast<float>(downsample_factor);
    run_tile_tasks(threads, numa_node, chunk_rects.size(),
                   [this, &params, &args, task_downsample](std::size_t worker) {
                       range_task_impl(params, args.is_brightfield, args.color_space_type,
                                       args.image_type, args.stain_choice, args.exclude_DAB,
                                       args.candidate_channel, task_downsample, worker);
                   });
    TELV_LOG_FOR("run_impl", spdlog::level::info, "all the tasks are finished!");
    shift_tiles_to_image(chunk_rects, need_cells);
    if (cancel_flag.load())
        TELV_LOG_FOR("run_impl", spdlog::level::info, "some task is cancelled....");
    TELV_LOG_FOR("run_impl", spdlog::level::info, "remove the overlap polygons...");
    resolve_tile_overlaps(chunk_rects, plan, width, height);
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
    ImageMat<float> view;
    if (const ErrorCode code = tile_view(worker_index, block_height, block_width, block, view);
        code != ErrorCode::Ok) {
        store_status(k, code);
        return;
    }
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
                  watershed_cell_detection::wants_cells(params) ? cell_polygons[k].size() : 0);
}

}  // namespace telv::segmentation::python
