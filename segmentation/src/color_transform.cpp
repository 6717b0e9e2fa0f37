/*
 * Converts a rectangle of an interleaved 3-byte RGB or BGR image into a one-channel float plane,
 * either as the optical-density sum or as one of the ColorTransformType conversions (single
 * channels, per-channel densities, hue, saturation, brightness, stain concentrations by colour
 * deconvolution, chromaticities and a few fixed formulas). Each public entry point checks the
 * colour space, channels, layouts and both rectangles, grows the output plane when it is too
 * small, and reads the pixels through detail::unshared_source. It then builds a RectJob and runs
 * one per-pixel function over its rows. Stain-specific transforms first test the stain set and
 * refuse before writing any pixel.
 */
#include "segmentation/color_transform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/mat_checks.h"
#include "plane_rect_detail.h"
#include "utils/log_site.h"
#include "utils/logger.h"

namespace telv::segmentation::color_transform {
namespace {

using core::base::Status;
using core::mat::ImageMat;
using core::mat::LayoutRight;
using stain::ColorDeconvolutionStains;
using utils::log::LogSite;

// One rectangle to convert: rows of the source (3 bytes a pixel) and of the output plane.
struct RectJob {
    // Interleaved bytes: the stride is the source width times 3, which holds only for the
    // 3-channel LayoutRight images the callers have checked.
    const std::uint8_t* source;  // first pixel of the rectangle
    std::ptrdiff_t source_stride;
    // Treated as a single-channel row-major plane, so destination pixel (x, y) sits at y *
    // output_stride + x.
    float* output;  // first pixel of the destination rectangle
    std::ptrdiff_t output_stride;
    int w;
    int h;
    // True swaps the red and blue byte offsets; green is at offset 1 either way.
    bool bgr;
};

// Example: a 100-pixel-wide source with x = 10, y = 2 starts 2 * 300 + 30 = 630 bytes in; a
// 64-wide output with dst (5, 3) starts 3 * 64 + 5 = 197 floats in.
RectJob make_job(const ImageMat<std::uint8_t>& source, int x, int y, ImageMat<float>& output,
                 int dst_x, int dst_y, int w, int h, ImageColorSpaceType color_space) {
    const std::ptrdiff_t source_stride = std::ptrdiff_t{source.width} * 3;
    const std::ptrdiff_t output_stride = output.width;
    // The stride is ptrdiff_t, so each row offset is formed in ptrdiff_t rather than int.
    return RectJob{source.data + y * source_stride + std::ptrdiff_t{x} * 3,
                   source_stride,
                   output.data + dst_y * output_stride + dst_x,
                   output_stride,
                   w,
                   h,
                   color_space == ImageColorSpaceType::BGR};
}

// out = fn(R, G, B) over the rectangle; the channel order is a template parameter so that the
// inner loop reads fixed offsets.
template <int kRed, int kBlue, typename Fn>
void transform_rows(const RectJob& job, Fn fn) {
    for (int i = 0; i < job.h; ++i) {
        // i * stride is formed in ptrdiff_t, as in make_job.
        const std::uint8_t* s = job.source + i * job.source_stride;
        float* o = job.output + i * job.output_stride;
        // s moves 3 bytes per pixel; kRed and kBlue are 0 and 2 or 2 and 0, and fn always receives
        // its arguments as (R, G, B).
        for (int j = 0; j < job.w; ++j, s += 3) o[j] = fn(s[kRed], s[1], s[kBlue]);
    }
}

template <typename Fn>
void transform_rect(const RectJob& job, Fn fn) {
    // BGR storage puts red at offset 2 and blue at offset 0.
    if (job.bgr) {
        transform_rows<2, 0>(job, fn);
    } else {
        transform_rows<0, 2>(job, fn);
    }
}

// The three optical-density tables of the full-transmission values.
struct DensityTables {
    double red[256];
    double green[256];
    double blue[256];

    // One 256-entry table per channel, each built from that channel's full-transmission value; 6
    // KB of doubles in all.
    DensityTables(double max_red, double max_green, double max_blue) {
        stain::build_optical_density_table(red, max_red);
        stain::build_optical_density_table(green, max_green);
        stain::build_optical_density_table(blue, max_blue);
    }
};

// Tables of T_c[v] * inv[...] for stain k, so that a concentration costs three lookups and two
// additions. Each product is the one the formula forms, so the sums are bit-identical to
// (T_R[R] * inv[k] + T_G[G] * inv[3 + k]) + T_B[B] * inv[6 + k].
struct ConcentrationTables {
    double red[256];
    double green[256];
    double blue[256];

