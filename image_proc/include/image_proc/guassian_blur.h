#pragma once

#include "core/mat.h"
#include "core/status.h"

namespace telv::image_proc {

// Separable Gaussian blur of every channel of a uint8, uint16 or float image: each channel is
// blurred along its rows with sigma_x into a float plane, then along its columns with sigma_y
// in place. Pixels beyond an edge repeat the edge pixel.
//
// A pass (rows or columns) takes a kernel of kr = ceil(A * sigma) + 1 entries, A = 4.1273
// (the kernel ends at a weight of 2e-4), except the rows pass of an integer image, which uses
// A = 3.5255 (2e-3). A pass whose sigma is above 8.5 reduces each line by an integer factor
// r = min(floor(sigma / 4), line length) with a quadratic B-spline, blurs the reduced line
// with sqrt(sigma^2 / r^2 - 1/3 - 1/4) and expands it back with a cubic B-spline, so that its
// cost does not grow with sigma. A kernel longer than its line (or than 50 entries) is cut and
// density-normalised (see make_gaussian_kernel): on lines shorter than the kernel the level
// of the image changes, on purpose. Results are bit-exact for a given input: every float
// operation has a fixed order.
//
// Integer images are blurred through a float work matrix and converted back with
// convert_image: v + 0.5 truncated, clamped to the type's range (a NaN leaves its output
// element as it was). Float images are blurred in the output itself.
//
// The output gets the input's height, width, channels and layout with the standard steps of
// that layout (it is reallocated, with a warning, when its shape differs). Input and output may
// be the same matrix; an output that otherwise shares storage with the input (a view over an
// overlapping part of the same buffer) gets the input blurred from a copy.
//
// Codes: InvalidGuassianParam (a sigma that is not positive and finite, or so large that its
// kernel does not fit in 32 bits), InvalidMatShape (an input with a zero or negative
// dimension or no data, or an allocation that failed). The output is untouched on every
// refusal; when the output itself cannot be allocated it is left empty.
template <typename T>
core::base::Status::ErrorCode guassian_blur_2d(const core::mat::ImageMat<T>& input,
                                               core::mat::ImageMat<T>& output, double sigma);

// The same with one sigma along the rows (sigma_x) and another along the columns (sigma_y).
template <typename T>
core::base::Status::ErrorCode guassian_blur_2d(const core::mat::ImageMat<T>& input,
                                               core::mat::ImageMat<T>& output, double sigma_x,
                                               double sigma_y);

}  // namespace telv::image_proc
