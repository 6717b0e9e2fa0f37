/*
 * Builds the weight tables of a separable Gaussian blur and of B-spline down- and upscaling, and
 * runs the Gaussian along one line. make_gaussian_kernel samples one side of the Gaussian and
 * normalises it; the compute_ wrappers copy it, or the tail sums of compute_kernel_sum, into
 * caller buffers of kr floats. A line is convolved either padded, through
 * detail::symmetric_sum_padded, or unpadded, where the tail sums times the first or last value
 * stand in for taps off the line.
 */
#include "image_proc/guassian_blur_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "guassian_blur_lines_detail.h"
#include "utils/logger.h"

namespace telv::image_proc::guassian_blur::internal {

std::vector<float> make_gaussian_kernel(int kr, int max_radius, double sigma) {
    // The negated test also refuses a NaN sigma; a refused kernel comes back empty, so the
    // wrappers write nothing.
    if (kr <= 0 || max_radius <= 0 || !(sigma > 0.0) || !std::isfinite(sigma)) {
        TELV_LOG_ERROR("refused a guassian kernel of {} entries, radius limit {} and sigma {}", kr,
                       max_radius, sigma);
        return {};
    }
    std::vector<float> k(static_cast<std::size_t>(kr), 0.0f);
    const int limit = std::min(max_radius, kMaxGaussianEntries);
    const int n = std::min(kr, limit);
    for (int i = 0; i < n; ++i) {
        const double d = i;
        // Unnormalised, with k[0] = 1; sigma 1 gives 1, 0.6065, 0.1353 for i = 0, 1, 2.
        k[i] = static_cast<float>(std::exp(((-0.5 * d) * d / sigma) / sigma));
    }
    // Here kr cut the kernel short, so the tail is tapered and the entries rescaled so both sides
    // sum to 1; otherwise the limit cut it, and a fixed multiple of sigma divides instead.
    if (n < limit) {
        if (n > 3) {
            // Walk inwards from the end while sqrt(k[r]) / (n - r) keeps falling; past that
            // point a parabola (n - j)^2 * slope^2 brings the tail to 0 exactly at offset n.
            double slope = std::numeric_limits<double>::max();
            int r = n;
            while (r > n / 2) {
                --r;
                const float a = std::sqrt(k[r]) / static_cast<float>(n - r);
                if (a < slope) {
                    slope = a;
                } else {
                    break;
                }
            }
            // If the walk broke, slope came from r + 1, so the parabola meets k[r + 1] there and
            // k[n - 1] becomes slope squared.
            for (int j = r + 2; j < n; ++j) {
                k[j] = static_cast<float>(static_cast<double>((n - j) * (n - j)) * slope * slope);
            }
        }
        double sum = k[0];
        // Entries past 0 count twice, once per side. Sigma 1, kr 3 and a limit above 3: sum = 1 +
        // 2 * (0.6065 + 0.1353) = 2.4837, giving 0.4026, 0.2442, 0.0545.
        for (int i = 1; i < n; ++i) sum += static_cast<double>(k[i] + k[i]);
        for (int i = 0; i < n; ++i) k[i] = static_cast<float>(k[i] / sum);
    } else {
        const double density = sigma * 2.5066282746310002;
        for (int i = 0; i < n; ++i) k[i] = static_cast<float>(k[i] / density);
    }
    return k;
}

void compute_gaussian_kernel(int kr, int max_radius, float* out, double sigma) {
    const std::vector<float> k = make_gaussian_kernel(kr, max_radius, sigma);
    std::copy(k.begin(), k.end(), out);
}

void compute_gaussian_kernel_sum(int kr, int max_radius, float* out, double sigma) {
    const std::vector<float> k = make_gaussian_kernel(kr, max_radius, sigma);
    if (k.empty()) return;
    const std::vector<float> sums = compute_kernel_sum(k.data(), kr);
    std::copy(sums.begin(), sums.end(), out);
}

std::vector<float> compute_kernel_sum(const float* kernel, int n) {
    if (n <= 0 || kernel == nullptr) {
        TELV_LOG_ERROR("refused the running sums of a kernel of {} entries", n);
        return {};
    }
    std::vector<float> sums(static_cast<std::size_t>(n));
    // sums[i] is then the one-sided weight beyond distance i of a kernel summing to 1: the kernel
    // above gives 0.2987, 0.0545, about 0.
    double s = 0.5 + 0.5 * kernel[0];
    for (int i = 0; i < n; ++i) {
        s -= kernel[i];
        sums[i] = static_cast<float>(s);
    }
    return sums;
}

void compute_downscale_kernel(int block_size, float* kernel) {
    if (block_size <= 0) {
        TELV_LOG_ERROR("the block size can not be zero!");
        return;
    }
    const int b = block_size;
    // Only even b leaves index 0 to this line; for odd b the second loop overwrites it.
    kernel[0] = 0.0f;
    // 3b entries centred on c; b = 2 gives c = 3 and 0, 0.0625, 0.25, 0.375, 0.25, 0.0625, summing
    // to 1.
    const int c = (3 * b) / 2;
    const double inv = 1.0 / b;
    for (int i = 0; i <= b / 2; ++i) {
        const double x = i * inv;
        const float v = static_cast<float>((0.75 - x * x) * inv);
        kernel[c - i] = v;
        kernel[c + i] = v;
    }
    for (int i = b / 2 + 1; i < (3 * b + 1) / 2; ++i) {
        const double x = i * inv;
        // (1.5 - x)^2 / 2 scaled by 1 / b, the outer piece of the quadratic B-spline.
        const float v = static_cast<float>((((x - 1) * 0.5) * (x - 2) + 0.125) * inv);
        kernel[c - i] = v;
        kernel[c + i] = v;
    }
}

void compute_upscale_kernel(int block_size, float* kernel) {
    if (block_size <= 0) {
        TELV_LOG_ERROR("the block size must greater than zero!");
        return;
    }
    const int b = block_size;
    // Fills indices 1 .. 4b - 1 around c = 2b with the unscaled cubic B-spline at distance i / b;
    // b = 1 gives 1/6, 2/3, 1/6.
    const int c = 2 * b;
    const double inv = 1.0 / b;
    for (int i = 0; i < b; ++i) {
        const double x = i * inv;
        const float v = static_cast<float>(0.6666666666666666 - (x * x) * (1 - x * 0.5));
        kernel[c - i] = v;
        kernel[c + i] = v;
    }
    for (int i = b; i < 2 * b; ++i) {
        const double t = 2 - i * inv;
        const float v = static_cast<float>(((t * t) * t) * 0.16666666666666666);
        kernel[c - i] = v;
        kernel[c + i] = v;
    }
}

void convolve_line_to_buffer(const float* padded, int n, float* out, const float* kernel, int kr) {
    if (n <= 0 || kr <= 0) return;
    // The padded line holds kr - 1 values on each side of its n elements.
    detail::symmetric_sum_padded(padded + (kr - 1), kernel, kr, out, n);
}

void convolve_line_with_kernel_sum(const float* line, int n, float* out, const float* kernel,
                                   const float* sums, int kr) {
    if (n <= 0 || kr <= 0) return;
    const float first = line[0];
    const float last = line[n - 1];
    // Offsets in 64 bits: x + kr must not wrap for a kernel longer than the line.
    const std::ptrdiff_t len = n;
    const std::ptrdiff_t taps = kr;
    for (std::ptrdiff_t x = 0; x < len; ++x) {
        float acc = kernel[0] * line[x];
        // Taps past the left end weigh sums[x] in all and take the first value, as if it were
        // repeated; with a kernel longer than the line the next test can hold too.
        if (x < taps - 1) acc += sums[x] * first;
        if (x + taps > len) acc += sums[len - 1 - x] * last;
        if (x >= taps - 1 && x <= len - taps) {
            for (std::ptrdiff_t i = 1; i < taps; ++i) {
                acc += kernel[i] * line[x - i] + kernel[i] * line[x + i];
            }
        } else {
            for (std::ptrdiff_t i = 1; i < taps; ++i) {
                if (x - i >= 0) acc += kernel[i] * line[x - i];
                if (x + i < len) acc += kernel[i] * line[x + i];
            }
        }
        out[x] = acc;
    }
}

}  // namespace telv::image_proc::guassian_blur::internal
