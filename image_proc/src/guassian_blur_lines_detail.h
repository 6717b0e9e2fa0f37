#pragma once

// The loops of the separable Gaussian over float lines. A pass along a row works on one padded
// line; the pass along the columns works on many columns at once, with a whole row of them as
// one "line" of values: the same element-wise formula, vectorised across the columns. Every
// output element gets the order of operations documented here, whatever the path.

namespace telv::image_proc::detail {

// out[j] = centre[j] * kernel[0], then for i = 1 .. kr - 1 in order
// out[j] += kernel[i] * left[i][j] + kernel[i] * right[i][j], for j in [0, n).
// left[i] / right[i] point at the values at distance i before / after the centre (entry 0 of
// both arrays is not read). `out` must not overlap the inputs.
void symmetric_sum(const float* centre, const float* const* left, const float* const* right,
                   const float* kernel, int kr, float* out, int n) noexcept;

// The same with the values at distance i at centre - i and centre + i: a padded line.
void symmetric_sum_padded(const float* centre, const float* kernel, int kr, float* out,
                          int n) noexcept;

// One reduced sample per element: with d the 3 * r downscaling weights and rows[t] the input
// at kernel position t, out[j] = (a1 + a2) + a3 where a1, a2 and a3 each start at 0 and add
// d[t] * rows[t][j] for t in [0, r), [r, 2r) and [2r, 3r) in increasing t.
void downscale_rows(const float* const* rows, const float* downscale, int r, float* out,
                    int n) noexcept;

// out[j] = ((rows[0][j] * w[0] + rows[1][j] * w[1]) + rows[2][j] * w[2]) + rows[3][j] * w[3]:
// the cubic B-spline interpolation of four smoothed reduced samples.
void upscale_rows(const float* const* rows, const float* weights, float* out, int n) noexcept;

// The downscaling of one line: `source` holds the line's values from position p0 = -3r - c
// (c = 3r div 2) on, edge-replicated so that every read is valid, and out[m] for m in [0, m_count)
// is the sample centred on position (m - 3) * r, with the partial sums of downscale_rows.
void downscale_line(const float* source, const float* downscale, int r, float* out,
                    int m_count) noexcept;

// The upscaling of one line of `length` pixels from its smoothed reduced samples (sample j at
// position (j - 3) * r): pixel x takes samples q - 2 .. q + 1 with q = (x + 4r - 1) div r and
// the weights of phase p = (x + 4r - 1) mod r, combined as in upscale_rows.
void upscale_line(const float* smoothed, const float* upscale, int r, float* out,
                  int length) noexcept;

}  // namespace telv::image_proc::detail