    // matrix_inverse is indexed as a row-major 3 x 3, so entries k, 3 + k and 6 + k are column k:
    // the weights of the red, green and blue densities for stain k.
    ConcentrationTables(const ColorDeconvolutionStains& stains, int k) {
        const DensityTables od(stains.max_red, stains.max_green, stains.max_blue);
        const double* inv = stains.matrix_inverse;
        for (int v = 0; v < 256; ++v) {
            red[v] = od.red[v] * inv[k];
            green[v] = od.green[v] * inv[3 + k];
            blue[v] = od.blue[v] * inv[6 + k];
        }
    }

    // The parentheses keep the (red + green) + blue order of the formula, so the table sum rounds
    // the same way as the direct one.
    double operator()(int r, int g, int b) const { return (red[r] + green[g]) + blue[b]; }
};

void write_concentration(const RectJob& job, const ColorDeconvolutionStains& stains, int k) {
    // Builds the tables once per call (the DensityTables built inside the constructor are
    // temporary), then does three lookups per pixel.
    const ConcentrationTables c(stains, k);
    transform_rect(job, [&c](int r, int g, int b) { return static_cast<float>(c(r, g, b)); });
}

// 255 exp(-c), capped at 255 and kept unrounded.
void write_concentration_8bit(const RectJob& job, const ColorDeconvolutionStains& stains, int k) {
    const ConcentrationTables c(stains, k);
    transform_rect(job, [&c](int r, int g, int b) {
        // Example: a concentration of 0 gives 255 and 1 gives about 93.8; a negative concentration
        // exceeds 255 and is capped.
        const double v = 255.0 * std::exp(-c(r, g, b));
        return v > 255.0 ? 255.0f : static_cast<float>(v);
    });
}

// The largest channel scaled to 0..1; (255, 0, 0) gives 1.
float brightness(int r, int g, int b) { return static_cast<float>(std::max({r, g, b})) / 255.0f; }

// (max - min) / max in 0..1, with black defined as 0; (200, 100, 50) gives 150 / 200 = 0.75.
float saturation(int r, int g, int b) {
    const int cmax = std::max({r, g, b});
    if (cmax == 0) return 0.0f;
    return static_cast<float>(cmax - std::min({r, g, b})) / static_cast<float>(cmax);
}

// Hue in [0, 1), where 0 is red and grey (max == min) is 0; the three branches give sectors of
// width 2 before the multiplication by 1/6.
float hue(int r, int g, int b) {
    const int cmax = std::max({r, g, b});
    const int cmin = std::min({r, g, b});
    if (cmax == cmin) return 0.0f;
    const float q = 1.0f / static_cast<float>(cmax - cmin);
    const float rc = static_cast<float>(cmax - r) * q;
    const float gc = static_cast<float>(cmax - g) * q;
    const float bc = static_cast<float>(cmax - b) * q;
    float h;
    // Example (0, 255, 0): green is the maximum, rc = 1 and bc = 1, so h = 2 and the result is
    // 1/3.
    if (r == cmax) {
        h = bc - gc;
    } else if (g >= b) {
        h = (2.0f + rc) - bc;
    } else {
        h = (gc + 4.0f) - rc;
    }
    h *= 0.16666667f;
    // Example (255, 0, 128): h = 127/255 - 1 ≈ -0.502, times 1/6 ≈ -0.084, wrapped to ≈ 0.916.
    return h < 0.0f ? h + 1.0f : h;
}

// Share of one channel in R + G + B; black divides by 1 and gives 0. Example (100, 50, 50): red
// 0.5.
float chromaticity(int channel, int r, int g, int b) {
    const int sum = r + g + b;
    return static_cast<float>(channel) / static_cast<float>(sum == 0 ? 1 : sum);
}

// A stain-set test that fails logs for the operation and refuses the transform before any
// pixel is written.
Status::ErrorCode require_he(const ColorDeconvolutionStains& stains, const LogSite& site) {
    // Logs at the given site, so the message points at the transform that asked for the check.
    if (stains.is_valid_he_stains()) return Status::ErrorCode::Ok;
    TELV_LOG_AT_SITE(site, spdlog::level::err, "No valid H&E stains supplied!");
    return Status::ErrorCode::NotSupportedStainType;
}

Status::ErrorCode require_hdab(const ColorDeconvolutionStains& stains, const LogSite& site) {
    if (stains.is_valid_hdab_stains()) return Status::ErrorCode::Ok;
    TELV_LOG_AT_SITE(site, spdlog::level::err, "No valid H-DAB stains supplied!");
    return Status::ErrorCode::NotSupportedStainType;
}

// The transform dispatcher: one loop per kind, chosen once per call.
Status::ErrorCode run_transform(const RectJob& job, const ColorDeconvolutionStains& stains,
                                ColorTransformType kind, LogSite site = LogSite::here()) {
    using T = ColorTransformType;
    // One switch per call; each case runs its own row loop, so no per-pixel dispatch.
    switch (kind) {
        case T::Red:
            transform_rect(job, [](int r, int, int) { return static_cast<float>(r); });
            break;
        case T::Green:
            transform_rect(job, [](int, int g, int) { return static_cast<float>(g); });
            break;
        case T::Blue:
            transform_rect(job, [](int, int, int b) { return static_cast<float>(b); });
            break;
        case T::RedOD: {
            // A per-call table on the stack for the one channel this case reads.
            double t[256];
            stain::build_optical_density_table(t, stains.max_red);
            transform_rect(job, [&t](int r, int, int) { return static_cast<float>(t[r]); });
            break;
        }
        case T::GreenOD: {
            double t[256];
            stain::build_optical_density_table(t, stains.max_green);
            transform_rect(job, [&t](int, int g, int) { return static_cast<float>(t[g]); });
            break;
        }
        case T::BlueOD: {
            double t[256];
            stain::build_optical_density_table(t, stains.max_blue);
            transform_rect(job, [&t](int, int, int b) { return static_cast<float>(t[b]); });
            break;
        }
        case T::RGBMean:
            transform_rect(job, [](int r, int g, int b) {
                // Multiplies by the float nearest 1/3 instead of dividing; (255, 255, 255) gives
                // 255 within float rounding.
                return static_cast<float>(r + g + b) * 0.33333334f;
            });
            break;
        case T::Hue: transform_rect(job, hue); break;
        case T::Santuration: transform_rect(job, saturation); break;
        case T::Brightness: transform_rect(job, brightness); break;
        case T::Stain1: write_concentration(job, stains, 0); break;
        // Stain2 and DABHDAB both write column 1 without a stain-set test; the 8-bit DAB cases
        // below do test for H-DAB.
        case T::Stain2:
        case T::DABHDAB: write_concentration(job, stains, 1); break;
        case T::Stain3: write_concentration(job, stains, 2); break;
        case T::OpticalDensitySum: {
            // The same table sum as the use_table path of convert_pixels_to_optical_densities.
            const DensityTables t(stains.max_red, stains.max_green, stains.max_blue);
            transform_rect(job, [&t](int r, int g, int b) {
                return static_cast<float>((t.red[r] + t.green[g]) + t.blue[b]);
            });
            break;
        }
        case T::HematoxyinHE:
            // The stain test comes before write_concentration, so a refused set leaves the output
            // unwritten.
            TELV_RETURN_IF_ERROR(require_he(stains, site));
            write_concentration(job, stains, 0);
            break;
        case T::EosinHE:
            TELV_RETURN_IF_ERROR(require_he(stains, site));
            write_concentration(job, stains, 1);
            break;
        case T::HematoxylinHDAB:
            TELV_RETURN_IF_ERROR(require_hdab(stains, site));
            write_concentration(job, stains, 0);
            break;
        // Both enumerators of each 8-bit pair run the same test and the same write.
        case T::HematoxylinHE8bit:
        case T::HematoxylinHE8bitAlt:
            TELV_RETURN_IF_ERROR(require_he(stains, site));
            write_concentration_8bit(job, stains, 0);
            break;
        case T::DABHDAB8bit:
        case T::DABHDAB8bitAlt:
            TELV_RETURN_IF_ERROR(require_hdab(stains, site));
            write_concentration_8bit(job, stains, 1);
            break;
        case T::RedChromaticity:
            transform_rect(job, [](int r, int g, int b) { return chromaticity(r, r, g, b); });
            break;
        case T::GreenChromaticity:
            transform_rect(job, [](int r, int g, int b) { return chromaticity(g, r, g, b); });
            break;
        case T::BlueChromaticity:
            transform_rect(job, [](int r, int g, int b) { return chromaticity(b, r, g, b); });
            break;
        case T::GreenDividenByBlue:
            transform_rect(job, [](int, int g, int b) {
                // G / B only when B is at least 2; for B of 0 or 1 it writes G, which avoids the
                // division by zero.
                return b > 1 ? static_cast<float>(g) / static_cast<float>(b)
                             : static_cast<float>(g);
            });
            break;
        case T::Brown:
            transform_rect(job, [](int r, int g, int b) {
                // B - 0.3 (R + G), which is negative when red and green outweigh blue; (100, 100,
                // 200) gives 140.
                return static_cast<float>(b) - static_cast<float>(r + g) * 0.3f;
            });
            break;
        case T::White: transform_rect(job, [](int, int, int) { return 255.0f; }); break;
        case T::Black: transform_rect(job, [](int, int, int) { return 0.0f; }); break;
        default:  // Original, ODNormaized and values outside the enumeration
            TELV_LOG_AT_SITE(site, spdlog::level::err, "not supported color transform type {}",
                             static_cast<int>(kind));
            return Status::ErrorCode::NotSupportedColorTransformType;
    }
    return Status::ErrorCode::Ok;
}

// Only these two spaces are served; the only difference between them is the BGR flag of the job.
bool is_rgb_or_bgr(ImageColorSpaceType color_space) {
    return color_space == ImageColorSpaceType::RGB || color_space == ImageColorSpaceType::BGR;
}

}  // namespace

Status::ErrorCode convert_pixels_to_optical_densities(const ImageMat<std::uint8_t>& source, int x,
                                                      int y, ImageMat<float>& output, int dst_x,
                                                      int dst_y, double max_red, double max_green,
                                                      double max_blue, int w, int h,
                                                      ImageColorSpaceType color_space,
                                                      bool use_table) {
    // Checks in this order: colour space, 3 source channels, both layouts (UnexpectedMatLayout),
    // positive size, source rectangle, non-negative destination, then growth of the output.
    if (!is_rgb_or_bgr(color_space)) {
        TELV_LOG_INFO("not supported color space!");
        return Status::ErrorCode::NotSupportedColorSpace;
    }
    TELV_RETURN_IF_ERROR(core::mat::check_channels(source, 3, nullptr));
    if (source.layout != LayoutRight || output.layout != LayoutRight) {
        return Status::ErrorCode::UnexpectedMatLayout;
    }
    if (w <= 0 || h <= 0) {
        TELV_LOG_INFO("the h({})/w({}) of range is not postive....", h, w);
        return Status::ErrorCode::NonePositiveValueError;
    }
    if (!detail::rect_inside(x, y, w, h, source.width, source.height)) {
        TELV_LOG_INFO("the specify range is overflow...");
        return Status::ErrorCode::IndxOutofRange;
    }
    if (dst_x < 0 || dst_y < 0) {
        TELV_LOG_INFO("the specify range for converted image is overflow!");
        return Status::ErrorCode::IndxOutofRange;
    }
    // plane_holds fails when dst + (w, h) does not fit; grow_plane's error code is returned as is.
    if (!detail::plane_holds(output, dst_x, dst_y, w, h)) {
        TELV_LOG_INFO("the dst image's shape not satisfy the min required!");
        TELV_RETURN_IF_ERROR(detail::grow_plane(output, dst_x, dst_y, w, h));
    }
    ImageMat<std::uint8_t> copy;
    // `pixels` may point at `copy` instead of `source`; `copy` is a local, so the job is built and
    // run within this scope.
    const ImageMat<std::uint8_t>* pixels = detail::unshared_source(source, output, copy);
    if (pixels == nullptr) return Status::ErrorCode::InvalidMatShape;  // resize has logged

    const RectJob job = make_job(*pixels, x, y, output, dst_x, dst_y, w, h, color_space);
    // Both paths add the three densities as (R + G) + B; the table path builds 768 values once
    // instead of evaluating optical_density for every pixel.
    if (use_table) {
        const DensityTables t(max_red, max_green, max_blue);
        transform_rect(job, [&t](int r, int g, int b) {
            return static_cast<float>((t.red[r] + t.green[g]) + t.blue[b]);
        });
    } else {
        transform_rect(job, [=](int r, int g, int b) {
            return static_cast<float>(
                (stain::optical_density(r, max_red) + stain::optical_density(g, max_green)) +
                stain::optical_density(b, max_blue));
        });
    }
    return Status::ErrorCode::Ok;
}

Status::ErrorCode convert_pixels_to_optical_densities(const ImageMat<std::uint8_t>& source,
                                                      ImageMat<float>& output,
                                                      ImageColorSpaceType color_space,
                                                      bool use_table, double max_red,
                                                      double max_green, double max_blue) {
    // Whole-image form: the source rectangle is the full image, written at (0, 0).
    return convert_pixels_to_optical_densities(source, 0, 0, output, 0, 0, max_red, max_green,
                                               max_blue, source.width, source.height, color_space,
                                               use_table);
}

Status::ErrorCode get_transformed_pixels_impl(const ImageMat<std::uint8_t>& source, int x, int y,
                                              ImageMat<float>& output, int dst_x, int dst_y, int w,
                                              int h, ColorDeconvolutionStains stains,
                                              ColorTransformType kind,
                                              ImageColorSpaceType color_space) {
    // Check order differs from the density function: size and rectangles come before the layout
    // test, which reports MatLayoutMismatch, and the output must already have one channel.
    if (!is_rgb_or_bgr(color_space)) {
        TELV_LOG_INFO("only support rgb/bgr color format now!");
        return Status::ErrorCode::NotSupportedColorSpace;
    }
    TELV_RETURN_IF_ERROR(core::mat::check_channels(source, 3, nullptr));
    if (w <= 0 || h <= 0) return Status::ErrorCode::NonePositiveValueError;
    if (!detail::rect_inside(x, y, w, h, source.width, source.height)) {
        TELV_LOG_INFO("the source image's rect is overflow....");
        return Status::ErrorCode::IndxOutofRange;
    }
    if (dst_x < 0 || dst_y < 0) {
        TELV_LOG_INFO("the dst image's start position is negative which is not expected!");
        return Status::ErrorCode::IndxOutofRange;
    }
    if (source.layout != LayoutRight || output.layout != LayoutRight) {
        TELV_LOG_ERROR("here we require image has layout right order!");
        return Status::ErrorCode::MatLayoutMismatch;
    }
    // An output with another channel count is refused here, not reshaped.
    TELV_RETURN_IF_ERROR(core::mat::check_channels(output, 1, nullptr));
    if (!detail::plane_holds(output, dst_x, dst_y, w, h)) {
        TELV_LOG_INFO("allocate new buffer...");
        TELV_RETURN_IF_ERROR(detail::grow_plane(output, dst_x, dst_y, w, h));
    }
    ImageMat<std::uint8_t> copy;
    const ImageMat<std::uint8_t>* pixels = detail::unshared_source(source, output, copy);
    if (pixels == nullptr) return Status::ErrorCode::InvalidMatShape;  // resize has logged
    // An unsupported kind or a refused stain set returns after the output may already have been
    // grown, but with no pixel written.
    return run_transform(make_job(*pixels, x, y, output, dst_x, dst_y, w, h, color_space), stains,
                         kind);
}

Status::ErrorCode get_transformed_pixels(const ImageMat<std::uint8_t>& source, int x, int y,
                                         ImageMat<float>& output, int dst_x, int dst_y, int w,
                                         int h, ColorDeconvolutionStains stains,
                                         ColorTransformType kind, ImageColorSpaceType color_space) {
    // The stain set is taken by value and moved on to the implementation.
    return get_transformed_pixels_impl(source, x, y, output, dst_x, dst_y, w, h, std::move(stains),
                                       kind, color_space);
}

Status::ErrorCode get_transformed_pixels(const ImageMat<std::uint8_t>& source,
                                         ImageMat<float>& output, ColorDeconvolutionStains stains,
                                         ColorTransformType kind, ImageColorSpaceType color_space) {
    // Checks the channels before width and height are passed on as the rectangle, which the
    // implementation checks again.
    TELV_RETURN_IF_ERROR(core::mat::check_channels(source, 3, nullptr));
    return get_transformed_pixels_impl(source, 0, 0, output, 0, 0, source.width, source.height,
                                       std::move(stains), kind, color_space);
}

}  // namespace telv::segmentation::color_transform
