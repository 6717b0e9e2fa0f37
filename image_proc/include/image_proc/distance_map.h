#pragma once

#include "core/mat.h"
#include "core/status.h"

namespace telv::image_proc {

// Euclidean distance map of a one-channel uint8, uint16 or float image: every pixel gets its
// distance, in pixels, to the nearest background pixel (one that equals `background`; float
// pixels compare with IEEE equality, so NaN is never background); background pixels get 0.
// With `edges_are_background` the column x = -1 / x = width and the row y = -1 / y = height
// count as background too, so no pixel exceeds min(x + 1, width - x, y + 1, height - y).
//
// The map is what two passes of row sweeps give, not an exact Euclidean transform: each row is
// swept left to right and right to left, first for the rows top down, then bottom up, carrying
// for every column the nearest background point known so far and trying, for each pixel, that
// point, the one just stored for the neighbour the sweep comes from and that neighbour's point
// from the row before. Squared distances are compared as 64-bit integers (exact for any size)
// and rooted once, in single precision, at the end. On small masks the result is the exact
// distance; on larger ones it may exceed it by a fraction of a pixel, on purpose: the
// segmentation's results are defined on these passes. A pixel that no background point reaches
// (an image without background and without edges) gets 46340.95, the root of 2^31.
//
// The output is given the input's height and width and one channel when its shape differs (a
// new buffer; an output of the right shape is filled in place, so a view over a caller's
// buffer works). Its layout byte must equal the input's; pixels are addressed through both
// images' steps, so either layout works. An input whose storage overlaps the output's (a float
// map computed in place) is read from a copy.
//
// Codes, in the order they are checked, none of them logged:
//   InvalidMatShape    the input has a zero dimension or no data;
//   MatLayoutMismatch  the output's layout byte differs from the input's (also when it is empty);
//   InvalidMatChannel  the input has more than one channel;
//   InvalidMatShape    the scratch rows (two of points, one of floats), the copy of an
//                      overlapping input or the output could not be allocated (nothing is written;
//                      a failed output allocation leaves it empty).
template <typename T>
core::base::Status::ErrorCode distance_transform(
    const core::mat::ImageMat<T>& input, core::mat::ImageMat<float>& output,
    bool edges_are_background, typename core::mat::ImageMat<T>::value_type background);

// distance_transform without edge background, exact only where it matters to a caller that
// cuts the map at `limit`: every pixel whose distance_transform value is below `limit` gets
// exactly that value, every other pixel a value of at least `limit` (46340.95 where no
// background pixel lies within `limit` in one of the axes). The sweeps visit only the pixels
// near background. A `limit` that is not a positive number, or beyond 4096, maps every pixel as
// distance_transform does. Types, shapes, layouts and codes as distance_transform.
template <typename T>
core::base::Status::ErrorCode distance_transform_below(
    const core::mat::ImageMat<T>& input, core::mat::ImageMat<float>& output,
    typename core::mat::ImageMat<T>::value_type background, float limit);

}  // namespace telv::image_proc
