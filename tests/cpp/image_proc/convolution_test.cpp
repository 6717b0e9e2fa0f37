#include "image_proc/convolution.h"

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
#include "support/images.h"
#include "support/log_capture.h"

namespace {

using namespace telv::testing;
using telv::image_proc::convolution_2d;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The weights the operation must apply: divided by their sum (in double) unless it is 0.
std::vector<float> normalised(const std::vector<float>& k) {
    double sum = 0.0;
    for (float v : k) sum += v;
    std::vector<float> w = k;
    if (sum != 0.0)
        for (float& v : w) v = static_cast<float>(v / sum);
    return w;
}

// The definition, tap by tap: clamped coordinates, kernel rows outer, columns inner, from 0.
template <typename T>
float reference_sum(const ImageMat<T>& in, const std::vector<float>& w, int kh, int kw, int y,
                    int x, int k) {
    float acc = 0.0f;
    for (int r = 0; r < kh; ++r) {
        for (int c = 0; c < kw; ++c) {
            const int sy = std::clamp(y - kh / 2 + r, 0, in.height - 1);
            const int sx = std::clamp(x - kw / 2 + c, 0, in.width - 1);
            acc += w[r * kw + c] * static_cast<float>(in.at(sy, sx, k));
        }
    }
    return acc;
}

// The pixel rule written from its definition; `previous` stays for a NaN.
template <typename T>
T expected_pixel(float sum, T previous) {
    if constexpr (std::is_same_v<T, float>) {
        return sum;
    } else {
        const float max = static_cast<float>(std::numeric_limits<T>::max());
        if (std::isnan(sum)) return previous;
        if (sum <= 0.0f) return 0;
        if (sum >= max) return std::numeric_limits<T>::max();
        return static_cast<T>(std::trunc(sum + 0.5f));
    }
}

bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// ---------------------------------------------------------------------------------------------
// Every size class, kernel shape and layout against the definition, bit for bit. Pixels are
// integers and the weights dyadic (sums 16 or 0), so every sum is exact and the 3 x 3 worker's
// folding of border taps cannot change a bit either.

template <typename T>
class ConvolutionReferenceTest : public ::testing::Test {};
using PixelTypes = ::testing::Types<std::uint8_t, std::uint16_t, float>;
TYPED_TEST_SUITE(ConvolutionReferenceTest, PixelTypes);

struct ReferenceCase {
    int h, w, c;
    int kh, kw;
    bool zero_sum;  // applied as given instead of normalised
    std::uint8_t in_layout, out_layout;
};

std::vector<float> dyadic_kernel(int kh, int kw, bool zero_sum, std::mt19937& rng) {
    std::uniform_int_distribution<int> dist(-4, 6);
    std::vector<float> k(static_cast<std::size_t>(kh) * kw);
    for (float& v : k) v = static_cast<float>(dist(rng));
    float rest = 0.0f;
    for (std::size_t i = 0; i < k.size(); ++i)
        if (i != k.size() / 2) rest += k[i];
    k[k.size() / 2] = (zero_sum ? 0.0f : 16.0f) - rest;
    return k;
}

TYPED_TEST(ConvolutionReferenceTest, MatchesTheDefinitionBitForBit) {
    using T = TypeParam;
    const double hi =
        std::is_same_v<T, std::uint8_t> ? 255 : (std::is_same_v<T, float> ? 1000 : 65535);
    const double lo = std::is_same_v<T, float> ? -1000 : 0;
    const ReferenceCase cases[] = {
        {1, 1, 1, 3, 3, false, LayoutRight, LayoutRight},
        {1, 1, 2, 5, 5, true, LayoutRight, LayoutRight},
        {1, 9, 1, 3, 3, false, LayoutRight, LayoutRight},
        {9, 1, 1, 3, 3, true, LayoutRight, LayoutRight},
        {1, 2, 1, 3, 3, false, LayoutRight, LayoutRight},
        {2, 2, 1, 3, 3, true, LayoutRight, LayoutRight},
        {2, 37, 1, 3, 3, false, LayoutRight, LayoutRight},
        {257, 129, 1, 3, 3, true, LayoutRight, LayoutRight},
        {33, 70, 3, 3, 3, false, LayoutRight, LayoutRight},
        {31, 45, 2, 3, 3, true, LayoutLeft, LayoutRight},
        {31, 45, 1, 3, 3, false, LayoutRight, LayoutLeft},
        {17, 23, 2, 5, 3, false, LayoutRight, LayoutRight},
        {17, 23, 1, 3, 5, true, LayoutLeft, LayoutLeft},
        {6, 4, 1, 7, 7, false, LayoutRight, LayoutRight},
        {1, 40, 1, 1, 3, true, LayoutRight, LayoutRight},
        {40, 1, 1, 3, 1, false, LayoutRight, LayoutRight},
        {257, 129, 1, 1, 1, false, LayoutRight, LayoutRight},
        {13, 11, 3, 1, 1, false, LayoutRight, LayoutLeft},
    };
    std::mt19937 rng(7);
    for (const ReferenceCase& tc : cases) {
        SCOPED_TRACE(::testing::Message()
                     << tc.h << "x" << tc.w << "x" << tc.c << " kernel " << tc.kh << "x" << tc.kw
                     << " layouts " << int(tc.in_layout) << "/" << int(tc.out_layout));
        const ImageMat<T> in = random_integer_image<T>(tc.h, tc.w, tc.c, tc.in_layout, rng, lo, hi);
        const std::vector<float> kernel = dyadic_kernel(tc.kh, tc.kw, tc.zero_sum, rng);
        const std::vector<float> caller_copy = kernel;
        ImageMat<T> out(3, 2, 1, tc.out_layout);  // another shape: reshaped, layout kept

        ASSERT_EQ(convolution_2d(in, out, kernel.data(), tc.kh, tc.kw), Status::ErrorCode::Ok);

        EXPECT_EQ(kernel, caller_copy);
        ASSERT_TRUE(out.same_shape(in));
        EXPECT_EQ(out.layout, tc.out_layout);
        const std::vector<float> w = normalised(kernel);
        for (int y = 0; y < tc.h; ++y)
            for (int x = 0; x < tc.w; ++x)
                for (int k = 0; k < tc.c; ++k)
                    ASSERT_EQ(out.at(y, x, k),
                              expected_pixel<T>(reference_sum(in, w, tc.kh, tc.kw, y, x, k), 0))
                        << "at " << y << "," << x << "," << k;
    }
}

// ---------------------------------------------------------------------------------------------
// Float images with real values, NaN and infinities. Sizes other than 3 x 3 follow the
// definition tap by tap, so they match it bit for bit; the 3 x 3 worker adds the weights of
// border taps first and so matches it to rounding. NaN lands on the same pixels either way
// (a zero weight times NaN is NaN). Infinities stay off the border: there the folded weights
// give w * inf where the taps one by one may give inf - inf.

TEST(ConvolutionFloatTest, RealValuesWithNaNAndInfinity) {
    struct Case {
        int h, w, kh, kw;
    };
    const Case cases[] = {{1, 1, 3, 3},   {1, 17, 3, 3},  {17, 1, 3, 3}, {2, 3, 3, 3},
                          {47, 53, 3, 3}, {47, 53, 5, 5}, {20, 9, 3, 7}, {9, 20, 1, 3}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-50.0f, 50.0f);
    std::uniform_real_distribution<float> weight(0.1f, 1.0f);
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message()
                     << tc.h << "x" << tc.w << " kernel " << tc.kh << "x" << tc.kw);
        ImageMat<float> in(tc.h, tc.w, 1, LayoutRight);
        for (int y = 0; y < tc.h; ++y)
            for (int x = 0; x < tc.w; ++x) in.at(y, x) = value(rng);
        in.at(0, tc.w / 2) = kNaN;
        if (tc.h >= 5 && tc.w >= 5) {
            in.at(tc.h / 2, tc.w / 3) = kNaN;
            in.at(1, tc.w - 2) = kInf;
            in.at(tc.h - 2, 1) = -kInf;
        }
        std::vector<float> kernel(static_cast<std::size_t>(tc.kh) * tc.kw);
        for (float& v : kernel) v = weight(rng);
        kernel[0] = 0.0f;  // a zero weight still passes NaN and turns infinity into NaN
        ImageMat<float> out;

