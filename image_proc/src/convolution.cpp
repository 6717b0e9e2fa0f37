#include "image_proc/convolution.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/mat_checks.h"
#include "core/pixel_types.h"
#include "core/saturate_round.h"
#include "core/simd.h"
#include "filter_scratch_detail.h"
#include "filter_window_3x3_detail.h"
#include "utils/logger.h"

namespace telv::image_proc {
namespace {

using core::base::Status;
using core::mat::ImageMat;
using core::mat::LayoutRight;
using core::mat::Mat;
using utils::log::LogSite;
namespace simd = core::simd;

// The result rule of the pixel type; a NaN sum leaves an integer pixel unwritten.
using core::base::store_saturated;

// out[j] = w[0] * src[0][j] + w[1] * src[1][j] + ... + w[count - 1] * src[count - 1][j], added
// left to right, for j in [0, n). Vectorised across j; `out` must not overlap the sources.
struct WeightedSumLoop {
    template <int kBytes>
    TELV_VECTOR_LOOP void run(const float* const* src, const float* w, int count, float* out,
                              int n) noexcept {
        constexpr int W = simd::kLanes<float, kBytes>;
        using simd::vec_at;
        using V = simd::Vec<float, kBytes>;
        int x = 0;
        for (; x + 4 * W <= n; x += 4 * W) {
            V a0 = w[0] * vec_at<kBytes>(src[0] + x);
            V a1 = w[0] * vec_at<kBytes>(src[0] + x + W);
            V a2 = w[0] * vec_at<kBytes>(src[0] + x + 2 * W);
            V a3 = w[0] * vec_at<kBytes>(src[0] + x + 3 * W);
            for (int t = 1; t < count; ++t) {
                const float* s = src[t] + x;
                a0 += w[t] * vec_at<kBytes>(s);
                a1 += w[t] * vec_at<kBytes>(s + W);
                a2 += w[t] * vec_at<kBytes>(s + 2 * W);
                a3 += w[t] * vec_at<kBytes>(s + 3 * W);
            }
            vec_at<kBytes>(out + x) = a0;
            vec_at<kBytes>(out + x + W) = a1;
            vec_at<kBytes>(out + x + 2 * W) = a2;
            vec_at<kBytes>(out + x + 3 * W) = a3;
        }
        for (; x + W <= n; x += W) {
            V a = w[0] * vec_at<kBytes>(src[0] + x);
            for (int t = 1; t < count; ++t) a += w[t] * vec_at<kBytes>(src[t] + x);
            vec_at<kBytes>(out + x) = a;
        }
        for (; x < n; ++x) {
            float a = w[0] * src[0][x];
            for (int t = 1; t < count; ++t) a += w[t] * src[t][x];
            out[x] = a;
        }
    }
};

void weighted_sum(const float* const* src, const float* w, int count, float* out, int n) {
    simd::run_vectorised<WeightedSumLoop>(src, w, count, out, n);
}

// ---------------------------------------------------------------------------------------------
// 3 x 3 kernels. A tap that falls outside the image reads the edge pixel; instead of clamping
// per tap, the weights of all taps that read the same pixel are added first ("folded"). An
// output pixel then belongs to one of nine position classes (first / middle / last row, times
// first / middle / last column), each with a fixed list of (pixel offset, weight) terms, and a
// row of the middle columns is one vectorised weighted sum.

// The pixels read by one output position: offsets from the output pixel, folded weights.
struct Terms {
    int count = 0;
    int dy[9] = {};
    int dx[9] = {};
    float w[9] = {};
};

// The position classes and their tap offsets come from the shared 3 x 3 walk.
using detail::window_3x3::kTapOffsets;
constexpr int kCollapsed[3] = {0, 0, 0};

// Folds a rows x cols kernel (row-major) whose row r reads offset row_offsets[r] and column c
// reads col_offsets[c]. Taps are visited row by row, so each pixel's weight is its taps' sum
// in that order and the terms come out in row-major order of the pixels.
Terms fold(const float* k, int rows, int cols, const int* row_offsets, const int* col_offsets) {
    Terms t;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int dy = row_offsets[r];
            const int dx = col_offsets[c];
            const float weight = k[r * cols + c];
            int j = 0;
            while (j < t.count && (t.dy[j] != dy || t.dx[j] != dx)) ++j;
            if (j == t.count) {
                t.dy[j] = dy;
                t.dx[j] = dx;
                t.w[j] = weight;
                ++t.count;
            } else {
                t.w[j] += weight;
            }
        }
    }
    return t;
}

