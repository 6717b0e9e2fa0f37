#include "segmentation/watershed_cell_detection_utils.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

#include "utils/logger.h"

namespace telv::segmentation::watershed_cell_detection {
namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kMaxOverlap = 64;

// Saturating unsigned arithmetic: an estimate for absurd sizes says "everything", never wraps.
std::size_t sat_mul(std::size_t a, std::size_t b) {
    std::size_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kSizeMax : r;
}

std::size_t sat_add(std::size_t a, std::size_t b) {
    std::size_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? kSizeMax : r;
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// trunc(v) for a non-negative double, saturating where size_t ends.
std::size_t sat_from_double(double v) {
    // 2^64 is exactly representable; every double below it converts.
    if (!(v < 18446744073709551616.0)) return kSizeMax;
    return static_cast<std::size_t>(v);
}

}  // namespace

double compute_averaged_micron_pixel_size(double h_pixel_size, double w_pixel_size) {
    return (h_pixel_size + w_pixel_size) * 0.5;
}

double compute_downsample_factor(double micron_pixel_size, double preferred_micon_pixel_size,
                                 bool /*apply_log2*/) {
    // Detection always runs at the image's own resolution; only a NaN ratio comes through.
    const double ratio = preferred_micon_pixel_size / micron_pixel_size;
    return ratio > 1.0 ? 1.0 : std::max(ratio, 1.0);
}

void divide_micron_pixel_size(WatershedRunningParams& watershed_params, double pixel_size) {
    if (pixel_size <= 0.0) return;
    const double area = pixel_size * pixel_size;
    watershed_params.background_radius /= pixel_size;
    watershed_params.median_radius /= pixel_size;
    watershed_params.guassian_sigma /= pixel_size;
    watershed_params.polygon_min_area /= area;
    watershed_params.polygon_max_area /= area;
    watershed_params.cell_expansion_radius /= pixel_size;
}

std::size_t compute_overlap(bool have_micron_pixel_size, double micon_pixel_size,
                            double cell_expansion_radius) {
    const bool expands = wants_cells(cell_expansion_radius);
    if (!have_micron_pixel_size) return expands ? 25 : 10;
    // Without a usable pixel size the overlap is the widest one allowed.
    if (!(micon_pixel_size > 0.0)) return kMaxOverlap;
    const double reach = expands ? cell_expansion_radius + 10.0 : 10.0;
    const double overlap = 2.0 * (reach / micon_pixel_size);
    if (!(overlap < static_cast<double>(kMaxOverlap))) return kMaxOverlap;
    return static_cast<std::size_t>(overlap);
}

std::size_t estimate_min_required_memory(std::size_t height, std::size_t width,
                                         std::size_t chunk_size, std::size_t parallel,
                                         bool is_fixed) {
    if (height == 0 || width == 0 || chunk_size == 0 || parallel == 0) {
        TELV_LOG_ERROR("fail to estimate with invalid values....");
        return 0;
    }
    const std::size_t hardware = std::thread::hardware_concurrency();
    const std::size_t threads = std::min({chunk_size, parallel, hardware});

    std::size_t tile_pixels = 0;
    if (is_fixed) {
        tile_pixels = sat_mul(chunk_size, chunk_size);
    } else {
        const std::size_t tile_h = ceil_div(height, ceil_div(height, chunk_size));
        const std::size_t tile_w = ceil_div(width, ceil_div(width, chunk_size));
        tile_pixels = sat_mul(tile_h, tile_w);
    }
    // P * 0.25 * 12.0 is formed in double, then 21 bytes a pixel are added: 24 bytes a pixel
    // for any tile below 2^53 pixels.
    const std::size_t per_thread = sat_add(
        sat_from_double(static_cast<double>(tile_pixels) * 0.25 * 12.0), sat_mul(21, tile_pixels));
    // One term of 4 MiB per unit of tile side, kept as the run plans it.
    const std::size_t side_term = chunk_size > (kSizeMax >> 22) ? kSizeMax : chunk_size << 22;
    const std::size_t result = sat_add(sat_mul(threads, per_thread), side_term);
    TELV_LOG_INFO("the estimate need buffer size for runtime is {}MB",
                  static_cast<double>(result) * (1.0 / 1048576.0));
    return result;
}

}  // namespace telv::segmentation::watershed_cell_detection
