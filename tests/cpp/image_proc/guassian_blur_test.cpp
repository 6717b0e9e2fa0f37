#include "image_proc/guassian_blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/mat.h"
#include "image_proc/guassian_blur_kernel.h"
#include "support/images.h"
#include "support/log_capture.h"

namespace {

using namespace telv::testing;
using telv::image_proc::guassian_blur_2d;
namespace kernels = telv::image_proc::guassian_blur::internal;

constexpr double kFloatAccuracy = 4.127273486620038;
constexpr double kIntegerAccuracy = 3.5255093393507675;

// ---------------------------------------------------------------------------------------------
// The reference: one line at a time, as documented, with every one of the kr kernel entries
// applied to a line padded with kr - 1 copies of each end. Kernel weights come from the kernel
// builders, which have their own tests.

float convolve_at(const std::vector<float>& padded, const std::vector<float>& k, std::size_t c) {
    float acc = padded[c] * k[0];
    for (std::size_t i = 1; i < k.size(); ++i) acc += k[i] * padded[c - i] + k[i] * padded[c + i];
    return acc;
}

std::vector<float> gaussian_of(const std::vector<float>& line, double s, double accuracy,
                               int limit) {
    const int kr = static_cast<int>(std::ceil(accuracy * s)) + 1;
    const std::vector<float> k = kernels::make_gaussian_kernel(kr, limit, s);
    std::vector<float> padded(kr - 1, line.front());
    padded.insert(padded.end(), line.begin(), line.end());
    padded.insert(padded.end(), kr - 1, line.back());
    std::vector<float> out(line.size());
    for (std::size_t x = 0; x < line.size(); ++x) out[x] = convolve_at(padded, k, x + kr - 1);
    return out;
}

std::vector<float> reference_line(const std::vector<float>& line, double sigma, double accuracy) {
    const int length = static_cast<int>(line.size());
    if (sigma <= 8.5) return gaussian_of(line, sigma, accuracy, length);

    const int r = std::min(static_cast<int>(std::floor(sigma * 0.25)), length);
    const double s = std::sqrt(sigma * sigma / (r * r) - 0.3333333333333333 - 0.25);
    const int samples = (length + r - 1) / r + 6;
    std::vector<float> down(3 * r, 0.0f), up(4 * r, 0.0f);
    kernels::compute_downscale_kernel(r, down.data());
    kernels::compute_upscale_kernel(r, up.data());

    // Sample m is centred on (m - 3) r; positions outside the line read its ends.
    const int first = -3 * r - (3 * r) / 2;
    std::vector<float> reduced(samples);
    for (int m = 0; m < samples; ++m) {
        float part[3];
        for (int third = 0; third < 3; ++third) {
            float a = 0.0f;
            for (int t = third * r; t < (third + 1) * r; ++t) {
                a += down[t] * line[std::clamp(first + m * r + t, 0, length - 1)];
            }
            part[third] = a;
        }
        reduced[m] = (part[0] + part[1]) + part[2];
    }
    const std::vector<float> smoothed = gaussian_of(reduced, s, accuracy, samples);
    std::vector<float> out(length);
    for (int x = 0; x < length; ++x) {
        const int i = x + 4 * r - 1;
        const int q = i / r;
        const int p = i % r;
        out[x] = ((smoothed[q - 2] * up[r - 1 - p] + smoothed[q - 1] * up[2 * r - 1 - p]) +
                  smoothed[q] * up[3 * r - 1 - p]) +
                 smoothed[q + 1] * up[4 * r - 1 - p];
    }
    return out;
}

// The float plane both passes produce, indexed [(y * width + x) * channels + c].
template <typename T>
std::vector<float> reference_plane(const ImageMat<T>& in, double sigma_x, double sigma_y) {
    const int h = in.height, w = in.width, ch = in.channels;
    const double rows_accuracy = std::is_same_v<T, float> ? kFloatAccuracy : kIntegerAccuracy;
    std::vector<float> plane(static_cast<std::size_t>(h) * w * ch);
    auto at = [&](int y, int x, int c) -> float& {
        return plane[(std::size_t(y) * w + x) * ch + c];
    };
    for (int c = 0; c < ch; ++c) {
        for (int y = 0; y < h; ++y) {
            std::vector<float> line(w);
            for (int x = 0; x < w; ++x) line[x] = static_cast<float>(in.at(y, x, c));
            const std::vector<float> out = reference_line(line, sigma_x, rows_accuracy);
            for (int x = 0; x < w; ++x) at(y, x, c) = out[x];
        }
        for (int x = 0; x < w; ++x) {
            std::vector<float> line(h);
            for (int y = 0; y < h; ++y) line[y] = at(y, x, c);
            const std::vector<float> out = reference_line(line, sigma_y, kFloatAccuracy);
            for (int y = 0; y < h; ++y) at(y, x, c) = out[y];
        }
    }
    return plane;
}

// convert_image's rule, written from its definition (NaN cannot arise from integer input).
template <typename T>
T to_pixel(float v) {
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        const float max = static_cast<float>(std::numeric_limits<T>::max());
        if (v > 0.0f && v <= max) return static_cast<T>(std::trunc(v + 0.5f));
        return v >= max ? std::numeric_limits<T>::max() : T{0};
    }
}

