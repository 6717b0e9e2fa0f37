#include "image_proc/guassian_blur.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/mat_checks.h"
#include "core/pixel_types.h"
#include "filter_scratch_detail.h"
#include "guassian_blur_lines_detail.h"
#include "image_proc/guassian_blur_kernel.h"
#include "utils/logger.h"

namespace telv::image_proc {
namespace {

using core::base::Status;
using core::mat::ImageMat;
using core::mat::LayoutRight;
namespace kernels = guassian_blur::internal;

// Multiples of sigma at which a kernel ends: sqrt(-2 ln 0.002) and sqrt(-2 ln 0.0002), the
// thresholds taken in single precision. Integer rows tolerate the coarser one because they
// are rounded back to integers in the end.
constexpr double kIntegerAccuracy = 3.5255093393507675;
constexpr double kFloatAccuracy = 4.127273486620038;
// Above this sigma a pass blurs a reduced copy of each line.
constexpr double kReduceAbove = 8.5;
constexpr double kInt32Max = static_cast<double>(core::mat::kInt32Max);

// The columns pass works on strips of columns as wide as keeps its scratch within this many
// bytes, so that the rows a strip re-reads stay in the L2 cache. On a 2048 x 2048 tile budgets
// from 256 KiB to 4 MiB measured within the noise of one another (about 10%); 1 MiB is in the
// middle of that range.
constexpr std::size_t kStripBudgetBytes = std::size_t{1} << 20;
// Strip widths are whole blocks of the vector loops (4 vectors of 8 floats).
constexpr int kStripGranule = 32;

template <typename T>
constexpr double rows_accuracy() {
    return std::is_same_v<T, float> ? kFloatAccuracy : kIntegerAccuracy;
}

// What one pass does to each of its lines. It depends only on the sigma, the line length and
// the accuracy factor, so one plan serves every line and every channel of a call.
struct PassPlan {
    int length = 0;        // L: pixels per line
    bool reduces = false;  // the line is shrunk, blurred and expanded back
    int factor = 1;        // r: the reduction factor (1 when the pass does not reduce)
    int samples = 0;       // the line the Gaussian sees: M = ceil(L / r) + 6, or L
    int taps = 0;          // kernel entries applied
    std::vector<float> gaussian;
    std::vector<float> downscale;  // 3r weights when reducing
    std::vector<float> upscale;    // 4r weights when reducing
};

// False when the kernel of this sigma would not fit in 32 bits. All sizes are formed in double
// or 64 bits first: a huge sigma on a short line (where r is limited by the line length)
// gives a kernel of any length.
//
// The kernel has kr = ceil(A * s) + 1 entries, but only min(kr, samples + 1) of them are
// applied. Entries from `samples` on are 0 (the kernel is never filled past its line), and for
// such an offset i >= samples both taps of every pixel fall beyond the line's ends, so each of
// them adds the same 0 * first + 0 * last. Adding that value once more changes nothing (it is
// +0, -0 or NaN), so one such tap gives the bits of all kr - samples of them: a 3-pixel line
// with sigma 1e6 runs in microseconds instead of applying a million zero taps per pixel.
bool plan_pass(double sigma, int length, double accuracy, PassPlan& plan) {
    plan.length = length;
    double s = sigma;
    double samples = length;
    if (sigma > kReduceAbove) {
        const double quarter = std::floor(sigma * 0.25);
        const int r = quarter < length ? static_cast<int>(quarter) : length;
        const double r_squared = static_cast<double>(static_cast<std::int64_t>(r) * r);
        s = std::sqrt(sigma * sigma / r_squared - 0.3333333333333333 - 0.25);
        samples = static_cast<double>((static_cast<std::int64_t>(length) + r - 1) / r + 6);
        plan.reduces = true;
        plan.factor = r;
    }
    const double kr = std::ceil(accuracy * s) + 1.0;
    // A line padded for the whole kernel would hold kr - 1 copies of each end.
    if (!(kr <= kInt32Max) || !(2.0 * (kr - 1.0) + samples <= kInt32Max)) return false;
    plan.samples = static_cast<int>(samples);
    plan.taps = static_cast<int>(std::min(kr, samples + 1.0));
    plan.gaussian = kernels::make_gaussian_kernel(plan.taps, plan.samples, s);
    if (plan.reduces) {
        plan.downscale.assign(static_cast<std::size_t>(3) * plan.factor, 0.0f);
        plan.upscale.assign(static_cast<std::size_t>(4) * plan.factor, 0.0f);
        kernels::compute_downscale_kernel(plan.factor, plan.downscale.data());
        kernels::compute_upscale_kernel(plan.factor, plan.upscale.data());
    }
    return true;
}

// Line buffers of the rows pass, reused for every row and channel.
class RowBuffers {
public:
    bool allocate(const PassPlan& plan) {
        const std::size_t taps = static_cast<std::size_t>(plan.taps);
        const std::size_t length = static_cast<std::size_t>(plan.length);
        const std::size_t samples = static_cast<std::size_t>(plan.samples);
        std::size_t source_count = 0;
        if (plan.reduces) {
            // The downscaling reads M + 2 blocks of r positions from p0 = -(3r + 3r div 2).
            const std::size_t r = static_cast<std::size_t>(plan.factor);
            source_count = (samples + 2) * r;
            source_margin_ = static_cast<std::ptrdiff_t>(3 * r + (3 * r) / 2);
            source_tail_ = static_cast<std::ptrdiff_t>(source_count - length) - source_margin_;
        }
        const std::size_t padded_count = 2 * (taps - 1) + samples;
        const std::size_t smoothed_count = plan.reduces ? samples : 0;
        if (!storage_.allocate(padded_count + source_count + smoothed_count + length)) {
            return false;
        }
        padded_ = storage_.data();
        source_ = padded_ + padded_count;
        smoothed_ = source_ + source_count;
        out_ = smoothed_ + smoothed_count;
        return true;
    }

