/*
 * Checks the Gaussian kernel builder, its running sums, the B-spline downscale and upscale kernels
 * and the two line convolvers. Several tests rebuild a result from its formula with the same order
 * of float and double steps and compare with EXPECT_EQ, so any change in the order or precision of
 * the arithmetic shows up. Others check properties to a tolerance: unit weight, a parabolic tail,
 * density normalisation when the kernel is cut, symmetry, partition of unity and agreement between
 * edge padding and running sums. The last kernel test checks that bad sizes and sigmas leave the
 * output buffer untouched and give empty vectors.
 */
#include "image_proc/guassian_blur_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace telv::image_proc::guassian_blur::internal;

// sqrt(2 pi); sigma times this is the denominator of a normalised Gaussian density.
constexpr double kSqrtTwoPi = 2.5066282746310002;

// Entry 0 plus twice every other entry: the total weight of the symmetric kernel.
double total_weight(const std::vector<float>& k) {
    double sum = k[0];
    for (std::size_t i = 1; i < k.size(); ++i) sum += 2.0 * k[i];
    return sum;
}

// Unnormalised, so it equals 1 at i = 0 and can be compared with the ratio k[i] / k[0] whatever
// normalisation the kernel got.
double gaussian(int i, double sigma) { return std::exp(-0.5 * i * i / (sigma * sigma)); }

TEST(GaussianKernelTest, CompleteKernelGetsAParabolicTailAndUnitWeight) {
    // sigma 8.5 with 37 entries: the slope search stops at r = 32, so entries 34..36 become
    // 9, 4 and 1 times slope^2 and entry 33 keeps its Gaussian value.
    const std::vector<float> k = make_gaussian_kernel(37, 1000, 8.5);
    ASSERT_EQ(k.size(), 37u);
    EXPECT_NEAR(total_weight(k), 1.0, 1e-6);
    // The tail entries are (37 - j)^2 slope^2, so k[34] : k[35] : k[36] is 9 : 4 : 1.
    EXPECT_NEAR(k[34] / k[36], 9.0, 1e-5);
    EXPECT_NEAR(k[35] / k[36], 4.0, 1e-5);
    EXPECT_NEAR(k[33] / k[0], gaussian(33, 8.5), 1e-6);
    EXPECT_GT(std::fabs(k[34] / k[0] / gaussian(34, 8.5) - 1.0), 0.05);  // replaced

    // sigma 2 with 10 entries: the search stops after two steps and nothing is replaced.
    const std::vector<float> k2 = make_gaussian_kernel(10, 1000, 2.0);
    EXPECT_NEAR(total_weight(k2), 1.0, 1e-6);
    for (int i = 1; i < 10; ++i) EXPECT_NEAR(k2[i] / k2[0], gaussian(i, 2.0), 1e-6) << i;

    // Three entries: sum-normalised, no correction.
    const std::vector<float> k3 = make_gaussian_kernel(3, 1000, 1.5);
    EXPECT_NEAR(total_weight(k3), 1.0, 1e-6);
    EXPECT_NEAR(k3[2] / k3[0], gaussian(2, 1.5), 1e-6);
}

