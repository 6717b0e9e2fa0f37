/*
 * Traces the outline of every region whose pixel values lie in an inclusive [lower, upper] range,
 * for byte, uint16, int32 and float images, and stores each outline as a polygon, a mask or both.
 * get_filled_polygon turns mode into a template argument. get_filled_polygon_impl checks the pools
 * and resets the outputs. For byte images it also refuses a visited mask that is, or shares
 * storage with, the image. It then prepares visited and runs the shared raster scan with a single
 * wand whose bounds stay fixed for the whole call. wand_mode is passed unchanged to every trace.
 */
#include <cstdint>
#include <type_traits>

#include "image_proc/roi_labeling.h"
#include "roi_labeling_outlines_detail.h"

namespace telv::image_proc {

using core::base::Status;
using core::mat::ImageMat;
using detail::Pool;

template <int Mode, typename T>
Status::ErrorCode get_filled_polygon_impl(const ImageMat<T>& image, ImageMat<std::uint8_t>& visited,
                                          int wand_mode, OutlinePolygons& polygons,
                                          PolyMasks& masks, T lower, T upper, Pool* polygon_pool,
                                          Pool* mask_pool) {
    TELV_RETURN_IF_ERROR(detail::check_pools<Mode>(polygon_pool, mask_pool));
    // The region count is unknown here, so a fixed 1024 entries are reserved.
    detail::reset_outputs<Mode>(polygons, masks, 1024);
    // Only a byte image has the same element type as visited, so only it can alias it.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        // Filling `visited` while tracing the image would change the regions under the tracer.
        if (&image == &visited || image.shares_storage_with(visited)) {
            TELV_LOG_ERROR("the image and image mask can not be same one!");
            return Status::ErrorCode::UnsupportedInvokeInplace;
        }
    }
    // A refused channel count still leaves the outputs cleared, since reset_outputs has already
    // run.
    if (image.channels != 1) return Status::ErrorCode::InvalidMatChannel;
    TELV_RETURN_IF_ERROR(detail::prepare_visited(visited, image.height, image.width));

    Wand<T> wand;
    wand.points.reserve(detail::kWandReservedCorners);
    // The bounds are set once; the trace lambda ignores the value the scan found.
    wand.lower = lower;
    wand.upper = upper;
    detail::OutlineCollector<Mode> collector(visited, polygons, masks, polygon_pool, mask_pool);
    // The scan starts only at pixels in range under range_key. For int32, lower -1 and upper 5
    // admit nothing, because -1 compares as 4294967295.
    detail::collect_outlines(
        image, visited, wand, collector, detail::ValueRange<T>{lower, upper},
        [&](T, int x, int y) { return wand.trace_outline(image, x, y, wand_mode); });
    return Status::ErrorCode::Ok;
}

template <typename T>
Status::ErrorCode get_filled_polygon(const ImageMat<T>& image, ImageMat<std::uint8_t>& visited,
                                     int wand_mode, OutlinePolygons& polygons, PolyMasks& masks,
                                     T lower, T upper, int mode, Pool* polygon_pool,
                                     Pool* mask_pool) {
    switch (mode) {
        case poly_mask::PolygonOnly:
            return get_filled_polygon_impl<poly_mask::PolygonOnly>(
                image, visited, wand_mode, polygons, masks, lower, upper, polygon_pool, mask_pool);
        case poly_mask::MaskOnly:
            return get_filled_polygon_impl<poly_mask::MaskOnly>(
                image, visited, wand_mode, polygons, masks, lower, upper, polygon_pool, mask_pool);
        default:
            // Every other value asks for both.
            return get_filled_polygon_impl<poly_mask::PolygonAndMask>(
                image, visited, wand_mode, polygons, masks, lower, upper, polygon_pool, mask_pool);
    }
}

#define TELV_INSTANTIATE_REGION_OUTLINES_MODE(Mode, T)                                             \
    template Status::ErrorCode get_filled_polygon_impl<Mode, T>(                                   \
        const ImageMat<T>&, ImageMat<std::uint8_t>&, int, OutlinePolygons&, PolyMasks&, T, T,      \
        Pool*, Pool*);
// Instantiates the public template and the impl for each of the three modes it can select.
#define TELV_INSTANTIATE_REGION_OUTLINES(T)                                                        \
    template Status::ErrorCode get_filled_polygon(const ImageMat<T>&, ImageMat<std::uint8_t>&,     \
                                                  int, OutlinePolygons&, PolyMasks&, T, T, int,    \
                                                  Pool*, Pool*);                                   \
    TELV_INSTANTIATE_REGION_OUTLINES_MODE(poly_mask::PolygonOnly, T)                               \
    TELV_INSTANTIATE_REGION_OUTLINES_MODE(poly_mask::MaskOnly, T)                                  \
    TELV_INSTANTIATE_REGION_OUTLINES_MODE(poly_mask::PolygonAndMask, T)
TELV_INSTANTIATE_REGION_OUTLINES(std::uint8_t)
TELV_INSTANTIATE_REGION_OUTLINES(std::uint16_t)
TELV_INSTANTIATE_REGION_OUTLINES(std::int32_t)
TELV_INSTANTIATE_REGION_OUTLINES(float)
#undef TELV_INSTANTIATE_REGION_OUTLINES
#undef TELV_INSTANTIATE_REGION_OUTLINES_MODE

}  // namespace telv::image_proc
