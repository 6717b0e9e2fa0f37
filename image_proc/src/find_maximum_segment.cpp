// The 8-bit height image the particle segmentation grows in, and the flattening of the maxima
// that were not accepted.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/mat_checks.h"
#include "core/simd.h"
#include "find_maximum_detail.h"

namespace telv::image_proc::detail {
namespace {

// std::round, inline: half away from zero, NaN and infinities as they are. A zero keeps no
// sign, which the level, offset by 1, never shows. The library call took a fifth of the 8-bit
// image of a 2048 x 2048 distance map (1.2 M pixels in its nuclei).
double round_half_away(double x) noexcept {
    constexpr double kWhole = 4503599627370496.0;  // 2^52: from here on every double is whole
    if (!(std::fabs(x) < kWhole)) return x;
    const double whole = static_cast<double>(static_cast<std::int64_t>(x));
    const double rest = x - whole;  // exact
    if (rest >= 0.5) return whole + 1.0;
    if (rest <= -0.5) return whole - 1.0;
    return whole;
}

// Level 1 to 254 of a map value: the value less the offset, rounded half away from zero before
// it is scaled (on purpose), plus 1, truncated; NaN counts as the lowest level.
std::uint8_t height_level(double v, double offset, double factor) noexcept {
    const double t = round_half_away(v - offset) * factor + 1.0;
    if (!(t >= 1.0)) return 1;
    if (t >= 255.0) return 254;
    return static_cast<std::uint8_t>(t);
}

// The level of a pixel with its flags, 0 below the threshold.
std::uint8_t pixel_level(double v, std::uint8_t flags, double offset, double factor,
                         double threshold) noexcept {
    if (threshold > v) return 0;  // also when there is no threshold
    return (flags & PeakArea) ? 255 : height_level(v, offset, factor);
}

// Levels of n contiguous pixels, a vector of doubles at a time with the double operations of
// pixel_level lane by lane; the rounding takes the whole part by adding and taking off 2^52,
// which is exact below 2^52. Vectors below the threshold alone, most of a distance map, are only
// stored. The pixels after the last whole vector are left to the caller.
struct LevelsRowLoop {
    template <int kBytes>
    TELV_VECTOR_LOOP void run(const float* values, const std::uint8_t* flags, std::uint8_t* out,
                              int n, double offset, double factor, double threshold) noexcept {
        using D = core::simd::Vec<double, kBytes>;
        using Floats = core::simd::Vec<float, kBytes / 2>;
        using Levels = core::simd::Vec<std::int32_t, kBytes / 2>;
        constexpr int kLanes = core::simd::kLanes<double, kBytes>;
        constexpr double kWhole = 4503599627370496.0;  // 2^52
        const D zero{};
        for (int x = 0; x + kLanes <= n; x += kLanes) {
            Floats narrow;
            core::simd::load_into(narrow, values + x);
            const D v = __builtin_convertvector(narrow, D);
            const auto below = threshold > v;
            if (!core::simd::any_lane(~below)) {
                std::memset(out + x, 0, kLanes);
                continue;
            }
            // round_half_away
            const D t0 = v - offset;
            const D magnitude = t0 < 0.0 ? -t0 : t0;
            D whole = (magnitude + kWhole) - kWhole;
            whole = whole > magnitude ? whole - 1.0 : whole;
            whole = t0 < 0.0 ? -whole : whole;
            const D rest = t0 - whole;
            D rounded = rest >= 0.5 ? whole + 1.0 : (rest <= -0.5 ? whole - 1.0 : whole);
            rounded = magnitude < kWhole ? rounded : t0;
            // height_level
            const D t = rounded * factor + 1.0;
            D level = t >= 255.0 ? zero + 254.0 : t;
            level = t >= 1.0 ? level : zero + 1.0;
            level = below ? zero : level;
            const Levels whole_level = __builtin_convertvector(level, Levels);
            std::uint8_t bytes[kLanes];
            std::memcpy(bytes, flags + x, kLanes);
            for (int i = 0; i < kLanes; ++i) {
                const bool peak = whole_level[i] != 0 && (bytes[i] & PeakArea) != 0;
                bytes[i] = peak ? std::uint8_t{255} : std::uint8_t(whole_level[i]);
            }
            std::memcpy(out + x, bytes, kLanes);
        }
    }
};

}  // namespace

void make_8bit_mat(const ImageMat<float>& map, const ImageMat<std::uint8_t>& types,
                   ImageMat<std::uint8_t>& out, bool is_edm, float global_min, float global_max,
                   double threshold) {
    // 1/506 - 1e-6: the lowest level starts half a level below the minimum.
    constexpr double kOffsetShare = 0.001975284584980237;
    double offset = 0.0;
    double factor = 0.0;
    if (is_edm) {
        offset = 1.0 - kOffsetShare * (double(global_max) - 1.0);
        factor = 253.0 / (double(global_max) - 1.0);
        if (factor > 1.0) factor = 1.0;  // a distance map is never stretched
        threshold = 0.5;
    } else {
        const double min_value = threshold == kNoMaximaThreshold ? double(global_min) : threshold;
        offset = min_value - kOffsetShare * (double(global_max) - min_value);
        factor = 253.0 / (double(global_max) - min_value);
    }
    if (core::mat::check_channels(map, 1, "the channels of distance mat should be 1 ,but got {}") !=
        core::base::Status::ErrorCode::Ok) {
        return;
    }
    if (!out.resize(map.height, map.width, 1, true)) return;
    const PixelView<const float> values = view_of(map);
    const PixelView<const std::uint8_t> flags = view_of(types);
    const PixelView<std::uint8_t> levels = view_of(out);
    const bool contiguous = values.col_step == 1 && flags.col_step == 1 && levels.col_step == 1;
    const int width = values.grid.width;
    for (int y = 0; y < values.grid.height; ++y) {
        int x = 0;
        if (contiguous) {
            const int lanes = core::simd::run_vectorised_lanes<double>();
            x = width / lanes * lanes;
            core::simd::run_vectorised<LevelsRowLoop>(&values.pixel(0, y), &flags.pixel(0, y),
                                                      &levels.pixel(0, y), x, offset, factor,
                                                      threshold);
        }
        for (; x < width; ++x) {
            levels.pixel(x, y) =
                pixel_level(values.pixel(x, y), flags.pixel(x, y), offset, factor, threshold);
        }
    }
}

void remove_irrelevant_maxima(ImageMat<std::uint8_t>& out, ImageMat<std::uint8_t>& types,
                              const std::vector<MaxPoint>& maxima, MaximaPoint* list) {
    // Plain copies of the images' fields stay in registers across the byte stores.
    const PixelView<std::uint8_t> levels = view_of(out);
    const PixelView<std::uint8_t> flags = view_of(types);
    const Grid grid = levels.grid;
    for (auto it = maxima.rbegin(); it != maxima.rend(); ++it) {
        std::uint8_t& start = flags.pixel(it->x, it->y);
        if (start & (PeakArea | Lowered)) continue;
        int level = levels.pixel(it->x, it->y);
        list[0] = MaximaPoint{it->x, it->y};
        start |= Queued;
        std::ptrdiff_t length = 1;
        std::ptrdiff_t last_length = 1;
        // Lower the level one step at a time, collecting what lies at or above it, until the
        // collected pixels touch an accepted area or one lowered before at this level.
        for (;;) {
            bool saddle = false;
            for (std::ptrdiff_t i = 0; i < length && !saddle; ++i) {
                visit_neighbours(grid, list[i].x, list[i].y, [&](int nx, int ny) {
                    std::uint8_t& type = flags.pixel(nx, ny);
                    if (type & Queued) return true;
                    const bool high = levels.pixel(nx, ny) >= level;
                    saddle = (type & PeakArea) || ((type & Lowered) && high);
                    if (!saddle && (type & Lowered) == 0 && high) {
                        list[length++] = MaximaPoint{nx, ny};
                        type |= Queued;
                    }
                    return !saddle;
                });
            }
            if (saddle || level == 0) break;
            last_length = length;
            --level;
        }
        for (std::ptrdiff_t i = 0; i < length; ++i) {
            flags.pixel(list[i].x, list[i].y) &= std::uint8_t(~Queued);
        }
        for (std::ptrdiff_t i = 0; i < last_length; ++i) {
            levels.pixel(list[i].x, list[i].y) = std::uint8_t(level);
            flags.pixel(list[i].x, list[i].y) |= Lowered;
        }
    }
}

}  // namespace telv::image_proc::detail