// The kernel bit for bit against its definition written out step by step: the blur's own
// reference takes its weights from make_gaussian_kernel, so only this pins their last bit.
std::vector<float> reference_kernel(int kr, int max_radius, double sigma) {
    std::vector<float> k(static_cast<std::size_t>(kr), 0.0f);
    // No more than 50 entries are ever filled, and no more than max_radius.
    const int limit = std::min(max_radius, 50);
    const int n = std::min(kr, limit);
    for (int i = 0; i < n; ++i)
        k[i] = static_cast<float>(std::exp(((-0.5 * i) * i / sigma) / sigma));
    // Reaching the limit means the kernel is cut, so it is divided by the density sigma sqrt(2 pi)
    // rather than by its sum. For kr 4, limit 1, sigma 0.1, only k[0] = 1 / 0.2507, about 3.989,
    // is filled.
    if (n == limit) {
        const double density = sigma * 2.5066282746310002;
        for (int i = 0; i < n; ++i) k[i] = static_cast<float>(k[i] / density);
        return k;
    }
    if (n > 3) {
        // Starting at the largest double makes the first step always accepted.
        double slope = 1.7976931348623157e308;
        int r = n;
        // Walks inward from the last entry while r > n / 2, taking a = sqrt(k[r]) / (n - r), and
        // stops at the first a that is not smaller than the last (a NaN also stops it). For sigma
        // 2 and 10 entries, r = 9 is accepted and r = 8 fails, so the loop below starts at 10 and
        // changes nothing.
        while (r > n / 2) {
            --r;
            const float a = std::sqrt(k[r]) / static_cast<float>(n - r);
            if (!(a < slope)) break;
            slope = a;
        }
        // From r + 2 to the end the kernel becomes the parabola (n - j)^2 slope^2, which reaches 0
        // one step past the last entry.
        for (int j = r + 2; j < n; ++j) {
            const int d2 = (n - j) * (n - j);
            k[j] = static_cast<float>(d2 * slope * slope);
        }
    }
    double sum = k[0];
    for (int i = 1; i < n; ++i) {
        // Every off-centre entry counts twice because the kernel is mirrored about entry 0.
        const float twice = k[i] + k[i];
        sum += twice;
    }
    for (int i = 0; i < n; ++i) k[i] = static_cast<float>(k[i] / sum);
    return k;
}

TEST(GaussianKernelTest, MatchesTheDefinitionBitForBit) {
    // {21, 22} sits just under the limit and is sum-normalised; {50, 51} reaches the 50-entry cap
    // and is density-normalised; the others mix cut, tail-replaced and plain kernels.
    const struct {
        int kr, max_radius;
        double sigma;
    } cases[] = {{37, 1000, 8.5},  {31, 1000, 8.5},     {10, 1000, 2.0},    {9, 1000, 2.0},
                 {3, 1000, 1.5},   {6, 1000, 1.0},      {19, 1000, 4.1808}, {16, 1000, 4.1808},
                 {49, 1000, 11.6}, {60, 1000, 30.0},    {10, 5, 2.0},       {5, 5, 2.0},
                 {4, 1, 0.1},      {139, 7, 33.316},    {2, 1000, 0.1},     {4, 1000, 0.7},
                 {50, 51, 12.0},   {17, 1000, 3.92644}, {21, 22, 4.9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.kr << "," << c.max_radius << "," << c.sigma);
        const std::vector<float> expected = reference_kernel(c.kr, c.max_radius, c.sigma);
        const std::vector<float> k = make_gaussian_kernel(c.kr, c.max_radius, c.sigma);
        ASSERT_EQ(k.size(), expected.size());
        for (int i = 0; i < c.kr; ++i) EXPECT_EQ(k[i], expected[i]) << i;
    }
}

TEST(GaussianKernelTest, KernelCutAtItsLimitIsDensityNormalised) {
    struct Case {
        int kr, max_radius;
        double sigma;
        int filled;
    };
    const Case cases[] = {
        {60, 1000, 30.0, 50},  // at most 50 entries are ever filled
        {10, 5, 2.0, 5},       // cut by the radius limit
        {5, 5, 2.0, 5},        // kr equal to the limit: density-normalised though nothing was cut
        {4, 1, 0.1, 1},        // a limit of 1: k[0] = 1 / (0.1 sqrt(2 pi)), about 3.99
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << tc.kr << "," << tc.max_radius << "," << tc.sigma);
        const std::vector<float> k = make_gaussian_kernel(tc.kr, tc.max_radius, tc.sigma);
        ASSERT_EQ(k.size(), static_cast<std::size_t>(tc.kr));
        for (int i = 0; i < tc.filled; ++i)
            EXPECT_NEAR(k[i], gaussian(i, tc.sigma) / (tc.sigma * kSqrtTwoPi), 1e-6 * k[0]) << i;
        for (int i = tc.filled; i < tc.kr; ++i) EXPECT_EQ(k[i], 0.0f) << i;
    }
    // With a limit of 1, three entries fill only k[0], which is 1 / (0.1 sqrt(2 pi)).
    EXPECT_NEAR(make_gaussian_kernel(3, 1, 0.1)[0], 3.98942, 1e-5);
}