    // Blurs row y of one channel of `src` into the same row of `dst`, through the line buffers,
    // so that src and dst may be the same matrix.
    template <typename T>
    void blur_row(const ImageMat<T>& src, ImageMat<float>& dst, int y, int channel,
                  const PassPlan& plan) {
        const int length = plan.length;
        const int taps = plan.taps;
        const T* in = src.data + src.offset(y, 0, channel);
        float* out_row = dst.data + dst.offset(y, 0, channel);
        float* target = dst.col_step == 1 ? out_row : out_;
        if (!plan.reduces) {
            float* line = padded_ + (taps - 1);
            detail::gather_line(in, src.col_step, length, line);
            detail::replicate_ends(line, line + length - 1, taps - 1, taps - 1);
            detail::symmetric_sum_padded(line, plan.gaussian.data(), taps, target, length);
        } else {
            float* line = source_ + source_margin_;
            detail::gather_line(in, src.col_step, length, line);
            detail::replicate_ends(line, line + length - 1, source_margin_, source_tail_);
            float* reduced = padded_ + (taps - 1);
            detail::downscale_line(source_, plan.downscale.data(), plan.factor, reduced,
                                   plan.samples);
            detail::replicate_ends(reduced, reduced + plan.samples - 1, taps - 1, taps - 1);
            detail::symmetric_sum_padded(reduced, plan.gaussian.data(), taps, smoothed_,
                                         plan.samples);
            detail::upscale_line(smoothed_, plan.upscale.data(), plan.factor, target, length);
        }
        if (target != out_row) detail::scatter_line(target, length, out_row, dst.col_step);
    }

private:
    detail::ScratchBuffer<float> storage_;
    float* padded_ = nullptr;    // the Gaussian's line with taps - 1 copies of each end
    float* source_ = nullptr;    // reducing: the row with the downscaling's margins
    float* smoothed_ = nullptr;  // reducing: the blurred reduced line
    float* out_ = nullptr;       // the result when the destination row is not contiguous
    std::ptrdiff_t source_margin_ = 0;
    std::ptrdiff_t source_tail_ = 0;
};

// Buffers of the columns pass. It blurs a strip of columns at a time, row by row: a row of the
// strip is a vector of independent columns, and each column gets exactly the operations of a
// column blurred on its own. The strip is copied out of the plane first, so the results can be
// written back in place.
class ColumnBuffers {
public:
    bool allocate(const PassPlan& plan, int width) {
        const std::size_t height = static_cast<std::size_t>(plan.length);
        const std::size_t samples = plan.reduces ? static_cast<std::size_t>(plan.samples) : 0;
        const std::size_t rows = height + 2 * samples + 1;
        std::size_t strip = kStripBudgetBytes / (rows * sizeof(float));
        strip = std::max<std::size_t>(strip / kStripGranule * kStripGranule, kStripGranule);
        strip_width_ =
            static_cast<int>(std::min<std::size_t>(strip, static_cast<std::size_t>(width)));
        const std::size_t row_floats = static_cast<std::size_t>(strip_width_);
        if (!storage_.allocate(rows * row_floats)) return false;
        const std::size_t r = static_cast<std::size_t>(plan.factor);
        const std::size_t taps = static_cast<std::size_t>(plan.taps);
        if (!pointers_.allocate(2 * taps + (plan.reduces ? 3 * r : 0) + 4)) return false;
        strip_ = storage_.data();
        reduced_ = strip_ + height * row_floats;
        smoothed_ = reduced_ + samples * row_floats;
        out_ = smoothed_ + samples * row_floats;
        lefts_ = pointers_.data();
        rights_ = lefts_ + taps;
        block_rows_ = rights_ + taps;
        return true;
    }