        ASSERT_EQ(convolution_2d(in, out, kernel.data(), tc.kh, tc.kw), Status::ErrorCode::Ok);

        const std::vector<float> w = normalised(kernel);
        const bool exact = !(tc.kh == 3 && tc.kw == 3);
        for (int y = 0; y < tc.h; ++y) {
            for (int x = 0; x < tc.w; ++x) {
                const float expected = reference_sum(in, w, tc.kh, tc.kw, y, x, 0);
                const float got = out.at(y, x);
                if (exact || std::isnan(expected) || std::isinf(expected)) {
                    ASSERT_TRUE(same_value(got, expected))
                        << y << "," << x << ": " << got << " vs " << expected;
                } else {
                    ASSERT_NEAR(got, expected, 1e-5f * 50.0f) << y << "," << x;
                }
            }
        }
    }
}

// Border taps that read the same pixel have their weights added first, in the documented
// order. The kernel makes the order visible: 1 + 3e-8 rounds back to 1 in float. It sums to 0,
// so it is applied as given.
TEST(ConvolutionFloatTest, BorderPixelsFoldTheirTapsAsDocumented) {
    const float k[9] = {1.0f, 3e-8f, -3e-8f, -1.0f, 0.0f, 0.0f, 1e-8f, 0.0f, -1e-8f};
    float values[] = {1.7f, -3.1f, 4.9f, 0.3f, 2.2f, -0.8f, 5.5f, 1.25f, -2.5f, 3.75f, 0.6f, 7.0f};
    ImageMat<float> out;

    // A single row collapses the kernel rows into column weights a, b, c first:
    // out(0) = (a + b) * in(0) + c * in(1), out(W - 1) = a * in(W - 2) + (b + c) * in(W - 1).
    const ImageMat<float> row(1, 4, 1, values, LayoutRight, false);
    ASSERT_EQ(convolution_2d(row, out, k, 3, 3), Status::ErrorCode::Ok);
    const float a = (k[0] + k[3]) + k[6];
    const float b = (k[1] + k[4]) + k[7];
    const float c = (k[2] + k[5]) + k[8];
    EXPECT_EQ(out.at(0, 0), (a + b) * values[0] + c * values[1]);
    EXPECT_EQ(out.at(0, 1), (a * values[0] + b * values[1]) + c * values[2]);
    EXPECT_EQ(out.at(0, 3), a * values[2] + (b + c) * values[3]);

    // A corner of a larger image adds the weights of its taps row by row:
    // (K00 + K01 + K10 + K11) * in(0,0) + (K02 + K12) * in(0,1) + (K20 + K21) * in(1,0)
    // + K22 * in(1,1).
    const ImageMat<float> image(3, 4, 1, values, LayoutRight, false);
    ASSERT_EQ(convolution_2d(image, out, k, 3, 3), Status::ErrorCode::Ok);
    const float corner = ((((k[0] + k[1]) + k[3]) + k[4]) * values[0] + (k[2] + k[5]) * values[1]) +
                         (k[6] + k[7]) * values[4] + k[8] * values[5];
    EXPECT_EQ(out.at(0, 0), corner);
}

