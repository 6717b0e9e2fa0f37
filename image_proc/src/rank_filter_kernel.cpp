#include <cmath>
#include <cstdint>
#include <vector>

#include "rank_filter_detail.h"

namespace telv::image_proc::detail {
namespace {

using core::mat::kInt32Max;

// The squared radius of the discrete disc. The two special ranges keep the 13- and 29-cell
// kernels that int(radius^2) + 1 would otherwise skip.
int squared_radius(double radius) {
    if (radius >= 1.5 && radius < 1.75) return 4;
    if (radius >= 2.5 && radius < 2.85) return 9;
    return static_cast<int>(radius * radius) + 1;
}

// int(sqrt(v + 1e-10)): the 1e-10 keeps an exact square from truncating one short.
int int_sqrt(int v) { return static_cast<int>(std::sqrt(static_cast<double>(v) + 1e-10)); }

// The half-width dx of the disc's line dy rows from its centre (|dy| <= the kernel radius).
int line_half_width(int r2, int dy) { return int_sqrt(r2 - dy * dy); }

}  // namespace

bool radius_fits_kernel(double radius) {
    // NaN and infinities fail the comparison; int(radius^2) + 1 must stay within int32.
    return radius * radius < static_cast<double>(kInt32Max);
}

int kernel_radius_of(double radius) { return int_sqrt(squared_radius(radius)); }

bool line_cache_fits(double radius, int width) {
    const std::int64_t k = kernel_radius_of(radius);
    const std::int64_t cache_width = width + 2 * k;
    // n_points <= k_height * (2k + 1) <= k_height * cache_width, so it fits as well.
    return (2 * k + 1) * cache_width <= kInt32Max;
}

bool kernel_reaches_whole_plane(double radius, int height, int width) {
    const int r2 = squared_radius(radius);
    const int farthest_row = height - 1;
    if (int_sqrt(r2) < farthest_row) return false;
    // The lines shorten away from the centre: the one farthest_row rows off is the shortest that
    // must span the width.
    return line_half_width(r2, farthest_row) >= width - 1;
}

std::vector<int> make_line_radii(double radius) {
    const int r2 = squared_radius(radius);
    const int k_radius = int_sqrt(r2);
    const int k_height = 2 * k_radius + 1;
    std::vector<int> radii(2 * static_cast<std::size_t>(k_height) + 2);
    radii[2 * k_radius] = -k_radius;
    radii[2 * k_radius + 1] = k_radius;
    int n_points = 2 * k_radius + 1;
    for (int dy = 1; dy <= k_radius; ++dy) {
        const int dx = line_half_width(r2, dy);
        radii[2 * (k_radius - dy)] = -dx;
        radii[2 * (k_radius - dy) + 1] = dx;
        radii[2 * (k_radius + dy)] = -dx;
        radii[2 * (k_radius + dy) + 1] = dx;
        n_points += 4 * dx + 2;
    }
    radii[2 * k_height] = n_points;
    radii[2 * k_height + 1] = k_radius;
    return radii;
}

RankKernel make_rank_kernel(double radius) {
    RankKernel kernel;
    kernel.line_radii = make_line_radii(radius);
    const std::size_t size = kernel.line_radii.size();
    kernel.n_points = kernel.line_radii[size - 2];
    kernel.k_radius = kernel.line_radii[size - 1];
    kernel.k_height = 2 * kernel.k_radius + 1;
    return kernel;
}

std::vector<int> make_cache_pointers(const std::vector<int>& line_radii, int cache_width,
                                     int k_radius) {
    const int k_height = 2 * k_radius + 1;
    std::vector<int> pointers(2 * static_cast<std::size_t>(k_height));
    for (int i = 0; i < k_height; ++i) {
        const int line_start = i * cache_width + k_radius;
        pointers[2 * i] = line_start + line_radii[2 * i];
        pointers[2 * i + 1] = line_start + line_radii[2 * i + 1];
    }
    return pointers;
}

}  // namespace telv::image_proc::detail
