#pragma once

#include <cstdint>

#include "core/mat.h"
#include "core/status.h"

namespace telv::segmentation {

// Grey-level reconstruction by dilation of `marker` under `mask`, in place on the marker: every
// marker pixel is raised to the largest value it can reach through 8-connected paths from the
// marker without rising above the mask along the way (min(path max, mask) per pixel). A marker
// pixel already above its mask is never changed; callers pass a marker nowhere above its mask.
//
// Hybrid method: raster and anti-raster scans until a raster scan raises at most a tenth of
// the pixels, then an anti-raster scan that seeds a FIFO queue of pixel indexes y * W + x, and
// propagation through the queue. The queue lives in `queue_buffer`, height * width int32
// entries whose content does not matter; should it fill up, the queue continues in storage of
// its own (a null buffer starts there).
//
// marker and mask: float, one channel, same height and width, any layout.
// Codes: InvalidMatShape (marker channels not 1; or the queue's own storage cannot be
// allocated, with an error record, the marker then partly raised), MatShapeMismatch (mask of
// another height or width, or channels not 1), ExceedMaxSupportedSize (more than INT32_MAX
// pixels, which an int32 index cannot address; logged). The first two are not logged and leave
// the marker untouched. An empty marker and mask pass: every scan logs and nothing changes.
core::base::Status::ErrorCode reconstruct_by_dilation(core::mat::ImageMat<float>& marker,
                                                      const core::mat::ImageMat<float>& mask,
                                                      std::int32_t* queue_buffer);

// Reshapes `marker` to the image's height x width x 1 when its shape differs (reallocated,
// keeping its layout byte), copies the whole image into it and sets to -FLT_MAX every pixel of
// the window x_begin < x < x_end - 1, y_begin < y < y_end - 1 (clamped to the image) whose
// image value is >= threshold and >= each of its 8 neighbours in the image (NaN never passes).
// Codes: InvalidMatChannel (image channels not 1; marker untouched), InvalidMatShape (the
// marker cannot be allocated; it is left empty).
core::base::Status::ErrorCode make_regional_maxima_marker(const core::mat::ImageMat<float>& image,
                                                          core::mat::ImageMat<float>& marker,
                                                          int x_begin, int y_begin, int x_end,
                                                          int y_end, float threshold);

// out = |R - image|, where R is the reconstruction under the image of its regional-maxima
// marker over the whole image: positive exactly on the regional-maximum plateaus of value >=
// threshold that do not touch the image border, 0 elsewhere. `output` becomes a float image of
// the image's shape (keeping its layout byte; the difference is taken only when both layouts
// agree); `queue_buffer` is the reconstruction's queue of height * width entries. Reports
// nothing: a multi-channel image leaves `output` unreconstructed.
void extract_regional_maxima(const core::mat::ImageMat<float>& image,
                             core::mat::ImageMat<float>& output, std::int32_t* queue_buffer,
                             float threshold);

// The same into a new LayoutRight float image.
core::mat::ImageMat<float> extract_regional_maxima(const core::mat::ImageMat<float>& image,
                                                   std::int32_t* queue_buffer, float threshold);

// output = 255 where a > b, else 0 (also where either is NaN), element by element. a and b:
// float, same height, width and channels; output: uint8, reshaped to that shape (keeping its
// layout byte). Codes: MatShapeMismatch (not logged; output untouched), InvalidMatShape (the
// output cannot be allocated; it is left empty).
core::base::Status::ErrorCode greater_than_mask(const core::mat::ImageMat<float>& a,
                                                const core::mat::ImageMat<float>& b,
                                                core::mat::ImageMat<std::uint8_t>& output);

// Makes `marker` a copy of `image` of its height x width x 1 (reshaped when its shape
// differs); width, height and value are not used. Codes: InvalidMatChannel (image channels not
// 1), InvalidMatShape (the marker cannot be allocated).
core::base::Status::ErrorCode make_reconstruction_marker(const core::mat::ImageMat<float>& image,
                                                         core::mat::ImageMat<float>& marker,
                                                         int width, int height, float value);

// 255 where the image lies above the reconstruction of its make_reconstruction_marker marker
// under itself. That marker is the image itself, so the mask is 0 everywhere.
//   (image, output, queue, value): with a temporary marker.
//   (image, queue): into a new uint8 image; empty for a multi-channel image.
//   (image, marker, mask, queue): with the caller's marker, which is kept.
void mask_above_reconstruction(const core::mat::ImageMat<float>& image,
                               core::mat::ImageMat<std::uint8_t>& output,
                               std::int32_t* queue_buffer, float value);
core::mat::ImageMat<std::uint8_t> mask_above_reconstruction(const core::mat::ImageMat<float>& image,
                                                            std::int32_t* queue_buffer);
void mask_above_reconstruction(const core::mat::ImageMat<float>& image,
                               core::mat::ImageMat<float>& marker,
                               core::mat::ImageMat<std::uint8_t>& mask, std::int32_t* queue_buffer);

}  // namespace telv::segmentation
