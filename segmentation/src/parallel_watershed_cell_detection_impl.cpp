#include <cstdint>
#include <vector>

#include "parallel_watershed_cell_detection_detail.h"
#include "segmentation/parallel_watershed_cell_detection.h"
#include "utils/logger.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

using core::mat::ImageMat;
using ErrorCode = core::base::Status::ErrorCode;

ErrorCode threshold_to_mask(const ImageMat<float>& src, ImageMat<std::uint8_t>& dst,
                            float threshold) {
    if (src.channels != 1) return ErrorCode::InvalidMatChannel;
    // The layout is tested before any reshape, so a refused call leaves dst as it was.
    if (dst.layout != src.layout) return ErrorCode::MatLayoutMismatch;
    if (!dst.same_shape(src.height, src.width, 1) && !dst.resize(src.height, src.width, 1, true))
        return ErrorCode::InvalidMatShape;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(src.height) * src.width;
    const float* in = src.data;
    std::uint8_t* out = dst.data;
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = in[i] > threshold ? 255 : 0;
    return ErrorCode::Ok;
}

ErrorCode ParallelWatershedCellRunnerBase::watershed_cell_detection_impl(
    const ImageMat<float>& chunk, double background_radius, double max_background,
    double median_radius, double guassian_sigma, double brightness_threshold,
    double polygon_min_area, double polygon_max_area, bool merge_all,
    bool apply_watershed_postprocess, double cell_expansion_radius, bool smooth_boundaries,
    bool background_by_reconstruction, bool refine_boundary, double downsample_factor,
    std::vector<char>& shared_buffer, std::vector<char>& temp_polygon_buffer,
    std::size_t chunk_index) {
    (void)background_radius, (void)max_background, (void)median_radius, (void)guassian_sigma,
        (void)brightness_threshold, (void)polygon_min_area, (void)polygon_max_area, (void)merge_all,
        (void)apply_watershed_postprocess, (void)cell_expansion_radius, (void)smooth_boundaries,
        (void)background_by_reconstruction, (void)refine_boundary, (void)downsample_factor,
        (void)chunk_index;
    if (temp_polygon_buffer.size() < kTempPolygonBufferSize)
        temp_polygon_buffer.resize(kTempPolygonBufferSize);
    if (chunk.height == 0 || chunk.width == 0 || chunk.channels == 0) return ErrorCode::EmptyImage;
    if (chunk.channels != 1) return ErrorCode::InvalidMatChannel;
    const std::size_t needed = static_cast<std::size_t>(chunk.height) * chunk.width * 20;
    if (shared_buffer.size() < needed) {
        TELV_LOG_ERROR(
            "the given shared buffer less than minimum required,we nedd {}x{}x{}={},but get {}",
            chunk.height, chunk.width, 20, needed, shared_buffer.size());
        return ErrorCode::InvalidbufferSize;
    }
    return ErrorCode::Ok;
}

}  // namespace telv::segmentation::parallel_watershed_cell_detection
