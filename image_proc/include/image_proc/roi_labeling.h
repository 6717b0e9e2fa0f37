#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

#include "core/mat.h"
#include "core/status.h"
#include "image_proc/poly_mask.h"
#include "image_proc/polygon.h"

// Region labelling and the extraction of region and label outlines into polygons and masks.
namespace telv::image_proc {

// ---------------------------------------------------------------------------------------------
// Labelling

// Numbers the 4- or 8-connected components of the pixels whose value is greater than
// `threshold` 1, 2, 3 ... in raster order of their first pixel; every other pixel gets 0. Float
// compares ordered (NaN and values equal to the threshold are background); uint8 compares
// unsigned bytes. The number of regions is not returned.
//
// `labels` is given the input's height and width with one channel unless it has them already
// (a view over a caller's buffer then stays a view) and must share the input's layout byte.
// Labels are written through the image steps; each pixel is marked once and each region filled
// by a scan-line flood fill.
//
// Codes, in order: InvalidMatShape (the input has other than one channel, an empty input
// included; logged); MatLayoutMismatch (layouts differ; logged); InvalidMatShape (`labels`
// could not be reshaped: no label is written); ExceedMaxSupportedSize (a region would be
// numbered beyond the label type's maximum, 32,767 for int16; logged; the regions before it are
// numbered, the rest of the foreground reads -1). Up to the reshape `labels` is untouched. A
// flood-fill stack that cannot grow throws std::bad_alloc.
core::base::Status::ErrorCode compute_image_label(const core::mat::ImageMat<float>& input,
                                                  core::mat::ImageMat<std::int32_t>& labels,
                                                  bool eight_connected, float threshold);
core::base::Status::ErrorCode compute_image_label(const core::mat::ImageMat<float>& input,
                                                  core::mat::ImageMat<std::int16_t>& labels,
                                                  bool eight_connected, float threshold);
// The threshold is truncated toward zero and saturated to [0, 255] (NaN gives 0).
core::base::Status::ErrorCode compute_image_label(const core::mat::ImageMat<std::uint8_t>& input,
                                                  core::mat::ImageMat<std::int32_t>& labels,
                                                  bool eight_connected, float threshold);
core::base::Status::ErrorCode compute_image_label(const core::mat::ImageMat<std::uint8_t>& input,
                                                  core::mat::ImageMat<std::int16_t>& labels,
                                                  std::uint8_t threshold, bool eight_connected);

// The worker of compute_image_label, instantiated for float and uint8 input, int32 and int16
// labels, and both connectivities.
template <bool EightConnected, typename In, typename Label>
core::base::Status::ErrorCode compute_image_label_impl(const core::mat::ImageMat<In>& input,
                                                       core::mat::ImageMat<Label>& labels,
                                                       In threshold);

// ---------------------------------------------------------------------------------------------
// Region and label outlines

using OutlinePolygons = std::vector<poly_mask::OutlinePolygon>;
using PolyMasks = std::vector<poly_mask::PreferPolyMask>;

// Outlines and filled masks of the regions of a one-channel uint8, uint16, int32 or float image.
//
// The image is scanned row by row, left to right. A pixel that no earlier result covers and
// whose value lies in [lower, upper] (int32 compared as unsigned 32-bit numbers, so an upper
// of -1 admits every value; float ordered, so NaN never) starts a trace with a Wand in
// `wand_mode` with a tolerance of 0: unthresholded, the region of an integer image is the
// connected pixels with values from the start value up to `upper`, that of a float image the
// connected pixels equal to the start value; with WandThresholded, the connected pixels in
// [lower, upper]. Connectivity is 4 with WandFourConnected, else 8.
//
// Each traced outline is filled with 255 into `visited` and, by `mode`, returned as a polygon
// of its corners (PolygonOnly), as a mask of its bounding rectangle (MaskOnly), or as both
// (any other mode; the k-th polygon and mask describe the same region). An outline's fill
// covers its region's holes, so a region inside a hole of an earlier one gives no result; on
// return `visited` is 255 exactly inside the produced outlines and 0 elsewhere. Results come in
// scan order of their start pixels. Polygon corners and mask bytes come from the pools, one
// exact-size allocation per element; the output vectors themselves use the ordinary heap.
// `visited` is given the image's height and width with one channel unless it has them.
//
// Codes, in order: NullMemoryPool (a pool the mode needs is null; logged; nothing changed);
// then the output vectors of the mode are emptied; UnsupportedInvokeInplace (uint8 only: the
// image and `visited` are the same matrix or share their data; logged); InvalidMatChannel (the
// image has other than one channel; `visited` untouched); InvalidMatShape (`visited` could not
// be reshaped). An allocation that fails in a pool or vector throws std::bad_alloc.
template <typename T>
core::base::Status::ErrorCode get_filled_polygon(const core::mat::ImageMat<T>& image,
                                                 core::mat::ImageMat<std::uint8_t>& visited,
                                                 int wand_mode, OutlinePolygons& polygons,
                                                 PolyMasks& masks, T lower, T upper, int mode,
                                                 std::pmr::monotonic_buffer_resource* polygon_pool,
                                                 std::pmr::monotonic_buffer_resource* mask_pool);

// The worker of get_filled_polygon for one output mode (PolygonOnly, MaskOnly or
// PolygonAndMask).
template <int Mode, typename T>
core::base::Status::ErrorCode get_filled_polygon_impl(
    const core::mat::ImageMat<T>& image, core::mat::ImageMat<std::uint8_t>& visited, int wand_mode,
    OutlinePolygons& polygons, PolyMasks& masks, T lower, T upper,
    std::pmr::monotonic_buffer_resource* polygon_pool,
    std::pmr::monotonic_buffer_resource* mask_pool);

// Outlines and filled masks of the labels 1 to `label_count` of a one-channel int32, uint16 or
// float label image. As get_filled_polygon, except that a start pixel must hold a label from 1
// to `label_count` (int32 compared as unsigned 32-bit numbers, so negative labels never start;
// float: fractional labels do, NaN never) and its trace takes exactly the pixels equal to that
// label, 8-connected. Every connected piece of a label the scan reaches is one result; touching
// labels give separate outlines that share corners. The output vectors are reserved for
// `label_count` elements (at most the image's pixel count).
//
// Codes, in order: ExceedMaxSupportedSize (int32: `label_count` < 1, not logged; uint16: < 1 or
// > 65535, logged); Unknown (`mode` other than 0, 1, 2; logged); Unknown (float: `label_count`
// < 1; logged); NullMemoryPool (logged); then the output vectors of the mode are emptied;
// InvalidMatChannel; InvalidMatShape (`visited` could not be reshaped).
core::base::Status::ErrorCode labels_to_filled_polygon(
    const core::mat::ImageMat<std::int32_t>& labels, core::mat::ImageMat<std::uint8_t>& visited,
    int label_count, OutlinePolygons& polygons, PolyMasks& masks, int mode,
    std::pmr::monotonic_buffer_resource* polygon_pool,
    std::pmr::monotonic_buffer_resource* mask_pool);
core::base::Status::ErrorCode labels_to_filled_polygon(
    const core::mat::ImageMat<std::uint16_t>& labels, core::mat::ImageMat<std::uint8_t>& visited,
    int label_count, OutlinePolygons& polygons, PolyMasks& masks, int mode,
    std::pmr::monotonic_buffer_resource* polygon_pool,
    std::pmr::monotonic_buffer_resource* mask_pool);
core::base::Status::ErrorCode labels_to_filled_polygon(
    const core::mat::ImageMat<float>& labels, core::mat::ImageMat<std::uint8_t>& visited,
    int label_count, OutlinePolygons& polygons, PolyMasks& masks, int mode,
    std::pmr::monotonic_buffer_resource* polygon_pool,
    std::pmr::monotonic_buffer_resource* mask_pool);

// The worker of labels_to_filled_polygon for one output mode.
template <int Mode, typename T>
core::base::Status::ErrorCode labels_to_filled_polygon_impl(
    const core::mat::ImageMat<T>& labels, core::mat::ImageMat<std::uint8_t>& visited,
    int label_count, OutlinePolygons& polygons, PolyMasks& masks,
    std::pmr::monotonic_buffer_resource* polygon_pool,
    std::pmr::monotonic_buffer_resource* mask_pool);

// ---------------------------------------------------------------------------------------------

// Makes `mask` an image-sized uint8 mask (height, width, one channel; its buffer kept when it
// has that shape) that is 255 inside the polygon and 0 elsewhere; only the image's shape is
// read. An image with other than one channel: logged, the mask untouched. Four vertices whose
// bounding rectangle is {0, 0, image height, image width}: the mask is left untouched. A mask
// that cannot be reshaped is left empty. Instantiated for every pixel type of ImageMat.
template <typename T>
void clear_outside_impl(const core::mat::ImageMat<T>& image,
                        core::mat::ImageMat<std::uint8_t>& mask, const IntPoint* points,
                        std::size_t count);

}  // namespace telv::image_proc