TEST(GaussianKernelTest, RunningSumsAreTheMassBeyondEachOffset) {
    const std::vector<float> k = make_gaussian_kernel(10, 1000, 2.0);
    const std::vector<float> sums = compute_kernel_sum(k.data(), 10);
    ASSERT_EQ(sums.size(), 10u);
    // sums[i] is the one-sided weight beyond offset i: the kernel weighs 1 in total, so beyond the
    // centre one side holds (1 - k[0]) / 2, each step removes k[i], and the last entry is 0.
    EXPECT_NEAR(sums[0], (1.0 - k[0]) / 2.0, 1e-7);
    EXPECT_NEAR(sums[9], 0.0, 1e-7);
    for (int i = 1; i < 10; ++i) EXPECT_NEAR(sums[i - 1] - sums[i], k[i], 1e-7) << i;

    // Starting at -1 shows that each buffer-writing form fills every entry with the vector form's
    // values.
    std::vector<float> written(10, -1.0f);
    compute_gaussian_kernel_sum(10, 1000, written.data(), 2.0);
    EXPECT_EQ(written, sums);
    compute_gaussian_kernel(10, 1000, written.data(), 2.0);
    EXPECT_EQ(written, k);
}

// Running sums and the two B-spline kernels bit for bit, from their formulas.
TEST(GaussianKernelTest, SumsAndSplineKernelsMatchTheirFormulasBitForBit) {
    const std::vector<float> k = make_gaussian_kernel(19, 1000, 4.1808);
    const std::vector<float> sums = compute_kernel_sum(k.data(), 19);
    // Starting at 0.5 + 0.5 k[0] makes the first subtraction give (1 - k[0]) / 2; s stays double
    // and each entry is rounded to float.
    double s = 0.5 + 0.5 * k[0];
    for (int i = 0; i < 19; ++i) {
        s -= k[i];
        EXPECT_EQ(sums[i], static_cast<float>(s)) << i;
    }
    for (int b = 1; b <= 13; ++b) {
        SCOPED_TRACE(b);
        std::vector<float> down(3 * b, 0.0f), expected_down(3 * b, 0.0f);
        compute_downscale_kernel(b, down.data());
        // The downscale kernel has 3b entries centred at 3b / 2, with x = i / b in source pixels:
        // 0.75 - x^2 near the centre and 0.5 (x - 1.5)^2 further out, scaled by 1 / b. For b = 1,
        // x = 1 gives 0.125, hence {0.125, 0.75, 0.125}; for even 3b entry 0 is never reached and
        // stays 0.
        const int c = 3 * b / 2;
        for (int i = 0; i < (3 * b + 1) / 2; ++i) {
            const double x = i * (1.0 / b);
            const double v = i <= b / 2 ? (0.75 - x * x) * (1.0 / b)
                                        : (((x - 1) * 0.5) * (x - 2) + 0.125) * (1.0 / b);
            expected_down[c - i] = expected_down[c + i] = static_cast<float>(v);
        }
        EXPECT_EQ(down, expected_down);

        std::vector<float> up(4 * b, 0.0f), expected_up(4 * b, 0.0f);
        compute_upscale_kernel(b, up.data());
        // The upscale kernel has 4b entries centred at 2b: 2/3 - x^2 (1 - x/2) for x < 1 and (2 -
        // x)^3 / 6 beyond; i stops below 2b, so entry 0 stays 0.
        for (int i = 0; i < 2 * b; ++i) {
            const double x = i * (1.0 / b);
            const double t = 2 - x;
            const double v = i < b ? 0.6666666666666666 - (x * x) * (1 - x * 0.5)
                                   : ((t * t) * t) * 0.16666666666666666;
            expected_up[2 * b + i] = static_cast<float>(v);
            expected_up[2 * b - i] = static_cast<float>(v);
        }
        EXPECT_EQ(up, expected_up);
    }
}