    void blur_channel(ImageMat<float>& plane, int channel, const PassPlan& plan) {
        for (int x0 = 0; x0 < plane.width; x0 += strip_width_) {
            const int n = std::min(strip_width_, plane.width - x0);
            load_strip(plane, x0, channel, n);
            if (plan.reduces) {
                blur_reduced_strip(plane, x0, channel, n, plan);
            } else {
                blur_strip(plane, x0, channel, n, plan);
            }
        }
    }

private:
    // Row j of a buffer of `count` rows, with rows beyond either end reading the end row.
    const float* row(const float* buffer, std::ptrdiff_t count, std::ptrdiff_t j) const {
        return buffer + std::clamp<std::ptrdiff_t>(j, 0, count - 1) * strip_width_;
    }

    void load_strip(const ImageMat<float>& plane, int x0, int channel, int n) {
        for (int y = 0; y < plane.height; ++y) {
            detail::gather_line(plane.data + plane.offset(y, x0, channel), plane.col_step, n,
                                strip_ + static_cast<std::ptrdiff_t>(y) * strip_width_);
        }
    }

    // Where row y of the strip's result goes: straight into the plane when its rows are
    // contiguous, otherwise through `out_` (see store).
    float* target(ImageMat<float>& plane, int y, int x0, int channel) {
        return plane.col_step == 1 ? plane.data + plane.offset(y, x0, channel) : out_;
    }
    void store(ImageMat<float>& plane, int y, int x0, int channel, int n, const float* result) {
        float* dst = plane.data + plane.offset(y, x0, channel);
        if (result != dst) detail::scatter_line(result, n, dst, plane.col_step);
    }

    void blur_strip(ImageMat<float>& plane, int x0, int channel, int n, const PassPlan& plan) {
        const int height = plane.height;
        for (int y = 0; y < height; ++y) {
            for (int i = 1; i < plan.taps; ++i) {
                lefts_[i] = row(strip_, height, y - i);
                rights_[i] = row(strip_, height, y + i);
            }
            float* result = target(plane, y, x0, channel);
            detail::symmetric_sum(row(strip_, height, y), lefts_, rights_, plan.gaussian.data(),
                                  plan.taps, result, n);
            store(plane, y, x0, channel, n, result);
        }
    }

