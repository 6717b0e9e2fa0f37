/*
 * Implements the line loops declared in guassian_blur_lines_detail.h. Three loop structs each have
 * a run templated on a vector byte width kBytes and are started through simd::run_vectorised: a
 * pass over whole vectors of W lanes, then a scalar pass over the rest, both keeping the same
 * per-element order of operations. The two symmetric_sum entry points share one loop and differ
 * only in the taps adapter that says where the values at distance i live; downscale_line and
 * upscale_line are plain scalar loops over a single line.
 */
#include <cstddef>

#include "core/simd.h"
#include "guassian_blur_lines_detail.h"

namespace telv::image_proc::detail {

namespace {

namespace simd = core::simd;
using simd::vec_at;

// Where the two values at distance i from element x lie: a padded line holds them around x,
// the column pass finds them in separate rows.
struct PaddedLineTaps {
    const float* centre;
    const float* left(int i) const noexcept { return centre - i; }
    const float* right(int i) const noexcept { return centre + i; }
};
struct RowTaps {
    const float* centre;
    const float* const* lefts;
    const float* const* rights;
    // The loop adds x to these row pointers, so each must address the element matching centre[0].
    const float* left(int i) const noexcept { return lefts[i]; }
    const float* right(int i) const noexcept { return rights[i]; }
};

// Four vectors at a time keep their accumulators in registers while the kernel loop runs.
struct SymmetricSumLoop {
    template <int kBytes, typename Taps>
    TELV_VECTOR_LOOP void run(Taps taps, const float* kernel, int kr, float* out, int n) noexcept {
        constexpr int W = simd::kLanes<float, kBytes>;
        using V = simd::Vec<float, kBytes>;
        const float k0 = kernel[0];
        const float* centre = taps.centre;
        int x = 0;
        // Four independent accumulators per block; n = 37 with W = 8 runs this block once for 0 ..
        // 31, no single vector, then the scalar loop for 32 .. 36.
        for (; x + 4 * W <= n; x += 4 * W) {
            V a0 = vec_at<kBytes>(centre + x) * k0;
            V a1 = vec_at<kBytes>(centre + x + W) * k0;
            V a2 = vec_at<kBytes>(centre + x + 2 * W) * k0;
            V a3 = vec_at<kBytes>(centre + x + 3 * W) * k0;
            // The kernel loop runs inside the block so every accumulator takes its terms in order
            // i = 1 .. kr - 1, as the scalar tail does.
            for (int i = 1; i < kr; ++i) {
                const float w = kernel[i];
                const float* l = taps.left(i) + x;
                const float* r = taps.right(i) + x;
                // The two products are added to each other before the accumulator, the same
                // grouping as the scalar line below.
                a0 += w * vec_at<kBytes>(l) + w * vec_at<kBytes>(r);
                a1 += w * vec_at<kBytes>(l + W) + w * vec_at<kBytes>(r + W);
                a2 += w * vec_at<kBytes>(l + 2 * W) + w * vec_at<kBytes>(r + 2 * W);
                a3 += w * vec_at<kBytes>(l + 3 * W) + w * vec_at<kBytes>(r + 3 * W);
            }
            vec_at<kBytes>(out + x) = a0;
            vec_at<kBytes>(out + x + W) = a1;
            vec_at<kBytes>(out + x + 2 * W) = a2;
            vec_at<kBytes>(out + x + 3 * W) = a3;
        }
        for (; x + W <= n; x += W) {
            V a = vec_at<kBytes>(centre + x) * k0;
            for (int i = 1; i < kr; ++i) {
                const float w = kernel[i];
                a += w * vec_at<kBytes>(taps.left(i) + x) + w * vec_at<kBytes>(taps.right(i) + x);
            }
            vec_at<kBytes>(out + x) = a;
        }
        for (; x < n; ++x) {
            float a = centre[x] * k0;
            for (int i = 1; i < kr; ++i) {
                a += kernel[i] * taps.left(i)[x] + kernel[i] * taps.right(i)[x];
            }
            out[x] = a;
        }
    }
};

struct DownscaleRowsLoop {
    template <int kBytes>
    TELV_VECTOR_LOOP void run(const float* const* rows, const float* downscale, int r, float* out,
                              int n) noexcept {
        constexpr int W = simd::kLanes<float, kBytes>;
        using V = simd::Vec<float, kBytes>;
        int x = 0;
        for (; x + W <= n; x += W) {
            V third[3];
            for (int part = 0; part < 3; ++part) {
                // Each third starts from zero, the same start as the scalar tail and
                // downscale_line.
                V a = {};
                for (int t = part * r; t < (part + 1) * r; ++t) {
                    a += downscale[t] * vec_at<kBytes>(rows[t] + x);
                }
                third[part] = a;
            }
            vec_at<kBytes>(out + x) = (third[0] + third[1]) + third[2];
        }
        for (; x < n; ++x) {
            float third[3];
            for (int part = 0; part < 3; ++part) {
                float a = 0.0f;
                for (int t = part * r; t < (part + 1) * r; ++t) a += downscale[t] * rows[t][x];
                third[part] = a;
            }
            out[x] = (third[0] + third[1]) + third[2];
        }
    }
};

struct UpscaleRowsLoop {
    template <int kBytes>
    TELV_VECTOR_LOOP void run(const float* const* rows, const float* weights, float* out,
                              int n) noexcept {
        constexpr int W = simd::kLanes<float, kBytes>;
        const float w0 = weights[0];
        const float w1 = weights[1];
        const float w2 = weights[2];
        const float w3 = weights[3];
        const float* s0 = rows[0];
        const float* s1 = rows[1];
        const float* s2 = rows[2];
        const float* s3 = rows[3];
        int x = 0;
        for (; x + W <= n; x += W) {
            vec_at<kBytes>(out + x) = ((vec_at<kBytes>(s0 + x) * w0 + vec_at<kBytes>(s1 + x) * w1) +
                                       vec_at<kBytes>(s2 + x) * w2) +
                                      vec_at<kBytes>(s3 + x) * w3;
        }
        for (; x < n; ++x) out[x] = ((s0[x] * w0 + s1[x] * w1) + s2[x] * w2) + s3[x] * w3;
    }
};

}  // namespace

void symmetric_sum(const float* centre, const float* const* left, const float* const* right,
                   const float* kernel, int kr, float* out, int n) noexcept {
    // The caller's left and right arrays are wrapped as they are; the loop reads entries 1 .. kr -
    // 1 of each.
    simd::run_vectorised<SymmetricSumLoop>(RowTaps{centre, left, right}, kernel, kr, out, n);
}

void symmetric_sum_padded(const float* centre, const float* kernel, int kr, float* out,
                          int n) noexcept {
    // Here centre - i and centre + i must lie inside the caller's padded line for every i < kr.
    simd::run_vectorised<SymmetricSumLoop>(PaddedLineTaps{centre}, kernel, kr, out, n);
}

void downscale_rows(const float* const* rows, const float* downscale, int r, float* out,
                    int n) noexcept {
    simd::run_vectorised<DownscaleRowsLoop>(rows, downscale, r, out, n);
}

void upscale_rows(const float* const* rows, const float* weights, float* out, int n) noexcept {
    simd::run_vectorised<UpscaleRowsLoop>(rows, weights, out, n);
}

// Sample m reads blocks m, m + 1 and m + 2 of r positions; the three partial sums of a sample
// are independent chains, so the scalar loop keeps several in flight.
void downscale_line(const float* source, const float* downscale, int r, float* out,
                    int m_count) noexcept {
    for (int m = 0; m < m_count; ++m) {
        // The offset is formed in ptrdiff_t so m * r does not wrap in int; out[m] reads source[m r
        // .. m r + 3r - 1], so r = 2 reads 0 .. 5 for m = 0 and 2 .. 7 for m = 1.
        const float* block = source + static_cast<std::ptrdiff_t>(m) * r;
        float third[3];
        for (int part = 0; part < 3; ++part) {
            float a = 0.0f;
            for (int t = part * r; t < (part + 1) * r; ++t) a += downscale[t] * block[t];
            third[part] = a;
        }
        out[m] = (third[0] + third[1]) + third[2];
    }
}

void upscale_line(const float* smoothed, const float* upscale, int r, float* out,
                  int length) noexcept {
    // i = x + 4r - 1 starts at q = 3, p = r - 1 and advances one phase per pixel.
    int q = 3;
    int p = r - 1;
    for (int x = 0; x < length; ++x) {
        // Phase p picks four weights r apart. With r = 2, x = 0 has q = 3, p = 1 and takes samples
        // 1 .. 4 with weights 0, 2, 4, 6; at x = 1 p has wrapped to 0 and q is 4, so samples 2 ..
        // 5 take weights 1, 3, 5, 7.
        out[x] =
            ((smoothed[q - 2] * upscale[r - 1 - p] + smoothed[q - 1] * upscale[2 * r - 1 - p]) +
             smoothed[q] * upscale[3 * r - 1 - p]) +
            smoothed[q + 1] * upscale[4 * r - 1 - p];
        // Every r pixels q steps on by one sample.
        if (++p == r) {
            p = 0;
            ++q;
        }
    }
}

}  // namespace telv::image_proc::detail