// ---------------------------------------------------------------------------------------------

// The pipeline's Laplacian: zero-sum, applied as 4 * centre - (up + down + left + right), and 0
// on a constant image, corners included.
TEST(ConvolutionKnownValuesTest, LaplacianAndBoxKernels) {
    const float laplacian[9] = {0, -1, 0, -1, 4, -1, 0, -1, 0};
    ImageMat<float> constant(5, 6, 1, LayoutRight);
    for (int i = 0; i < 30; ++i) constant.data[i] = 3.25f;
    ImageMat<float> edges;
    ASSERT_EQ(convolution_2d(constant, edges, laplacian, 3, 3), Status::ErrorCode::Ok);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(edges.data[i], 0.0f) << i;

    float ramp[] = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};  // 3 x 4: value 10y + x
    const ImageMat<float> in(3, 4, 1, ramp, LayoutRight, false);
    ASSERT_EQ(convolution_2d(in, edges, laplacian, 3, 3), Status::ErrorCode::Ok);
    EXPECT_EQ(edges.at(1, 1), 0.0f);            // linear inside
    EXPECT_EQ(edges.at(0, 0), 2 * 0 - 1 - 10);  // corner: 4c - (c + 10 + c + 1)
    EXPECT_EQ(edges.at(2, 3), 4 * 23 - (13 + 23 + 22 + 23));

    // Nine ones average: a constant uint8 image stays constant.
    const float ones[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    ImageMat<std::uint8_t> grey(4, 5, 1, LayoutRight);
    for (int i = 0; i < 20; ++i) grey.data[i] = 200;
    ImageMat<std::uint8_t> smoothed;
    ASSERT_EQ(convolution_2d(grey, smoothed, ones, 3, 3), Status::ErrorCode::Ok);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(smoothed.data[i], 200) << i;
}