    void blur_reduced_strip(ImageMat<float>& plane, int x0, int channel, int n,
                            const PassPlan& plan) {
        const int height = plane.height;
        const int r = plan.factor;
        const int samples = plan.samples;
        // Sample m is centred on row (m - 3) * r; its kernel starts 3r div 2 rows before that.
        const std::ptrdiff_t first = -3 * static_cast<std::ptrdiff_t>(r) - (3 * r) / 2;
        for (int m = 0; m < samples; ++m) {
            const std::ptrdiff_t start = first + static_cast<std::ptrdiff_t>(m) * r;
            for (int t = 0; t < 3 * r; ++t) block_rows_[t] = row(strip_, height, start + t);
            detail::downscale_rows(block_rows_, plan.downscale.data(), r,
                                   reduced_ + static_cast<std::ptrdiff_t>(m) * strip_width_, n);
        }
        for (int m = 0; m < samples; ++m) {
            for (int i = 1; i < plan.taps; ++i) {
                lefts_[i] = row(reduced_, samples, m - i);
                rights_[i] = row(reduced_, samples, m + i);
            }
            detail::symmetric_sum(row(reduced_, samples, m), lefts_, rights_, plan.gaussian.data(),
                                  plan.taps,
                                  smoothed_ + static_cast<std::ptrdiff_t>(m) * strip_width_, n);
        }
        // Row y reads samples q - 2 .. q + 1 with the weights of phase p, where
        // q = (y + 4r - 1) div r and p = (y + 4r - 1) mod r.
        const float* upscale = plan.upscale.data();
        int q = 3;
        int p = r - 1;
        for (int y = 0; y < height; ++y) {
            const float* rows[4];
            for (int t = 0; t < 4; ++t) rows[t] = row(smoothed_, samples, q - 2 + t);
            const float weights[4] = {upscale[r - 1 - p], upscale[2 * r - 1 - p],
                                      upscale[3 * r - 1 - p], upscale[4 * r - 1 - p]};
            float* result = target(plane, y, x0, channel);
            detail::upscale_rows(rows, weights, result, n);
            store(plane, y, x0, channel, n, result);
            if (++p == r) {
                p = 0;
                ++q;
            }
        }
    }