// The terms of every position class of an h x w image; [row class][column class].
// A single-row image first collapses the kernel's rows into column weights
// a(c) = (K(0,c) + K(1,c)) + K(2,c) and then folds those along the row, so its first pixel is
// (a(0) + a(1)) * in(0) + a(2) * in(1); a single-column image does the same with row weights.
struct Folded3x3 {
    Terms classes[3][3];

    Folded3x3(const float* k, int h, int w) {
        static constexpr int kCentre[1] = {0};
        static constexpr int kIdentity[3] = {-1, 0, 1};
        if (h >= 2 && w >= 2) {
            for (int ry = 0; ry < 3; ++ry) {
                for (int cx = 0; cx < 3; ++cx) {
                    classes[ry][cx] = fold(k, 3, 3, kTapOffsets[ry], kTapOffsets[cx]);
                }
            }
        } else if (h == 1 && w >= 2) {
            const Terms columns = fold(k, 3, 3, kCollapsed, kIdentity);
            for (int cx = 0; cx < 3; ++cx) {
                classes[0][cx] = fold(columns.w, 1, 3, kCentre, kTapOffsets[cx]);
            }
        } else if (w == 1 && h >= 2) {
            const Terms rows = fold(k, 3, 3, kIdentity, kCollapsed);
            for (int ry = 0; ry < 3; ++ry) {
                classes[ry][0] = fold(rows.w, 3, 1, kTapOffsets[ry], kCentre);
            }
        } else {
            classes[0][0] = fold(k, 3, 3, kCollapsed, kCollapsed);
        }
    }
};

// Rows of one channel as contiguous floats: float rows with unit column step are read in place,
// anything else is converted into one of three line buffers (rows y - 1, y and y + 1 never
// share a slot).
template <typename T>
class FloatRows {
public:
    FloatRows(const ImageMat<T>& image, int channel, float* lines)
        : image_(image), channel_(channel), lines_(lines) {}

    const float* get(int y) {
        const T* row = image_.data + image_.offset(y, 0, channel_);
        if constexpr (std::is_same_v<T, float>) {
            if (image_.col_step == 1) return row;
        }
        const int slot = y % 3;
        float* line = lines_ + static_cast<std::ptrdiff_t>(slot) * image_.width;
        if (loaded_[slot] != y) {
            detail::gather_line(row, image_.col_step, image_.width, line);
            loaded_[slot] = y;
        }
        return line;
    }

private:
    const ImageMat<T>& image_;
    int channel_;
    float* lines_;
    int loaded_[3] = {-1, -1, -1};
};

// Evaluates `terms` for n output pixels from column x on, rows[1 + dy] holding row y + dy.
void apply_terms(const Terms& terms, const float* const rows[3], int x, int n, float* out) {
    const float* src[9];
    for (int j = 0; j < terms.count; ++j) src[j] = rows[terms.dy[j] + 1] + x + terms.dx[j];
    weighted_sum(src, terms.w, terms.count, out + x, n);
}