// Integer results: half rounds up, everything at or below 0 is 0, the maximum saturates. A
// zero-sum 1 x 3 kernel {p, q, s} puts p * a + q * b + s * c in the middle pixel.
TEST(ConvolutionKnownValuesTest, IntegerRoundingAndClamping) {
    struct Case {
        float p, q, s;
        int a, b, c;
        int expected_u8;
        int expected_u16;
    };
    const Case cases[] = {
        {0.5f, -2.0f, 1.5f, 2, 0, 169, 255, 255},  // 254.5
        {0.5f, -2.0f, 1.5f, 0, 0, 169, 254, 254},  // 253.5
        {0.5f, -2.0f, 1.5f, 1, 0, 0, 1, 1},        // 0.5
        {0.49f, -0.49f, 0.0f, 1, 0, 7, 0, 0},      // 0.49
        {0.5f, -2.0f, 1.5f, 0, 3, 2, 0, 0},        // -3
        {0.5f, -2.0f, 1.5f, 0, 0, 200, 255, 300},  // 300
        {0.5f, -2.0f, 1.5f, 0, 0, 170, 255, 255},  // 255
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.p << "*" << tc.a << " + " << tc.q << "*" << tc.b
                                          << " + " << tc.s << "*" << tc.c);
        const float kernel[3] = {tc.p, tc.q, tc.s};
        std::uint8_t row8[3] = {std::uint8_t(tc.a), std::uint8_t(tc.b), std::uint8_t(tc.c)};
        const ImageMat<std::uint8_t> in8(1, 3, 1, row8, LayoutRight, false);
        ImageMat<std::uint8_t> out8;
        ASSERT_EQ(convolution_2d(in8, out8, kernel, 1, 3), Status::ErrorCode::Ok);
        EXPECT_EQ(out8.at(0, 1), tc.expected_u8);

        std::uint16_t row16[3] = {std::uint16_t(tc.a), std::uint16_t(tc.b), std::uint16_t(tc.c)};
        const ImageMat<std::uint16_t> in16(1, 3, 1, row16, LayoutRight, false);
        ImageMat<std::uint16_t> out16;
        ASSERT_EQ(convolution_2d(in16, out16, kernel, 1, 3), Status::ErrorCode::Ok);
        EXPECT_EQ(out16.at(0, 1), tc.expected_u16);
    }
    // uint16 saturates at 65535, and 65534.5 rounds up to it.
    const float half_step[3] = {-0.5f, 0.0f, 0.5f};
    std::uint16_t high[3] = {0, 0, 65535};
    const ImageMat<std::uint16_t> in16(1, 3, 1, high, LayoutRight, false);
    ImageMat<std::uint16_t> out16;
    ASSERT_EQ(convolution_2d(in16, out16, half_step, 1, 3), Status::ErrorCode::Ok);
    EXPECT_EQ(out16.at(0, 1), 32768);  // 32767.5
    const float gain[3] = {-1.0f, 0.0f, 2.0f};
    ASSERT_EQ(convolution_2d(in16, out16, gain, 1, 3), Status::ErrorCode::Ok);
    EXPECT_EQ(out16.at(0, 1), 65535);
}