TEST(GaussianKernelTest, DownscaleKernelIsTheScaledQuadraticSpline) {
    const std::vector<std::vector<float>> expected = {
        {0.125f, 0.75f, 0.125f},
        {0.0f, 0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f},
        {0.0046296f, 0.0416667f, 0.1157407f, 0.2129630f, 0.25f, 0.2129630f, 0.1157407f, 0.0416667f,
         0.0046296f},
    };
    for (int b = 1; b <= 3; ++b) {
        std::vector<float> k(3 * b, 0.0f);
        compute_downscale_kernel(b, k.data());
        for (int i = 0; i < 3 * b; ++i)
            EXPECT_NEAR(k[i], expected[b - 1][i], 1e-6) << b << ":" << i;
    }
    for (int b = 1; b <= 12; ++b) {
        std::vector<float> k(3 * b, 0.0f);
        compute_downscale_kernel(b, k.data());
        double sum = 0.0;
        for (float v : k) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-6) << b;
        const int c = 3 * b / 2;
        // Only pairs with both indices inside are compared, so an even-length kernel's unpaired
        // entry 0 is left out.
        for (int i = 0; c - i >= 0 && c + i < 3 * b; ++i) EXPECT_EQ(k[c - i], k[c + i]) << b;
    }
}

TEST(GaussianKernelTest, UpscaleKernelIsAPartitionOfUnity) {
    std::vector<float> k1(4, 0.0f);
    compute_upscale_kernel(1, k1.data());
    EXPECT_EQ(k1, (std::vector<float>{0.0f, 1.0f / 6, 2.0f / 3, 1.0f / 6}));
    std::vector<float> k2(8, 0.0f);
    compute_upscale_kernel(2, k2.data());
    const float expected2[8] = {0.0f,     0.0208333f, 1.0f / 6, 0.4791667f,
                                2.0f / 3, 0.4791667f, 1.0f / 6, 0.0208333f};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(k2[i], expected2[i], 1e-6) << i;
    for (int b = 1; b <= 12; ++b) {
        std::vector<float> k(4 * b, 0.0f);
        compute_upscale_kernel(b, k.data());
        EXPECT_EQ(k[0], 0.0f);
        for (int p = 0; p < b; ++p) {
            double sum = 0.0;
            // For phase p, the four taps b apart at (t + 1) b - 1 - p must sum to 1. For b = 1
            // that is 0 + 1/6 + 2/3 + 1/6.
            for (int t = 0; t < 4; ++t) sum += k[(t + 1) * b - 1 - p];
            EXPECT_NEAR(sum, 1.0, 1e-6) << b << " phase " << p;
        }
    }
}

TEST(GaussianKernelTest, NonPositiveSizesAreRefused) {
    telv::testing::LogCapture log;
    // Filled with 7 so that any write by a refused call shows.
    std::vector<float> buffer(8, 7.0f);
    compute_downscale_kernel(0, buffer.data());
    EXPECT_TRUE(log.contains("error|compute_downscale_kernel|the block size can not be zero!"))
        << log.text();
    compute_upscale_kernel(-2, buffer.data());
    EXPECT_TRUE(log.contains("error|compute_upscale_kernel|the block size must greater than zero!"))
        << log.text();
    compute_gaussian_kernel(0, 10, buffer.data(), 2.0);
    compute_gaussian_kernel_sum(-3, 10, buffer.data(), 2.0);
    compute_gaussian_kernel(4, 0, buffer.data(), 2.0);
    compute_gaussian_kernel(4, 10, buffer.data(), 0.0);
    compute_gaussian_kernel(4, 10, buffer.data(), std::nan(""));
    EXPECT_EQ(buffer, std::vector<float>(8, 7.0f));
    EXPECT_TRUE(make_gaussian_kernel(-1, 10, 2.0).empty());
    EXPECT_TRUE(compute_kernel_sum(buffer.data(), -1).empty());
}

// The padded-line convolver against the formula written out, over lengths that exercise every
// vector block and tail, and kernels of 1 to 37 entries.
TEST(GaussianLineTest, PaddedConvolutionFollowsTheDocumentedOrder) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-10.0f, 10.0f);
    for (const int kr : {1, 2, 6, 10, 37}) {
        for (const int n : {1, 7, 8, 31, 32, 33, 100}) {
            std::vector<float> padded(2 * (kr - 1) + n);
            for (float& v : padded) v = value(rng);
            const std::vector<float> k = make_gaussian_kernel(kr, 1000, kr / 4.0 + 0.5);
            std::vector<float> out(n);
            convolve_line_to_buffer(padded.data(), n, out.data(), k.data(), kr);
            for (int x = 0; x < n; ++x) {
                // Output x is centred at padded index x + kr - 1; each pair of products is summed
                // in float before it joins acc, as the convolver must do to match bit for bit.
                const int c = x + kr - 1;
                float acc = padded[c] * k[0];
                for (int i = 1; i < kr; ++i) {
                    const float left = k[i] * padded[c - i];
                    const float right = k[i] * padded[c + i];
                    acc += left + right;
                }
                ASSERT_EQ(out[x], acc) << "kr " << kr << " n " << n << " x " << x;
            }
        }
    }
}

