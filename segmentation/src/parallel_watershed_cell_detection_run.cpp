#include <cstring>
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
    const ImageMat<float>& image;
    const WatershedRunningParams& params;
    double downsample_factor;
    bool need_cells;
    const std::vector<TileRect>& rects;
    const std::vector<TileIndex>& indexes;
};

namespace {

// Copies rows [y1, y2) and columns [x1, x2) of `image` into `tile`, row by row.
void copy_tile(const ImageMat<float>& image, const TileRect& r, ImageMat<float>& tile) {
    const std::size_t width = static_cast<std::size_t>(r.x2 - r.x1);
    for (int y = r.y1; y < r.y2; ++y) {
        const float* src = image.data + image.offset(y, r.x1);
        float* dst = tile.data + tile.offset(y - r.y1, 0);
        if (image.col_step == 1) {
            std::memcpy(dst, src, width * sizeof(float));
        } else {
            for (std::size_t x = 0; x < width; ++x) dst[x] = src[x * image.col_step];
        }
    }
}

}  // namespace

std::atomic<PipelineStepClock*>& pipeline_step_clock() noexcept {
    static std::atomic<PipelineStepClock*> clock{nullptr};
    return clock;
}

void ParallelWatershedCellRunnerBase::mark_all_nuclei_alive() {
    nuclei_polygon_flags.resize(nuclei_polygons.size());
    for (std::size_t c = 0; c < nuclei_polygons.size(); ++c)
        nuclei_polygon_flags[c].assign(nuclei_polygons[c].size(), PolygonAliveStatus::Alive);
}

ErrorCode ParallelWatershedCellRunnerBase::run_chunk(const ImageMat<float>& chunk,
                                                     const WatershedRunningParams& p,
                                                     double downsample_factor, std::size_t worker,
                                                     std::size_t chunk_index) {
    return watershed_cell_detection_impl(chunk, p, downsample_factor, runtime_buffers[worker],
                                         temp_polygon_buffers[worker], chunk_index);
}

bool ParallelWatershedCellRunnerBase::run(
    const ImageMat<std::uint8_t>& image, bool is_brightfield, ColorImageType image_type,
    ImageColorSpaceType color_space_type, StainChoiceType stain_choice, bool exclude_DAB,
    int candidate_channel, const WatershedRunningParams& watershed_params, double downsample_factor,
    std::size_t overlap, std::size_t parallel, int numa_node) {
    TELV_LOG_INFO("preprocess image....");
    ImageMat<float> plane;
    const ErrorCode code = watershed_cell_detection::image_preprocess(
        image, plane, is_brightfield, color_space_type, image_type, stain_choice, exclude_DAB,
        candidate_channel);
    if (code != ErrorCode::Ok) {
        TELV_LOG_ERROR("fail to preprocess image,maybe for H&E image............");
        // The last run's results must not pass for this one's.
        initialize_state();
        record_setup_failure(code);
        return false;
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
        record_setup_failure(image.channels != 1 && image.width > 0 && image.height > 0
                                 ? ErrorCode::InvalidMatChannel
                                 : ErrorCode::InvalidMatShape);
        return false;
    }
    const bool need_cells = watershed_cell_detection::wants_cells(watershed_params);
    if (runs_in_one_piece(image.height, image.width))
        return run_single_piece(image, watershed_params, downsample_factor, need_cells);
    return run_tiles(image, watershed_params, downsample_factor, overlap, parallel, numa_node,
                     need_cells);
}

bool ParallelWatershedCellRunnerBase::run_single_piece(const ImageMat<float>& image,
                                                       const WatershedRunningParams& params,
                                                       double downsample_factor, bool need_cells) {
    TELV_LOG_FOR("run_impl", spdlog::level::info,
                 "the image shape:({},{}) is less than {},so we will run it with single thread...",
                 image.height, image.width, kSinglePieceSide);
    if (initialize_chunk_resource_st(static_cast<std::size_t>(image.height),
                                     static_cast<std::size_t>(image.width), need_cells,
                                     false) != ErrorCode::Ok) {
        TELV_LOG_FOR("run_impl", spdlog::level::err, "fail to initialize buffer!");
        record_setup_failure(ErrorCode::InitializeChunkResourceError);
        return false;
    }
    store_status(0, run_chunk(image, params, downsample_factor, 0, 0));
    // The one chunk overlaps nothing: all its nuclei are alive.
    mark_all_nuclei_alive();
    return true;
}

bool ParallelWatershedCellRunnerBase::run_tiles(const ImageMat<float>& image,
                                                const WatershedRunningParams& params,
                                                double downsample_factor, std::size_t overlap,
                                                std::size_t parallel, int numa_node,
                                                bool need_cells) {
    std::vector<TileRect> rects;
    std::vector<TileIndex> indexes;
    TilePlan plan;
    ErrorCode code = plan_tiles(image.height, image.width, overlap, rects, indexes, plan);
    std::size_t threads = 0;
    if (code == ErrorCode::Ok)
        code = size_tiles(plan, rects.size(), overlap, parallel, need_cells, false, threads);
    if (code != ErrorCode::Ok) {
        record_setup_failure(code);
        return false;
    }
    const TiledRun run{image, params, downsample_factor, need_cells, rects, indexes};
    run_tile_tasks(threads, numa_node, rects.size(),
                   [this, &run](std::size_t worker) { process_chunk_task(run, worker); });
    TELV_LOG_FOR("run_impl", spdlog::level::info, "all task finished!");
    shift_tiles_to_image(rects, need_cells);
    resolve_tile_overlaps(rects, plan, image.width, image.height);
    return true;
}

void ParallelWatershedCellRunnerBase::process_chunk_task(const TiledRun& run, std::size_t worker) {
    std::size_t k = 0;
    if (!take_next_chunk(run.rects.size(), k)) return;
    const TileRect& r = run.rects[k];
    const TileIndex& index = run.indexes[k];
    const std::string block = fmt::format("Block with [xi={},yi={} x1:{} y1:{} x2:{} y2:{}]",
                                          index.xi, index.yi, r.x1, r.y1, r.x2, r.y2);
    ImageMat<float> tile;
    if (const ErrorCode code = tile_view(worker, r.y2 - r.y1, r.x2 - r.x1, block, tile);
        code != ErrorCode::Ok) {
        store_status(k, code);
        return;
    }
    copy_tile(run.image, r, tile);
    TELV_LOG_INFO("start process block -> {}", block);
    store_status(k, run_chunk(tile, run.params, run.downsample_factor, worker, k));
    TELV_LOG_INFO(
        "******************* block -> {} find {} nuceli and {} cells **************************",
        block, nuclei_polygons[k].size(), run.need_cells ? cell_polygons[k].size() : 0);
}

}  // namespace telv::segmentation::parallel_watershed_cell_detection