// A NaN kernel makes every sum NaN: integer pixels keep what they held, whatever the worker.
TEST(ConvolutionKnownValuesTest, NaNSumsLeaveIntegerPixelsUnwritten) {
    for (const int size : {1, 3, 5}) {
        SCOPED_TRACE(size);
        std::vector<float> kernel(static_cast<std::size_t>(size) * size, 1.0f);
        kernel[0] = kNaN;
        ImageMat<std::uint8_t> in(4, 6, 2, LayoutRight);
        ImageMat<std::uint8_t> out(4, 6, 2, LayoutRight);
        for (int i = 0; i < 48; ++i) {
            in.data[i] = static_cast<std::uint8_t>(i);
            out.data[i] = static_cast<std::uint8_t>(100 + i);
        }
        ASSERT_EQ(convolution_2d(in, out, kernel.data(), size, size), Status::ErrorCode::Ok);
        for (int i = 0; i < 48; ++i) EXPECT_EQ(out.data[i], 100 + i) << i;
    }
}

// ---------------------------------------------------------------------------------------------
// In place and shared storage give the out-of-place result.

template <typename T>
class ConvolutionInPlaceTest : public ::testing::Test {};
TYPED_TEST_SUITE(ConvolutionInPlaceTest, PixelTypes);

TYPED_TEST(ConvolutionInPlaceTest, SharedStorageEqualsOutOfPlace) {
    using T = TypeParam;
    std::mt19937 rng(3);
    for (const int ksize : {1, 3, 5}) {
        SCOPED_TRACE(ksize);
        std::vector<float> kernel(static_cast<std::size_t>(ksize) * ksize);
        for (std::size_t i = 0; i < kernel.size(); ++i)
            kernel[i] = static_cast<float>(i % 4) - 1.0f;
        const ImageMat<T> original = random_integer_image<T>(24, 19, 2, LayoutRight, rng, 0, 200);
        ImageMat<T> expected;
        ASSERT_EQ(convolution_2d(original, expected, kernel.data(), ksize, ksize),
                  Status::ErrorCode::Ok);

        // The same matrix as input and output.
        ImageMat<T> image(24, 19, 2, original.data, LayoutRight, true);
        ASSERT_EQ(convolution_2d(image, image, kernel.data(), ksize, ksize), Status::ErrorCode::Ok);
        EXPECT_EQ(elements(image), elements(expected));

        // Two views of one buffer, the output shifted down by one row.
        std::vector<T> buffer(25 * 19 * 2);
        std::memcpy(buffer.data(), original.data, 24 * 19 * 2 * sizeof(T));
        const ImageMat<T> upper(24, 19, 2, buffer.data(), LayoutRight, false);
        ImageMat<T> lower(24, 19, 2, buffer.data() + 19 * 2, LayoutRight, false);
        ASSERT_EQ(convolution_2d(upper, lower, kernel.data(), ksize, ksize), Status::ErrorCode::Ok);
        EXPECT_EQ(elements(lower), elements(expected));
    }
}

// ---------------------------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    int kh, kw;
    bool null_kernel;
    int h, w, c;
    Status::ErrorCode code;
};