template <typename T>
void expect_matches_reference(const ImageMat<T>& in, const ImageMat<T>& out, double sigma_x,
                              double sigma_y) {
    ASSERT_TRUE(out.same_shape(in));
    ASSERT_EQ(out.layout, in.layout);
    const std::vector<float> plane = reference_plane(in, sigma_x, sigma_y);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int c = 0; c < in.channels; ++c) {
                const T expected =
                    to_pixel<T>(plane[(std::size_t(y) * in.width + x) * in.channels + c]);
                ASSERT_TRUE(same_bits(out.at(y, x, c), expected))
                    << "at " << y << "," << x << "," << c << ": " << +out.at(y, x, c) << " vs "
                    << +expected;
            }
}

// ---------------------------------------------------------------------------------------------

template <typename T>
class GuassianBlurReferenceTest : public ::testing::Test {};
using PixelTypes = ::testing::Types<std::uint8_t, std::uint16_t, float>;
TYPED_TEST_SUITE(GuassianBlurReferenceTest, PixelTypes);

// Sizes, sigmas and layouts that reach every path: lines shorter than the kernel, sigma at and
// just above the reduction threshold, a reduction factor limited by the line length, sigmas
// that differ per pass, several channels, both layouts, and columns tall enough to be blurred
// in several strips (4100 rows leave room for strips of 32 columns).
TYPED_TEST(GuassianBlurReferenceTest, MatchesTheLineByLineDefinition) {
    using T = TypeParam;
    struct Case {
        int h, w, c;
        double sigma_x, sigma_y;
        std::uint8_t layout;
    };
    const Case cases[] = {
        {1, 1, 1, 2.0, 2.0, LayoutRight},       {1, 9, 1, 2.0, 2.0, LayoutRight},
        {9, 1, 1, 2.0, 0.1, LayoutRight},       {5, 5, 1, 0.1, 0.1, LayoutRight},
        {33, 17, 1, 1.0, 1.0, LayoutRight},     {257, 129, 1, 2.0, 2.0, LayoutRight},
        {64, 48, 3, 8.5, 8.5, LayoutRight},     {64, 48, 3, 8.6, 8.6, LayoutRight},
        {40, 90, 1, 12.0, 16.0, LayoutRight},   {70, 41, 2, 10.0, 1.0, LayoutRight},
        {3, 3, 1, 100.0, 100.0, LayoutRight},   {50, 3, 1, 100.0, 20.0, LayoutRight},
        {129, 257, 1, 20.0, 20.0, LayoutRight}, {1, 200, 1, 50.0, 50.0, LayoutRight},
        {31, 45, 2, 2.0, 12.0, LayoutLeft},     {45, 31, 1, 9.0, 1.5, LayoutLeft},
        {4100, 70, 1, 1.0, 2.0, LayoutRight},   {4100, 70, 1, 3.0, 20.0, LayoutRight},
    };
    std::mt19937 rng(21);
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message()
                     << tc.h << "x" << tc.w << "x" << tc.c << " sigma " << tc.sigma_x << "/"
                     << tc.sigma_y << " layout " << int(tc.layout));
        const ImageMat<T> in = random_image<T>(tc.h, tc.w, tc.c, tc.layout, rng);
        ImageMat<T> out(tc.h, tc.w, tc.c, tc.layout);
        ASSERT_EQ(guassian_blur_2d(in, out, tc.sigma_x, tc.sigma_y), Status::ErrorCode::Ok);
        expect_matches_reference(in, out, tc.sigma_x, tc.sigma_y);
    }
}