    detail::ScratchBuffer<float> storage_;
    detail::ScratchBuffer<const float*> pointers_;
    int strip_width_ = 0;
    float* strip_ = nullptr;     // the strip's rows as read from the plane
    float* reduced_ = nullptr;   // reducing: M downscaled rows
    float* smoothed_ = nullptr;  // reducing: the M rows blurred
    float* out_ = nullptr;       // one result row when the plane's rows are not contiguous
    const float** lefts_ = nullptr;
    const float** rights_ = nullptr;
    const float** block_rows_ = nullptr;
};

// Gives the output the input's shape and layout with the standard steps; false when the
// reallocation fails (the output is then empty).
template <typename T>
bool shape_output(const ImageMat<T>& input, ImageMat<T>& output) {
    if (&output == &input) return true;
    // Taking the layout first lets resize set the steps of the final layout.
    output.layout = input.layout;
    if (!output.resize(input.height, input.width, input.channels, true)) {
        return false;
    }
    return output.data != nullptr && output.set_standard_steps();
}

template <typename T>
Status::ErrorCode guassian_blur_2d_impl(const ImageMat<T>& input, ImageMat<T>& output,
                                        const PassPlan& rows, const PassPlan& columns) {
    // Everything is allocated before the output is touched, so that a failure leaves it as it
    // was; a failed reshape leaves it empty.
    RowBuffers row_buffers;
    ColumnBuffers column_buffers;
    if (!row_buffers.allocate(rows) || !column_buffers.allocate(columns, input.width)) {
        TELV_LOG_ERROR("fail to allocate the line buffers of a guassian blur of shape ({},{},{})",
                       input.height, input.width, input.channels);
        return Status::ErrorCode::InvalidMatShape;
    }
    // The rows pass writes each row after reading it, which suits the input itself as the output;
    // any other output laid over the input's storage could overwrite rows not yet read, so the
    // input is then read from a copy.
    ImageMat<T> copy;
    const ImageMat<T>* source =
        &output == &input ? &input : core::mat::unshared_input(input, output, copy);
    if (source == nullptr) {
        TELV_LOG_ERROR("fail to allocate the copy of an input that shares the output's storage");
        return Status::ErrorCode::InvalidMatShape;
    }
    ImageMat<float> work;
    if constexpr (!std::is_same_v<T, float>) {
        work = ImageMat<float>(input.height, input.width, input.channels, input.layout);
        if (work.data == nullptr) {
            TELV_LOG_ERROR("fail to allocate the float work matrix of shape ({},{},{})",
                           input.height, input.width, input.channels);
            return Status::ErrorCode::InvalidMatShape;
        }
    }
    if (!output.same_shape(input)) {
        TELV_LOG_WARN(
            "the input mat and output mat have differenct shape,we will reshape output mat!");
    }
    if (!shape_output(input, output)) {
        TELV_LOG_ERROR("fail to give the output the shape ({},{},{})", input.height, input.width,
                       input.channels);
        return Status::ErrorCode::InvalidMatShape;
    }
    ImageMat<float>* plane = nullptr;
    if constexpr (std::is_same_v<T, float>) {
        plane = &output;
    } else {
        plane = &work;
    }
    for (int c = 0; c < input.channels; ++c) {
        for (int y = 0; y < input.height; ++y) row_buffers.blur_row(*source, *plane, y, c, rows);
        column_buffers.blur_channel(*plane, c, columns);
    }
    if constexpr (!std::is_same_v<T, float>) {
        TELV_RETURN_IF_ERROR(core::mat::convert_image(work, output));
    }
    return Status::ErrorCode::Ok;
}

}  // namespace

template <typename T>
Status::ErrorCode guassian_blur_2d(const ImageMat<T>& input, ImageMat<T>& output, double sigma) {
    return guassian_blur_2d(input, output, sigma, sigma);
}

template <typename T>
Status::ErrorCode guassian_blur_2d(const ImageMat<T>& input, ImageMat<T>& output, double sigma_x,
                                   double sigma_y) {
    if (!(sigma_x > 0.0) || !(sigma_y > 0.0) || !std::isfinite(sigma_x) ||
        !std::isfinite(sigma_y)) {
        TELV_LOG_ERROR("Invalid sigma value for guassian blur...");
        return Status::ErrorCode::InvalidGuassianParam;
    }
    TELV_RETURN_IF_ERROR(
        check_image(input, "the mat can not have zero dimension,but have shape ({},{},{})"));
    PassPlan rows;
    PassPlan columns;
    if (!plan_pass(sigma_x, input.width, rows_accuracy<T>(), rows) ||
        !plan_pass(sigma_y, input.height, kFloatAccuracy, columns)) {
        TELV_LOG_ERROR("the guassian kernels of sigma ({},{}) are too long for shape ({},{})",
                       sigma_x, sigma_y, input.height, input.width);
        return Status::ErrorCode::InvalidGuassianParam;
    }
    return guassian_blur_2d_impl(input, output, rows, columns);
}

#define TELV_INSTANTIATE_GUASSIAN_BLUR(T)                                                          \
    template Status::ErrorCode guassian_blur_2d(const ImageMat<T>&, ImageMat<T>&, double);         \
    template Status::ErrorCode guassian_blur_2d(const ImageMat<T>&, ImageMat<T>&, double, double);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_GUASSIAN_BLUR)
#undef TELV_INSTANTIATE_GUASSIAN_BLUR

}  // namespace telv::image_proc
