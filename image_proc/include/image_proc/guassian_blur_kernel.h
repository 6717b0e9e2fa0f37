#pragma once

#include <vector>

// Building blocks of the separable Gaussian blur: the one-sided Gaussian kernel, its running
// sums, the B-spline kernels that shrink and expand a line for large sigmas, and two
// convolvers of a single line held in plain float buffers. They are exposed for tests and for
// callers that filter their own lines; guassian_blur_2d is the operation to use on images.
//
// None of them keeps state. A kernel builder that is given a non-positive size, block size or
// sigma logs the refusal and writes (or returns) nothing; the two line convolvers write nothing
// for a non-positive length or kernel size, without a log.
namespace telv::image_proc::guassian_blur::internal {

// Entries that are ever evaluated: a kernel cut here is density-normalised instead.
inline constexpr int kMaxGaussianEntries = 50;

// The one-sided Gaussian kernel of `kr` entries: entry 0 weighs the centre pixel, entry i the
// two pixels at distance i. The first n = min(kr, max_radius, 50) entries are filled with
// exp(-i^2 / (2 sigma^2)) (in double, rounded to float); the rest are 0.
//   n below min(max_radius, 50): the kernel ended on its own. When n > 3 its outer entries are
//     replaced by a parabola that reaches 0 at offset n, and the kernel is sum-normalised
//     (entry 0 plus twice the others is 1).
//   otherwise the kernel was cut at the limit: each entry is divided by sigma * sqrt(2 pi), the
//     sampled density, so its weights no longer sum to 1 (below 1 for a wide Gaussian, above 1
//     for sigma below about 0.4 with a limit of 1). This keeps the level of short lines
//     proportional to what a longer line would get, and is relied on.
// Empty for kr <= 0, max_radius <= 0 or a sigma that is not positive and finite.
std::vector<float> make_gaussian_kernel(int kr, int max_radius, double sigma);

// Copies the kr entries of make_gaussian_kernel(kr, max_radius, sigma) into `out`.
void compute_gaussian_kernel(int kr, int max_radius, float* out, double sigma);

// Writes the kr running sums (compute_kernel_sum) of make_gaussian_kernel(kr, max_radius,
// sigma) into `out`.
void compute_gaussian_kernel_sum(int kr, int max_radius, float* out, double sigma);

// sums[i] = 0.5 + 0.5 * kernel[0] - (kernel[0] + ... + kernel[i]), accumulated in double and
// rounded to float: for a sum-normalised kernel, the one-sided mass beyond offset i. Empty for
// n <= 0.
std::vector<float> compute_kernel_sum(const float* kernel, int n);

// Fills the 3 * block_size entries of the downscaling kernel, the quadratic B-spline sampled
// at i / block_size and scaled by 1 / block_size (its entries sum to 1), centred on index
// (3 * block_size) / 2. `kernel` must hold zeros: for an even block size entry 0 is not
// written.
void compute_downscale_kernel(int block_size, float* kernel);

// Fills the 4 * block_size entries of the upscaling kernel, the cubic B-spline sampled at
// i / block_size, centred on index 2 * block_size. Entry 0 (where the spline is 0) is not
// written; `kernel` must hold zeros. For every phase p the four entries
// (t + 1) * block_size - 1 - p, t = 0..3, sum to 1.
void compute_upscale_kernel(int block_size, float* kernel);

// out[x] for x in [0, n): the symmetric convolution of `padded`, which holds kr - 1 values,
// the n values of the line and kr - 1 values, centred on padded[x + kr - 1]. In single
// precision: acc = padded[c] * kernel[0], then for i = 1 .. kr - 1 in order
// acc += kernel[i] * padded[c - i] + kernel[i] * padded[c + i] (both products formed, added,
// and the pair added). `out` must not overlap `padded`.
void convolve_line_to_buffer(const float* padded, int n, float* out, const float* kernel, int kr);

// The same convolution of an unpadded line of n values, where every tap outside the line
// reads the end pixel: the weight that falls outside is taken from the running kernel sums
// `sums` (compute_kernel_sum) instead of tap by tap. Near the ends each product is added on
// its own, left before right; in the middle the two products of an offset are added as one
// pair. Writes nothing for n <= 0 or kr <= 0.
void convolve_line_with_kernel_sum(const float* line, int n, float* out, const float* kernel,
                                   const float* sums, int kr);

}  // namespace telv::image_proc::guassian_blur::internal
