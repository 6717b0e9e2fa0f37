#pragma once

#include <cstdint>

#include "core/mat.h"
#include "core/status.h"

namespace telv::image_proc {

// What find_maxima writes. Values 3 to 5 are accepted and leave the output as it was; a value
// above 5 is refused. Only the low byte of a value is looked at.
enum class MaximaOutputType : std::uint8_t {
    PeakPoints = 0,  // 255 at the one point that stands for each accepted maximum
    PeakAreas = 1,   // 255 wherever a pixel lies within the tolerance of an accepted maximum
    Segmented = 2,   // 255 in one particle per accepted maximum, 0 on the lines between them
};

// The threshold that means "no threshold" (compared exactly).
inline constexpr float kNoMaximaThreshold = -808080.0f;

// Finds the local maxima of a one-channel float map that stand out from their surroundings by
// more than `tolerance`, and writes one uint8 result per pixel into `out` (0 or 255).
//
// Heights: with `is_edm` the map is a distance map (0 = background) and a pixel's height is its
// value corrected by its neighbours (the ridge of a distance map lies between pixels); else the
// value itself. Maxima are analysed from the highest down (ties: lower in the image first, then
// further right); a maximum is accepted when the area it floods down to `tolerance` below its
// height meets neither the area of a higher maximum nor a pixel higher than itself (nor, with
// `exclude_on_edges` and an output other than Segmented, the image border, any border pixel
// within the tolerance when `strict`, else one at least as high as the peak). A plateau is
// represented by its pixel nearest its centroid. Pixels below `threshold` (lowered by a
// millionth of the map's range) never are maxima; kNoMaximaThreshold means none.
//
// Segmented: the map is converted to 8-bit levels (accepted areas 255), maxima that were not
// accepted are flattened to their saddle, and the 255 particles grow level by level from 254
// down to 1 without ever joining two; for a map that is not a distance map, line pieces that end
// inside a particle are removed. Pixels below the threshold (below 0.5 on a distance map) and
// the lines between particles end as 0. With `exclude_on_edges` the particles whose maximum area
// touches the border are removed.
//
// `mask`, when it has the map's height, width and one channel, zeroes the output wherever the
// mask is 0; a mask of any other shape, the empty one included, is ignored.
//
// `point_buffer` (height * width points) and `type_buffer` (height * width bytes) are optional
// scratch: given, the call allocates nothing of that size itself; their contents are
// overwritten. Images are addressed through their steps, so both layouts work. `out` is
// reshaped to the map's height and width and one channel (keeping its layout byte).
//
// Codes:
//   InvalidMatChannel       the map has a channel count other than 1 (logged; out untouched);
//   InvalidMatShape         the map is empty, or scratch or the output could not be allocated
//                           (out untouched, or empty when its own allocation failed);
//   ExceedMaxSupportedSize  Segmented on an image whose packed pixel positions ((height - 1)
//                           shifted by the bits of the width) do not fit in 31 bits (logged);
//   Unknown                 an output type above 5 (logged; out untouched).
core::base::Status::ErrorCode find_maxima_impl(const core::mat::ImageMat<float>& map,
                                               const core::mat::ImageMat<std::uint8_t>& mask,
                                               core::mat::ImageMat<std::uint8_t>& out, bool strict,
                                               MaximaOutputType output_type, bool exclude_on_edges,
                                               float tolerance, float threshold, bool is_edm,
                                               core::mat::GenericCoordinate2d<int>* point_buffer,
                                               std::uint8_t* type_buffer);

// The tile pipeline's entry: the same call, forwarded as it is.
core::base::Status::ErrorCode find_maxima_into(const core::mat::ImageMat<float>& map,
                                               const core::mat::ImageMat<std::uint8_t>& mask,
                                               core::mat::ImageMat<std::uint8_t>& out, bool strict,
                                               MaximaOutputType output_type, bool exclude_on_edges,
                                               float tolerance, float threshold, bool is_edm,
                                               core::mat::GenericCoordinate2d<int>* point_buffer,
                                               std::uint8_t* type_buffer);

// The same into a new image (layout right). An empty map (logged "the input mat is an invalid
// mat...") or one with more than one channel (logged with its channel count) gives an empty
// image, as does any refusal of find_maxima_impl.
core::mat::ImageMat<std::uint8_t> find_maxima(
    const core::mat::ImageMat<float>& map, const core::mat::ImageMat<std::uint8_t>& mask,
    bool strict, MaximaOutputType output_type, bool exclude_on_edges, float tolerance,
    float threshold, bool is_edm, core::mat::GenericCoordinate2d<int>* point_buffer = nullptr,
    std::uint8_t* type_buffer = nullptr);

}  // namespace telv::image_proc
