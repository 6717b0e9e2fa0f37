#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mat.h"
#include "core/status.h"
#include "segmentation/color_transform.h"
#include "segmentation/watershed_running_params.h"

namespace telv::segmentation::watershed_cell_detection {

// Converts the rw x rh rectangle of `image` at (x1, y1) into the float plane the detector
// segments, written into `out` at (dst_x, dst_y) (pixel (x, y) of `out` is element
// y * out.width + x). The plane is chosen by the colour space and, for RGB or BGR, by the
// image type and stain choice:
//   GrayScale, 1 channel:   a float copy of the bytes;
//   GrayScale, 3 channels:  the byte at offset candidate_channel of every pixel;
//   RGB/BGR, not brightfield or an image type other than the three brightfield stains:
//                           the candidate channel, in storage order;
//   RGB/BGR brightfield:    a default stain set (H&E for BrightfieldHAndE, H-DAB for
//                           BrightfieldHAndDAB and BrightFieldOther), then the optical-density
//                           sum (ImageOPticalDensity), the haematoxylin concentration
//                           (ImageHematoxylin) or the first stain's (any other choice); a
//                           transform refused with NotSupportedStainType falls back to the
//                           candidate channel.
// Bytes are copied as 0..255 without scaling. exclude_DAB does not change the plane.
//
// image: uint8, 1 or 3 channels, LayoutRight. out: float, used as one LayoutRight plane; an
// out smaller than dst + (rw, rh) (an empty one included) is reallocated to max(its size,
// dst + (rw, rh)) with one channel, contents discarded; pixels outside the rectangle are never
// written.
//
// Codes, in the order checked: NonePositiveValueError (rw or rh <= 0), IndxOutofRange (the
// rectangle leaves the image), NotSupportedColorSpace (not RGB, BGR or GrayScale),
// InvalidMatChannel (RGB/BGR without 3 channels, GrayScale without 1 or 3), UnexpectedMatLayout
// (image not LayoutRight), IndxOutofRange (negative dst_x or dst_y; nothing is resized),
// InvalidMatShape (out cannot be grown), then InvalidMatChannel (a candidate channel outside
// 0..2 on a channel path) or the failure code of the colour transform.
core::base::Status::ErrorCode image_preprocess(
    const core::mat::ImageMat<std::uint8_t>& image, int x1, int y1, core::mat::ImageMat<float>& out,
    int dst_x, int dst_y, int rw, int rh, bool is_brightfield,
    color_transform::ImageColorSpaceType color_space_type,
    color_transform::ColorImageType image_type, color_transform::StainChoiceType stain_choice,
    bool exclude_DAB, int candidate_channel);

// The whole image into `out` at (0, 0).
core::base::Status::ErrorCode image_preprocess(
    const core::mat::ImageMat<std::uint8_t>& image, core::mat::ImageMat<float>& out,
    bool is_brightfield, color_transform::ImageColorSpaceType color_space_type,
    color_transform::ColorImageType image_type, color_transform::StainChoiceType stain_choice,
    bool exclude_DAB, int candidate_channel);

// (h_pixel_size + w_pixel_size) * 0.5.
double compute_averaged_micron_pixel_size(double h_pixel_size, double w_pixel_size);

// The downsample factor for detecting at `preferred_micon_pixel_size` on an image of
// `micron_pixel_size`: 1.0 (the image's own resolution) for every ratio preferred / micron
// that is a number, the ratio itself when it is NaN. apply_log2 does not change the result.
double compute_downsample_factor(double micron_pixel_size, double preferred_micon_pixel_size,
                                 bool apply_log2);

// Converts the lengths (background_radius, median_radius, guassian_sigma,
// cell_expansion_radius) from microns to pixels by dividing them by pixel_size, and the areas
// (polygon_min_area, polygon_max_area) by pixel_size * pixel_size, in double. Nothing changes
// for a pixel_size <= 0; max_background, brightness_threshold and the flags never change.
void divide_micron_pixel_size(WatershedRunningParams& watershed_params, double pixel_size);

// The tile overlap in pixels. Without a pixel size: 25 when cell_expansion_radius > 0, else
// 10. With one: 2 * (r / micon_pixel_size), r = cell_expansion_radius + 10 when the radius is
// > 0, else 10, truncated toward zero and capped at 64; a pixel size that is 0, negative or
// NaN gives 64.
std::size_t compute_overlap(bool have_micron_pixel_size, double micon_pixel_size,
                            double cell_expansion_radius);

// Bytes a run needs: threads * 24 * P + chunk_size * 4 MiB, where threads = min(chunk_size,
// parallel, hardware threads) and P is the pixel count of one tile: chunk_size^2 when
// is_fixed, otherwise the largest tile of the grid of ceil(height / chunk_size) x
// ceil(width / chunk_size) tiles. The 24 bytes are the per-worker work buffer (20 per pixel)
// and tile image (4). Computed in unsigned 64 bits, saturating at SIZE_MAX. Logs the result in
// MiB at info level; returns 0 after an error record when any argument is 0.
std::size_t estimate_min_required_memory(std::size_t height, std::size_t width,
                                         std::size_t chunk_size, std::size_t parallel,
                                         bool is_fixed);

}  // namespace telv::segmentation::watershed_cell_detection