TEST(ConvolutionRefusalTest, EachRefusalHasItsCodeAndLeavesTheOutputAlone) {
    const RefusalCase cases[] = {
        {"zero height", 0, 3, false, 4, 4, 1, Status::ErrorCode::InvalidConvKernel},
        {"negative width", 3, -1, false, 4, 4, 1, Status::ErrorCode::InvalidConvKernel},
        {"even width", 3, 2, false, 4, 4, 1, Status::ErrorCode::InvalidConvKernel},
        {"even height", 4, 3, false, 4, 4, 1, Status::ErrorCode::InvalidConvKernel},
        {"null kernel", 3, 3, true, 4, 4, 1, Status::ErrorCode::InvalidConvKernel},
        {"kernel before image", 2, 2, false, 0, 0, 0, Status::ErrorCode::InvalidConvKernel},
        {"empty image", 3, 3, false, 0, 0, 0, Status::ErrorCode::InvalidMatShape},
    };
    const std::vector<float> kernel(25, 1.0f);
    const telv::testing::LogCapture log;
    for (const RefusalCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        ImageMat<float> in;
        if (tc.h > 0) {
            ASSERT_TRUE(in.resize(tc.h, tc.w, tc.c, true));
        }
        ImageMat<float> out(2, 2, 1, LayoutRight);
        for (int i = 0; i < 4; ++i) out.data[i] = 9.0f;
        float* const data = out.data;
        EXPECT_EQ(convolution_2d(in, out, tc.null_kernel ? nullptr : kernel.data(), tc.kh, tc.kw),
                  tc.code);
        ASSERT_EQ(out.data, data);
        EXPECT_EQ(out.height, 2);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out.data[i], 9.0f);
    }
}

// A Mat kernel is read through its steps: a column-major (LayoutLeft) 3 x 5 kernel holding the
// same K(r, c) gives the result of the row-major weights. The weights are dyadic, so the sum
// is the same in either storage order.
TEST(ConvolutionKnownValuesTest, MatKernelInEitherLayout) {
    const int kh = 3;
    const int kw = 5;
    float row_major[kh * kw];
    float column_major[kh * kw];
    for (int r = 0; r < kh; ++r) {
        for (int c = 0; c < kw; ++c) {
            const float v = static_cast<float>((r * 7 + c * 3) % 5) - 1.0f;
            row_major[r * kw + c] = v;
            column_major[c * kh + r] = v;
        }
    }
    std::mt19937 rng(17);
    const ImageMat<std::uint16_t> in =
        random_integer_image<std::uint16_t>(9, 12, 2, LayoutRight, rng, 0, 900);
    ImageMat<std::uint16_t> expected;
    ASSERT_EQ(convolution_2d(in, expected, row_major, kh, kw), Status::ErrorCode::Ok);
    ImageMat<std::uint16_t> out;
    ASSERT_EQ(convolution_2d(in, out, Mat(kh, kw, column_major, LayoutLeft, false)),
              Status::ErrorCode::Ok);
    EXPECT_EQ(elements(out), elements(expected));
    const std::vector<float> w = normalised(std::vector<float>(row_major, row_major + kh * kw));
    EXPECT_EQ(out.at(4, 6, 1),
              expected_pixel<std::uint16_t>(reference_sum(in, w, kh, kw, 4, 6, 1), 0));
}

TEST(ConvolutionRefusalTest, MatKernelIsCheckedAndLoggedByConvolution) {
    float weights[6] = {1, 2, 3, 4, 5, 6};
    ImageMat<float> in(3, 3, 1, LayoutRight);
    ImageMat<float> out;
    telv::testing::LogCapture log;
    EXPECT_EQ(convolution_2d(in, out, Mat(2, 3, weights, LayoutRight, false)),
              Status::ErrorCode::InvalidConvKernel);
    EXPECT_TRUE(
        log.contains("error|convolution_2d|the kernel size must be odd number,but got kh:2 kw:3"))
        << log.text();
    log.clear();
    EXPECT_EQ(convolution_2d(in, out, weights, 0, 3), Status::ErrorCode::InvalidConvKernel);
    EXPECT_EQ(log.text(), "error|convolution_2d|got invaid kernel with shape (0,3)\n");
    log.clear();
    ImageMat<float> empty;
    EXPECT_EQ(convolution_2d(empty, out, weights, 1, 3), Status::ErrorCode::InvalidMatShape);
    EXPECT_TRUE(
        log.contains("error|convolution_2d|the input_mat is an invalid image with shape (0,0,0)"))
        << log.text();
    EXPECT_TRUE(out.empty());
}

}  // namespace