// `lines` holds 4 * width floats: three converted input rows and one result row.
template <typename T>
void convolve_channel_3x3(const ImageMat<T>& in, ImageMat<T>& out, const Folded3x3& folded,
                          int channel, float* lines) {
    const int height = in.height;
    const int width = in.width;
    FloatRows<T> source(in, channel, lines);
    float* result_line = lines + 3 * static_cast<std::ptrdiff_t>(width);
    detail::window_3x3::for_each_row(height, [&](int y, int ry) {
        const float* rows[3] = {nullptr, source.get(y), nullptr};
        if (y > 0) rows[0] = source.get(y - 1);
        if (y + 1 < height) rows[2] = source.get(y + 1);

        // Float rows with unit column step take the sums directly; others get them through
        // the result line and the pixel rule.
        T* out_row = out.data + out.offset(y, 0, channel);
        float* result = result_line;
        bool direct = false;
        if constexpr (std::is_same_v<T, float>) {
            direct = out.col_step == 1;
            if (direct) result = out_row;
        }
        const Terms* terms = folded.classes[ry];
        detail::window_3x3::for_each_run(
            width, [&](int x, int n, int cx) { apply_terms(terms[cx], rows, x, n, result); });
        if (!direct) {
            for (int x = 0; x < width; ++x) {
                store_saturated(result[x], out_row[static_cast<std::ptrdiff_t>(x) * out.col_step]);
            }
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Any other odd size: every tap reads its clamped pixel, kernel rows outer and columns inner,
// summed from 0. `column_offsets` holds width + kw - 1 entries and `row_bases` kh.
template <typename T>
void convolve_channel(const ImageMat<T>& in, ImageMat<T>& out, const float* weights, int kh, int kw,
                      int channel, std::ptrdiff_t* column_offsets, const T** row_bases) {
    const int height = in.height;
    const int width = in.width;
    const int ry = kh / 2;
    const int rx = kw / 2;
    // Tap c of column x reads column clamp(x - rx + c), at column_offsets[x + c].
    for (int j = 0; j < width + kw - 1; ++j) {
        column_offsets[j] =
            static_cast<std::ptrdiff_t>(std::clamp(j - rx, 0, width - 1)) * in.col_step;
    }
    for (int y = 0; y < height; ++y) {
        for (int r = 0; r < kh; ++r) {
            row_bases[r] = in.data + in.offset(std::clamp(y - ry + r, 0, height - 1), 0, channel);
        }
        for (int x = 0; x < width; ++x) {
            float acc = 0.0f;
            for (int r = 0; r < kh; ++r) {
                const T* row = row_bases[r];
                const float* w = weights + static_cast<std::ptrdiff_t>(r) * kw;
                const std::ptrdiff_t* offsets = column_offsets + x;
                for (int c = 0; c < kw; ++c) acc += w[c] * static_cast<float>(row[offsets[c]]);
            }
            store_saturated(acc, out.at(y, x, channel));
        }
    }
}

// ---------------------------------------------------------------------------------------------

// 1 x 1 kernel: every element scaled by the one weight.
template <typename T>
void scale_elements(const ImageMat<T>& in, ImageMat<T>& out, float weight) {
    const bool same_order = in.has_standard_steps() && out.has_standard_steps() &&
                            in.row_step == out.row_step && in.col_step == out.col_step &&
                            in.channel_step == out.channel_step;
    if (same_order) {
        const std::ptrdiff_t n = in.element_count();
        for (std::ptrdiff_t i = 0; i < n; ++i)
            store_saturated(static_cast<float>(in.data[i]) * weight, out.data[i]);
        return;
    }
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            for (int k = 0; k < in.channels; ++k) {
                store_saturated(static_cast<float>(in.at(y, x, k)) * weight, out.at(y, x, k));
            }
        }
    }
}

// Scratch of one call: the row-major weights, then the worker's line buffers or index tables.
template <typename T>
struct ConvolutionScratch {
    detail::ScratchBuffer<float> floats;
    detail::ScratchBuffer<std::ptrdiff_t> offsets;
    detail::ScratchBuffer<const T*> rows;

    bool allocate(int kh, int kw, int width) {
        const std::size_t taps = static_cast<std::size_t>(kh) * static_cast<std::size_t>(kw);
        const std::size_t w = static_cast<std::size_t>(width);
        if (kh == 3 && kw == 3) return floats.allocate(taps + 4 * w);
        if (kh == 1 && kw == 1) return floats.allocate(taps);
        return floats.allocate(taps) && offsets.allocate(w + static_cast<std::size_t>(kw) - 1) &&
               rows.allocate(static_cast<std::size_t>(kh));
    }
};

// The kernel checks of both forms of convolution_2d; the records name the caller.
Status::ErrorCode check_kernel(int kh, int kw, const float* weights,
                               LogSite site = LogSite::here()) {
    if (kh < 1 || kw < 1 || weights == nullptr) {
        TELV_LOG_AT_SITE(site, spdlog::level::err, "got invaid kernel with shape ({},{})", kh, kw);
        return Status::ErrorCode::InvalidConvKernel;
    }
    if (kh % 2 == 0 || kw % 2 == 0) {
        TELV_LOG_AT_SITE(site, spdlog::level::err,
                         "the kernel size must be odd number,but got kh:{} kw:{}", kh, kw);
        return Status::ErrorCode::InvalidConvKernel;
    }
    return Status::ErrorCode::Ok;
}

}  // namespace

template <typename T>
Status::ErrorCode convolution_2d(const ImageMat<T>& input, ImageMat<T>& output, const float* kernel,
                                 int kh, int kw) {
    TELV_RETURN_IF_ERROR(check_kernel(kh, kw, kernel));
    // A view: the weights are only read (the copy below is what gets normalised).
    const Mat view(kh, kw, const_cast<float*>(kernel), LayoutRight, false);
    return convolution_2d(input, output, view);
}

template <typename T>
Status::ErrorCode convolution_2d(const ImageMat<T>& input, ImageMat<T>& output, const Mat& kernel) {
    const int kh = kernel.height;
    const int kw = kernel.width;
    TELV_RETURN_IF_ERROR(check_kernel(kh, kw, kernel.data));
    TELV_RETURN_IF_ERROR(
        check_image(input, "the input_mat is an invalid image with shape ({},{},{})"));

    // Everything the call needs is allocated before the output is touched.
    Mat normalised(kernel);
    ConvolutionScratch<T> scratch;
    if (normalised.data == nullptr || !scratch.allocate(kh, kw, input.width)) {
        TELV_LOG_ERROR("fail to allocate the scratch of a {}x{} convolution of width {}", kh, kw,
                       input.width);
        return Status::ErrorCode::InvalidMatShape;
    }
    // Divided by the weights' sum unless it is 0; a NaN sum divides too.
    const std::ptrdiff_t taps = static_cast<std::ptrdiff_t>(kh) * kw;
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < taps; ++i) sum += normalised.data[i];
    if (sum != 0.0) {
        for (std::ptrdiff_t i = 0; i < taps; ++i) {
            normalised.data[i] = static_cast<float>(normalised.data[i] / sum);
        }
    }
    float* weights = scratch.floats.data();
    for (int r = 0; r < kh; ++r) {
        for (int c = 0; c < kw; ++c)
            weights[static_cast<std::ptrdiff_t>(r) * kw + c] = normalised.at(r, c);
    }

    if (!output.resize(input.height, input.width, input.channels, true)) {
        TELV_LOG_ERROR("fail to give the output the shape ({},{},{})", input.height, input.width,
                       input.channels);
        return Status::ErrorCode::InvalidMatShape;
    }
    // Filtering reads pixels around the one it writes: an input that shares storage with the
    // output is read from a copy.
    ImageMat<T> copy;
    const ImageMat<T>* source = core::mat::unshared_input(input, output, copy);
    if (source == nullptr) {
        TELV_LOG_ERROR("fail to allocate the copy of an input that shares the output's storage");
        return Status::ErrorCode::InvalidMatShape;
    }

    if (kh == 1 && kw == 1) {
        scale_elements(*source, output, weights[0]);
    } else if (kh == 3 && kw == 3) {
        const Folded3x3 folded(weights, input.height, input.width);
        for (int c = 0; c < input.channels; ++c) {
            convolve_channel_3x3(*source, output, folded, c, weights + 9);
        }
    } else {
        for (int c = 0; c < input.channels; ++c) {
            convolve_channel(*source, output, weights, kh, kw, c, scratch.offsets.data(),
                             scratch.rows.data());
        }
    }
    return Status::ErrorCode::Ok;
}

#define TELV_INSTANTIATE_CONVOLUTION(T)                                                            \
    template Status::ErrorCode convolution_2d(const ImageMat<T>&, ImageMat<T>&, const float*, int, \
                                              int);                                                \
    template Status::ErrorCode convolution_2d(const ImageMat<T>&, ImageMat<T>&, const Mat&);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_CONVOLUTION)
#undef TELV_INSTANTIATE_CONVOLUTION

}  // namespace telv::image_proc
