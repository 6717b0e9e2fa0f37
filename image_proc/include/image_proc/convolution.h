#pragma once

#include "core/mat.h"
#include "core/status.h"

namespace telv::image_proc {

// Filters every channel of a uint8, uint16 or float image with a kh x kw kernel (both odd):
//
//   out(y, x) = sum over r < kh, c < kw of K(r, c) * in(y - kh/2 + r, x - kw/2 + c),
//
// a correlation (the kernel is not mirrored) where a tap outside the image reads the nearest
// edge pixel. `kernel` holds the weights row by row, K(r, c) = kernel[r * kw + c]; it is
// copied and, unless its weights sum to 0 (edge and Laplacian kernels), the copy is divided by
// that sum (formed in double), so smoothing kernels keep the image's level. The caller's
// weights are never changed.
//
// Sums are formed in single precision over the pixels converted to float, kernel rows outer and
// columns inner. Sizes other than 3 x 3 follow the formula tap by tap, starting from 0. A 3 x 3
// kernel starts from its first product and, at the border, folds the taps that read the same
// edge pixel into one weight first (in the order of the taps; a single row or column adds the
// kernel's rows or columns first), so border pixels may differ from the formula in the last
// bits. Float results are stored as they are; integer results are 0 for a sum <= 0, the
// type's maximum for a sum >= it, and trunc(sum + 0.5f) otherwise. A NaN sum leaves an integer
// output pixel as it was.
//
// The output is reallocated to the input's height, width and channels when its shape differs
// and keeps its own layout; pixels of both are addressed through their steps. Input and output
// may be the same matrix or share storage: the input is then filtered from a copy.
//
// Codes: InvalidConvKernel (kh or kw below 1 or even, or a null kernel), InvalidMatShape (an
// input with a zero or negative dimension or no data, or an allocation that failed). A refused
// call leaves the output untouched; an output that cannot be reallocated is left empty.
template <typename T>
core::base::Status::ErrorCode convolution_2d(const core::mat::ImageMat<T>& input,
                                             core::mat::ImageMat<T>& output, const float* kernel,
                                             int kh, int kw);

// The same with the kernel given as a matrix: K(r, c) is kernel.at(r, c), in either layout.
template <typename T>
core::base::Status::ErrorCode convolution_2d(const core::mat::ImageMat<T>& input,
                                             core::mat::ImageMat<T>& output,
                                             const core::mat::Mat& kernel);

}  // namespace telv::image_proc
