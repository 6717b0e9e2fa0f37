// Run driver of the Python runner: the shared driver on the road that converts the 8-bit input
// tile by tile, so that no whole-image float plane exists on the tiled road, with the Python
// runner's own failure results and exception handling.

#include <algorithm>
#include <exception>

#include "py_core.h"
#include "segmentation/parallel_watershed_cell_detection_roads.h"
#include "utils/logger.h"

namespace telv::segmentation::python {

using parallel_watershed_cell_detection::ConvertingRoad;
using watershed_cell_detection::WatershedRunningParams;

void PyParallelWatershedCellRunner::run_impl(
    bool is_brightfield, ImageColorSpaceType color_space_type, ColorImageType image_type,
    StainChoiceType stain_choice, bool exclude_DAB, int candidate_channel,
    const WatershedRunningParams& watershed_params, double downsample_factor, std::size_t overlap,
    std::size_t parallel, bool release_allocate_buffer, int numa_node) {
    try {
        // The entry reset the state, lowered the cancel flag and accepted the colour space
        // before this thread could run: a cancel requested since then belongs to this run.
        TELV_LOG_INFO("initialize the state of runner!");
        const ConvertingRoad road(input_image,
                                  {exclude_DAB, is_brightfield, color_space_type, image_type,
                                   stain_choice, candidate_channel},
                                  &cancel_flag);
        const ErrorCode refused = drive_run(road,
                                            {watershed_params, downsample_factor, overlap, parallel,
                                             release_allocate_buffer, numa_node},
                                            {chunk_rects, chunk_grid, x_chunks, y_chunks});
        if (refused != ErrorCode::Ok)
            record_run_failure(refused, watershed_cell_detection::wants_cells(watershed_params));
    } catch (const std::exception& e) {
        TELV_LOG_INFO(
            "some exception occured -> {}!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
            e.what());
        // One status until the tile layout is known, one per tile from then on; the tiles that
        // ran keep theirs.
        resize_chunk_status(std::max<std::size_t>(1, chunk_rects.size()), ErrorCode::RuntimeError);
    }
}

}  // namespace telv::segmentation::python