// Kernels longer than their line: the entries past the line are 0, yet each of them is applied,
// and 0 * infinity is NaN. Lines of 4 and 6 pixels with sigma 2 (10 entries), and a sigma far
// above the line length, where r is the line length and the kernel has ~10^5 entries of which
// 7 are not 0. The result must keep the bits of every tap.
TEST(GuassianBlurFloatTest, KernelsLongerThanTheLineKeepTheBitsOfEveryTap) {
    {
        std::vector<float> pixels(24, 1.0f);
        pixels[5] = std::numeric_limits<float>::infinity();  // end of the first row
        pixels[13] = -2.0f;
        const ImageMat<float> in(4, 6, 1, pixels.data(), LayoutRight, false);
        ImageMat<float> out(4, 6, 1, LayoutRight);
        ASSERT_EQ(guassian_blur_2d(in, out, 2.0), Status::ErrorCode::Ok);
        expect_matches_reference(in, out, 2.0, 2.0);
        EXPECT_TRUE(std::isnan(out.at(0, 0)));
    }
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> images = {
        {-0.0f, -3.0f, -0.0f, -1.0f, -2.0f, -0.5f, -0.0f, -7.0f, -4.0f, -0.0f, -6.0f, -1.5f},
        {-0.0f, 3.0f, 0.0f, -1.0f, 2.0f, -0.5f, -0.0f, 7.0f, -4.0f, 0.0f, -6.0f, 1.5f},
        {1.0f, 2.0f, 3.0f, inf, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f},
        {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, std::nanf(""), 7.0f, 8.0f, 9.0f, 10.0f, 11.0f, 12.0f},
    };
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<float> pixels = images[i];
        const ImageMat<float> in(3, 4, 1, pixels.data(), LayoutRight, false);
        ImageMat<float> out(3, 4, 1, LayoutRight);
        ASSERT_EQ(guassian_blur_2d(in, out, 4.0e5, 3.0e5), Status::ErrorCode::Ok);
        expect_matches_reference(in, out, 4.0e5, 3.0e5);
    }
}

TEST(GuassianBlurFloatTest, NaNSpreadsOverTheKernel) {
    std::mt19937 rng(4);
    ImageMat<float> in = random_image<float>(40, 36, 1, LayoutRight, rng);
    in.at(20, 18) = std::nanf("");
    in.at(0, 35) = std::nanf("");
    ImageMat<float> out(40, 36, 1, LayoutRight);
    for (const double sigma : {1.5, 12.0}) {
        SCOPED_TRACE(sigma);
        ASSERT_EQ(guassian_blur_2d(in, out, sigma), Status::ErrorCode::Ok);
        expect_matches_reference(in, out, sigma, sigma);
        EXPECT_TRUE(std::isnan(out.at(20, 19)));
    }
}

// The level of a line shorter than its kernel changes on purpose: the kernel is cut and
// divided by sigma * sqrt(2 pi) instead of by its sum.
TEST(GuassianBlurFloatTest, ShortLinesScaleByTheSampledDensity) {
    float one = 1.0f;
    const ImageMat<float> pixel(1, 1, 1, &one, LayoutRight, false);
    ImageMat<float> out(1, 1, 1, LayoutRight);
    ASSERT_EQ(guassian_blur_2d(pixel, out, 2.0), Status::ErrorCode::Ok);
    const float density = static_cast<float>(1.0 / (2.0 * 2.5066282746310002));
    EXPECT_EQ(out.at(0, 0), (1.0f * density) * density);  // about 0.199 per pass

    std::uint8_t grey = 100;
    const ImageMat<std::uint8_t> grey_pixel(1, 1, 1, &grey, LayoutRight, false);
    ImageMat<std::uint8_t> saturated(1, 1, 1, LayoutRight);
    ASSERT_EQ(guassian_blur_2d(grey_pixel, saturated, 0.1), Status::ErrorCode::Ok);
    EXPECT_EQ(saturated.at(0, 0), 255);  // 100 * 3.99 * 3.99

    // Five pixels wide with sigma 2 keep about 0.98 of a constant level.
    ImageMat<float> row(40, 5, 1, LayoutRight);
    for (int i = 0; i < 200; ++i) row.data[i] = 1.0f;
    ASSERT_TRUE(out.resize(40, 5, 1, true));
    ASSERT_EQ(guassian_blur_2d(row, out, 2.0, 0.5), Status::ErrorCode::Ok);
    EXPECT_NEAR(out.at(20, 2), 0.98f, 0.01f);
}

