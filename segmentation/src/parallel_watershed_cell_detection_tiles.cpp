// The steps both tiled run drivers share (the base one over a float plane, the Python one over
// the 8-bit input): tile layout, resource sizing, the pool, the shift into image coordinates and
// the resolution of the tiles' overlaps. Their records name run_impl, the drivers' entry.

#include <algorithm>
#include <climits>

#include "parallel_watershed_cell_detection_steps_detail.h"
#include "segmentation/parallel_watershed_cell_detection.h"
#include "utils/logger.h"
#include "utils/thread_pool.h"
#include "utils/thread_utils.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

using core::mat::ImageMat;
using ErrorCode = core::base::Status::ErrorCode;
using tile_util::TileIndex;
using tile_util::TileRect;

ErrorCode ParallelWatershedCellRunnerBase::plan_tiles(int height, int width, std::size_t overlap,
                                                      std::vector<TileRect>& rects,
                                                      std::vector<TileIndex>& indexes,
                                                      TilePlan& plan) {
    // Nobody reads the regions' rectangles; only their members are compared.
    std::vector<TileRect> region_rects;
    // An overlap beyond int range would wrap; the layout refuses anything above a tile side.
    if (overlap > static_cast<std::size_t>(INT_MAX) ||
        !tile_util::compute_tile_infos(height, width, kTileSize, static_cast<int>(overlap), false,
                                       rects, region_rects, plan.region_members, indexes,
                                       plan.layout) ||
        rects.empty()) {
        TELV_LOG_FOR("run_impl", spdlog::level::err,
                     "unable to compute the tile ranges info,just return...");
        return ErrorCode::InvalidTileError;
    }
    if (static_cast<std::size_t>(plan.layout.tile_nx) * plan.layout.tile_ny != rects.size()) {
        TELV_LOG_FOR("run_impl", spdlog::level::err, "tile info is incorrect!");
        return ErrorCode::InvalidTileError;
    }
    const int supported = tile_util::max_resolvable_overlap(plan.layout);
    if (overlap > static_cast<std::size_t>(supported)) {
        TELV_LOG_FOR("run_impl", spdlog::level::err,
                     "the overlap {} lets tiles that are not neighbours overlap,the largest "
                     "overlap this tile layout supports is {}",
                     overlap, supported);
        // A refused run has no layout.
        rects.clear();
        indexes.clear();
        return ErrorCode::InvalidTileError;
    }
    return ErrorCode::Ok;
}

ErrorCode ParallelWatershedCellRunnerBase::size_tiles(const TilePlan& plan, std::size_t tile_count,
                                                      std::size_t overlap, std::size_t parallel,
                                                      bool need_cells, bool release_allocate_buffer,
                                                      std::size_t& threads) {
    threads = std::min({tile_count, parallel, utils::parallel::default_thread_count()});
    TELV_LOG_FOR("run_impl", spdlog::level::info, "run tasks with {} threads", threads);
    // The overlap is at most a tile side (plan_tiles), so the sums cannot wrap.
    const ErrorCode sized =
        initialize_chunk_resource_mt(2 * overlap + static_cast<std::size_t>(plan.layout.tile_h),
                                     2 * overlap + static_cast<std::size_t>(plan.layout.tile_w),
                                     tile_count, threads, need_cells, release_allocate_buffer);
    return sized == ErrorCode::Ok ? ErrorCode::Ok : ErrorCode::InitializeChunkResourceError;
}

void ParallelWatershedCellRunnerBase::run_tile_tasks(std::size_t threads, int numa_node,
                                                     std::size_t count,
                                                     const std::function<void(std::size_t)>& task) {
    utils::parallel::TaskThreadPool pool(static_cast<int>(threads), numa_node);
    // A task does not stand for a tile: each takes the next one.
    for (std::size_t t = 0; t < count; ++t) pool.add_indexed_task(task);
    pool.wait_all_tasks();
}

ErrorCode ParallelWatershedCellRunnerBase::tile_view(std::size_t worker, int height, int width,
                                                     const std::string& block,
                                                     ImageMat<float>& view) {
    auto& buffer = tile_image_buffers[worker];
    const std::size_t pixels = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
    // A view only over a buffer that holds the whole tile.
    if (pixels * kTileImageBytesPerPixel > buffer.size()) {
        TELV_LOG_ERROR("the tile buffer of {} bytes can not hold the block -> {}", buffer.size(),
                       block);
        return ErrorCode::InvalidbufferSize;
    }
    view = ImageMat<float>(height, width, 1, reinterpret_cast<float*>(buffer.data()),
                           core::mat::LayoutRight, false);
    return ErrorCode::Ok;
}

void ParallelWatershedCellRunnerBase::shift_tiles_to_image(const std::vector<TileRect>& rects,
                                                           bool need_cells) {
    TELV_LOG_FOR("run_impl", spdlog::level::info, "transform chunk nuclei polygons to global...");
    for (std::size_t k = 0; k < rects.size(); ++k)
        tile_util::transform_polygon_to_original(nuclei_polygons[k], rects[k].x1, rects[k].y1);
    if (!need_cells) return;
    TELV_LOG_FOR("run_impl", spdlog::level::info, "transform chunk cell polygons to global...");
    for (std::size_t k = 0; k < rects.size(); ++k)
        tile_util::transform_polygon_to_original(cell_polygons[k], rects[k].x1, rects[k].y1);
}

void ParallelWatershedCellRunnerBase::resolve_tile_overlaps(const std::vector<TileRect>& rects,
                                                            const TilePlan& plan, int width,
                                                            int height) {
    const ScopedPipelineStep step(PipelineStep::OverlapResolution);
    if (!tile_util::solve_overlap_polygons(nuclei_polygons, rects, plan.region_members,
                                           plan.layout.tile_nx, plan.layout.tile_ny, width, height,
                                           nuclei_polygon_flags)) {
        TELV_LOG_FOR("run_impl", spdlog::level::err,
                     "fail to resolve the overlapping nuclei,every nucleus is kept alive!");
        mark_all_nuclei_alive();
    }
}

}  // namespace telv::segmentation::parallel_watershed_cell_detection