// Taking the out-of-line weight from the running sums equals padding the line with its end
// pixels, to rounding; a constant line stays constant, also when it is shorter than the kernel.
TEST(GaussianLineTest, KernelSumConvolutionEqualsEdgePadding) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> value(0.0f, 100.0f);
    const int kr = 10;
    const std::vector<float> k = make_gaussian_kernel(kr, 1000, 2.0);
    const std::vector<float> sums = compute_kernel_sum(k.data(), kr);
    for (const int n : {1, 3, 9, 10, 19, 64}) {
        std::vector<float> line(n);
        for (float& v : line) v = value(rng);
        std::vector<float> padded(2 * (kr - 1) + n);
        for (int i = 0; i < static_cast<int>(padded.size()); ++i)
            padded[i] = line[std::min(std::max(i - (kr - 1), 0), n - 1)];
        std::vector<float> by_sums(n), by_padding(n);
        convolve_line_with_kernel_sum(line.data(), n, by_sums.data(), k.data(), sums.data(), kr);
        convolve_line_to_buffer(padded.data(), n, by_padding.data(), k.data(), kr);
        for (int x = 0; x < n; ++x) EXPECT_NEAR(by_sums[x], by_padding[x], 1e-3) << n << ":" << x;

        const std::vector<float> constant(n, 42.0f);
        convolve_line_with_kernel_sum(constant.data(), n, by_sums.data(), k.data(), sums.data(),
                                      kr);
        // k[0] plus both sums[0] terms makes 1, so a constant line comes back unchanged even when
        // n = 1 and both ends take their out-of-line weight.
        for (int x = 0; x < n; ++x) EXPECT_NEAR(by_sums[x], 42.0f, 1e-4) << n << ":" << x;
    }
}

// The kernel-sum convolver bit for bit: centre, then the out-of-line weights (left, right), then
// the taps, paired where both neighbours lie inside the line and one by one elsewhere.
TEST(GaussianLineTest, KernelSumConvolutionFollowsTheDocumentedOrder) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> value(-20.0f, 20.0f);
    for (const int kr : {1, 2, 6, 10}) {
        const std::vector<float> k = make_gaussian_kernel(kr, 1000, kr / 3.0 + 0.3);
        const std::vector<float> sums = compute_kernel_sum(k.data(), kr);
        for (const int n : {1, 2, 3, 9, 10, 19, 40}) {
            std::vector<float> line(n);
            for (float& v : line) v = value(rng);
            std::vector<float> out(n);
            convolve_line_with_kernel_sum(line.data(), n, out.data(), k.data(), sums.data(), kr);
            for (int x = 0; x < n; ++x) {
                float acc = k[0] * line[x];
                // Left taps past the line have offsets greater than x, whose weight is sums[x],
                // all put on line[0].
                if (x < kr - 1) acc += sums[x] * line[0];
                // Right taps past the line have offsets greater than n - 1 - x, whose weight goes
                // on line[n - 1]. For n = 3 and x = 1 both ends use sums[1].
                if (x + kr > n) acc += sums[n - 1 - x] * line[n - 1];
                // Inside means every tap from x - (kr - 1) to x + (kr - 1) lies in the line; only
                // then are the products added in pairs.
                const bool inside = kr - 1 <= x && x <= n - kr;
                for (int i = 1; i < kr; ++i) {
                    if (inside) {
                        const float pair = k[i] * line[x - i] + k[i] * line[x + i];
                        acc += pair;
                    } else {
                        if (x - i >= 0) acc += k[i] * line[x - i];
                        if (x + i < n) acc += k[i] * line[x + i];
                    }
                }
                ASSERT_EQ(out[x], acc) << "kr " << kr << " n " << n << " x " << x;
            }
        }
    }
}

}  // namespace
