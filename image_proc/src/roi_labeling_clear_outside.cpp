/*
 * Builds a one-channel byte mask of the image's size, 255 inside the polygon and 0 outside; a
 * polygon of four points whose bounding rectangle matches the image leaves the mask unchanged, and
 * an image with more than one channel only logs an error.
 */
#include <cstring>

#include "core/pixel_types.h"
#include "image_proc/polygon_rasterizer.h"
#include "image_proc/roi_labeling.h"
#include "utils/logger.h"

namespace telv::image_proc {

using core::mat::ImageMat;

template <typename T>
void clear_outside_impl(const ImageMat<T>& image, ImageMat<std::uint8_t>& mask,
                        const IntPoint* points, std::size_t count) {
    if (image.channels != 1) {
        TELV_LOG_ERROR("only support single channel mat....");
        return;
    }
    // Four corners spanning the whole image keep everything: the mask is left as it is.
    if (count == 4) {
        const PolygonBoundingRect r = get_polygon_bounding_rect(points, 4);
        if (r.x == 0 && r.y == 0 && r.height == image.height && r.width == image.width) return;
    }
    // A failed resize returns before the mask is cleared or filled.
    if (!mask.resize(image.height, image.width, 1, true)) return;
    // Every byte is zeroed first, so cells the fill does not reach read as outside.
    std::memset(mask.data, 0, static_cast<std::size_t>(mask.element_count()));
    PolygonRasterizer rasterizer;
    rasterizer.fill(points, count, mask, 255);
}

#define TELV_INSTANTIATE_CLEAR_OUTSIDE(T)                                                          \
    template void clear_outside_impl(const ImageMat<T>&, ImageMat<std::uint8_t>&, const IntPoint*, \
                                     std::size_t);
// Instantiated for each image pixel type; the mask is uint8 for all of them.
TELV_FOR_EACH_IMAGE_MAT_TYPE(TELV_INSTANTIATE_CLEAR_OUTSIDE)
#undef TELV_INSTANTIATE_CLEAR_OUTSIDE

}  // namespace telv::image_proc