template <typename T>
class GuassianBlurTypedTest : public ::testing::Test {};
TYPED_TEST_SUITE(GuassianBlurTypedTest, PixelTypes);

// Integer images come back exactly when no pass cuts its kernel, reducing passes included.
TYPED_TEST(GuassianBlurTypedTest, ConstantImageStaysConstant) {
    using T = TypeParam;
    ImageMat<T> in(64, 64, 2, LayoutRight);
    for (int i = 0; i < 64 * 64 * 2; ++i) in.data[i] = static_cast<T>(77);
    for (const double sigma : {1.0, 2.0, 8.5, 12.0, 20.0}) {
        SCOPED_TRACE(sigma);
        ImageMat<T> out(64, 64, 2, LayoutRight);
        ASSERT_EQ(guassian_blur_2d(in, out, sigma), Status::ErrorCode::Ok);
        for (int i = 0; i < 64 * 64 * 2; ++i) {
            if constexpr (std::is_same_v<T, float>) {
                ASSERT_NEAR(out.data[i], 77.0f, 1e-3f) << i;
            } else {
                ASSERT_EQ(out.data[i], 77) << i;
            }
        }
    }
}

// The same matrix as input and output gives the out-of-place result.
TYPED_TEST(GuassianBlurTypedTest, InPlaceEqualsOutOfPlace) {
    using T = TypeParam;
    std::mt19937 rng(8);
    for (const double sigma : {2.0, 15.0}) {
        SCOPED_TRACE(sigma);
        const ImageMat<T> original = random_image<T>(37, 29, 3, LayoutRight, rng);
        ImageMat<T> expected(37, 29, 3, LayoutRight);
        ASSERT_EQ(guassian_blur_2d(original, expected, sigma, sigma / 2), Status::ErrorCode::Ok);
        ImageMat<T> image(37, 29, 3, original.data, LayoutRight, true);
        ASSERT_EQ(guassian_blur_2d(image, image, sigma, sigma / 2), Status::ErrorCode::Ok);
        ASSERT_EQ(std::memcmp(image.data, expected.data, 37 * 29 * 3 * sizeof(T)), 0);
    }
}

// An output laid over the input's storage other than as the input itself, here one row below
// it in the same buffer, gives the out-of-place result too.
TYPED_TEST(GuassianBlurTypedTest, OverlappingOutputEqualsOutOfPlace) {
    using T = TypeParam;
    std::mt19937 rng(9);
    const ImageMat<T> original = random_image<T>(37, 29, 3, LayoutRight, rng);
    ImageMat<T> expected(37, 29, 3, LayoutRight);
    ASSERT_EQ(guassian_blur_2d(original, expected, 2.0), Status::ErrorCode::Ok);
    std::vector<T> buffer(38 * 29 * 3);
    std::memcpy(buffer.data(), original.data, 37 * 29 * 3 * sizeof(T));
    const ImageMat<T> upper(37, 29, 3, buffer.data(), LayoutRight, false);
    ImageMat<T> lower(37, 29, 3, buffer.data() + 29 * 3, LayoutRight, false);
    ASSERT_EQ(guassian_blur_2d(upper, lower, 2.0), Status::ErrorCode::Ok);
    ASSERT_EQ(std::memcmp(lower.data, expected.data, 37 * 29 * 3 * sizeof(T)), 0);
}

// An output of another shape is reallocated with a warning; one of the same shape in the other
// layout silently takes the input's layout and standard steps.
TEST(GuassianBlurOutputTest, OutputTakesTheInputsShapeAndLayout) {
    std::mt19937 rng(2);
    const ImageMat<std::uint16_t> in = random_image<std::uint16_t>(12, 9, 2, LayoutRight, rng);
    telv::testing::LogCapture log;

    ImageMat<std::uint16_t> reshaped(3, 3, 1, LayoutLeft);
    ASSERT_EQ(guassian_blur_2d(in, reshaped, 1.5), Status::ErrorCode::Ok);
    EXPECT_TRUE(
        log.contains("warning|guassian_blur_2d_impl|the input mat and output mat have "
                     "differenct shape,we will reshape output mat!"))
        << log.text();
    EXPECT_EQ(reshaped.layout, LayoutRight);
    EXPECT_EQ(reshaped.row_step, 18);
    EXPECT_EQ(reshaped.col_step, 2);
    EXPECT_EQ(reshaped.channel_step, 1);
    expect_matches_reference(in, reshaped, 1.5, 1.5);

    log.clear();
    ImageMat<std::uint16_t> relabelled(12, 9, 2, LayoutLeft);
    ASSERT_EQ(guassian_blur_2d(in, relabelled, 1.5), Status::ErrorCode::Ok);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(relabelled.layout, LayoutRight);
    EXPECT_EQ(relabelled.row_step, 18);
    expect_matches_reference(in, relabelled, 1.5, 1.5);
}

TEST(GuassianBlurRefusalTest, EachRefusalHasItsCodeAndLeavesTheOutputAlone) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double sigma_x, sigma_y;
        int h, w;
        Status::ErrorCode code;
        const char* message;
    };
    const Case cases[] = {
        {"zero sigma", 0.0, 1.0, 4, 4, Status::ErrorCode::InvalidGuassianParam, "Invalid sigma"},
        {"negative sigma_y", 1.0, -2.0, 4, 4, Status::ErrorCode::InvalidGuassianParam,
         "Invalid sigma"},
        {"NaN sigma", nan, 1.0, 4, 4, Status::ErrorCode::InvalidGuassianParam, "Invalid sigma"},
        {"infinite sigma_y", 1.0, inf, 4, 4, Status::ErrorCode::InvalidGuassianParam,
         "Invalid sigma"},
        {"sigma checked first", 0.0, 0.0, 0, 0, Status::ErrorCode::InvalidGuassianParam,
         "Invalid sigma"},
        {"sigma squared overflows", 1e200, 1.0, 4, 4, Status::ErrorCode::InvalidGuassianParam,
         "the guassian kernels of sigma"},
        {"kernel beyond int32", 1.0, 1e12, 3, 4, Status::ErrorCode::InvalidGuassianParam,
         "the guassian kernels of sigma"},
        {"empty image", 2.0, 2.0, 0, 0, Status::ErrorCode::InvalidMatShape,
         "the mat can not have zero dimension,but have shape (0,0,0)"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ImageMat<float> in;
        if (tc.h > 0) {
            ASSERT_TRUE(in.resize(tc.h, tc.w, 1, true));
            for (int i = 0; i < tc.h * tc.w; ++i) in.data[i] = 1.0f;
        }
        ImageMat<float> out(2, 2, 1, LayoutLeft);
        for (int i = 0; i < 4; ++i) out.data[i] = 9.0f;
        float* const data = out.data;
        telv::testing::LogCapture log;
        EXPECT_EQ(guassian_blur_2d(in, out, tc.sigma_x, tc.sigma_y), tc.code);
        EXPECT_TRUE(log.contains(std::string("error|guassian_blur_2d|") + tc.message))
            << log.text();
        ASSERT_EQ(out.data, data);
        EXPECT_EQ(out.height, 2);
        EXPECT_EQ(out.layout, LayoutLeft);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out.data[i], 9.0f);
    }
    // A huge sigma whose kernel still fits runs, and quickly (see the test above).
    ImageMat<float> in(3, 4, 1, LayoutRight);
    for (int i = 0; i < 12; ++i) in.data[i] = 1.0f;
    ImageMat<float> out(3, 4, 1, LayoutRight);
    EXPECT_EQ(guassian_blur_2d(in, out, 1e8), Status::ErrorCode::Ok);
}

}  // namespace
