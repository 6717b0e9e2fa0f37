// Background estimation against a brute-force reference: minimum and maximum over the rank
// filter's discs with edge pixels repeated, the exclusion mask grown by twice the radius, and
// the fixed-point reconstruction; then the edge cases and refusals.

#include "segmentation/estimate_background.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/images.h"
#include "support/log_capture.h"
#include "support/reconstruction_reference.h"

namespace {

using namespace telv::testing;
using telv::segmentation::estimate_background;

// A plane is h * w values in row-major order, pixel (y, x) at index y * w + x, the layout every
// helper below indexes by hand.
template <typename T>
using Plane = std::vector<T>;

// The rank filter's disc: (dx, dy) with dx^2 + dy^2 <= r2, r2 = int(radius^2) + 1 but 4 for
// radius in [1.5, 1.75) and 9 for [2.5, 2.85).
template <typename T, typename Pick>
Plane<T> disc_filter(const Plane<T>& in, int h, int w, double radius, Pick pick) {
    // Worked through: radius 1.0 gives r2 = 2 and so the full 3 x 3 square; radius 4.0 gives 17;
    // radius 2.5 would give 7 but is raised to 9 by the line below.
    int r2 = static_cast<int>(radius * radius) + 1;
    if (radius >= 1.5 && radius < 1.75) r2 = 4;
    if (radius >= 2.5 && radius < 2.85) r2 = 9;
    // The square scanned is reach pixels each side of the centre; for r2 = 9 that is 3, and the
    // test below trims it to the disc.
    const int reach = static_cast<int>(std::sqrt(static_cast<double>(r2)));
    Plane<T> out(in.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Starting from the centre pixel means pick only has to combine, so the same loop
            // serves both the minimum (erosion) and the maximum (dilation).
            T best = in[static_cast<std::size_t>(y) * w + x];
            for (int dy = -reach; dy <= reach; ++dy) {
                for (int dx = -reach; dx <= reach; ++dx) {
                    if (dx * dx + dy * dy > r2) continue;
                    // Clamping repeats the nearest edge pixel for offsets outside the plane, so
                    // border pixels see a full disc made of copies of the edge.
                    const int yy = std::clamp(y + dy, 0, h - 1), xx = std::clamp(x + dx, 0, w - 1);
                    best = pick(best, in[static_cast<std::size_t>(yy) * w + xx]);
                }
            }
            out[static_cast<std::size_t>(y) * w + x] = best;
        }
    }
    return out;
}

struct Expected {
    Plane<float> background;
    Plane<std::uint8_t> mask;  // empty: released; size 0 with `touched` false: untouched
    // True when at least one eroded value exceeded the limit, which is what makes the mask grow
    // and the background get marked.
    bool excluded_any;
};

// Brute-force model of the estimate: erode by the disc, mark and grow the exclusion, then either
// reconstruct the eroded plane under the image or dilate it, which completes an opening.
Expected reference_background(const Plane<float>& image, int h, int w, bool by_reconstruction,
                              double radius, double max_background) {
    auto min_of = [](auto a, auto b) { return std::min(a, b); };
    auto max_of = [](auto a, auto b) { return std::max(a, b); };
    Expected e;
    e.background = disc_filter(image, h, w, radius, min_of);
    e.excluded_any = false;
    // The limit is active only when finite and above zero, so 0, negatives, NaN and either
    // infinity skip the exclusion and leave e.mask empty.
    if (std::isfinite(max_background) && max_background > 0.0) {
        e.mask.assign(image.size(), 0);
        for (std::size_t i = 0; i < image.size(); ++i) {
            // The float is widened and compared with the double limit, and the comparison is
            // strict, so a value equal to the limit is kept.
            if (static_cast<double>(e.background[i]) > max_background) {
                e.mask[i] = 1;
                e.excluded_any = true;
            }
        }
        if (e.excluded_any) {
            // A maximum filter over 0/1 values grows each marked pixel into a disc of twice the
            // radius.
            e.mask = disc_filter(e.mask, h, w, 2.0 * radius, max_of);
            for (std::size_t i = 0; i < image.size(); ++i) {
                // Excluded pixels get the lowest finite float, so any kept neighbour wins the
                // later maxima; where a whole disc is excluded the value stays -FLT_MAX, as
                // FlatImage expects.
                if (e.mask[i] != 0) e.background[i] = -FLT_MAX;
            }
        } else {
            // Nothing exceeded the limit, so the expected mask is empty rather than a plane of
            // zeros.
            e.mask.clear();
        }
    }
    e.background = by_reconstruction ? reference_reconstruction(e.background, image, h, w)
                                     : disc_filter(e.background, h, w, radius, max_of);
    return e;
}

// Builds a one-channel h x w row-major ImageMat from v's values; the const_cast is there because
// the constructor takes a non-const pointer.
ImageMat<float> plane(const Plane<float>& v, int h, int w) {
    return ImageMat<float>(h, w, 1, const_cast<float*>(v.data()), LayoutRight, true);
}

// Soft blobs on a slope, a few narrow bright spots.
Plane<float> test_image(int h, int w, unsigned seed) {
    // A fixed seed makes each image repeatable, so the reference and the code see the same values.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(0.0f, 0.5f);
    Plane<float> v(static_cast<std::size_t>(h) * w);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // A slope of 0.1 per column, sine blobs of amplitude 3 and noise below 0.5, so the
            // image's values lie roughly between -3 and 6.5.
            v[static_cast<std::size_t>(y) * w + x] =
                0.1f * x + 3.0f * std::sin(0.35f * x) * std::sin(0.25f * y) + noise(rng);
        }
    }
    // Two single-pixel spikes far above their surroundings; any erosion with a radius of at least
    // 1 removes them.
    v[static_cast<std::size_t>(h / 4) * w + w / 4] = 40.0f;
    v[(h - 2) * w + (w - 3)] = 35.0f;
    return v;
}

// 3 radii x 2 modes x 3 limits: 18 runs, each compared for exact float equality with the
// reference.
TEST(EstimateBackgroundTest, MatchesTheReference) {
    const int h = 23, w = 31;
    const Plane<float> image_values = test_image(h, w, 1);
    const ImageMat<float> image = plane(image_values, h, w);
    for (const double radius : {1.0, 2.5, 4.0}) {
        for (const bool by_reconstruction : {false, true}) {
            // 0.0 turns the exclusion off, 2.5 lies inside the eroded range so something is
            // excluded, and no eroded value reaches 100, so that limit leaves the mask empty.
            for (const double max_background : {0.0, 2.5, 100.0}) {
                SCOPED_TRACE(::testing::Message()
                             << "radius " << radius << " recon " << by_reconstruction << " max "
                             << max_background);
                const Expected e = reference_background(image_values, h, w, by_reconstruction,
                                                        radius, max_background);
                ImageMat<float> background = plane(image_values, h, w);
                ImageMat<std::uint8_t> mask;
                // One int32 per pixel is handed in as a work buffer here; the other tests pass
                // nullptr.
                std::vector<std::int32_t> queue(static_cast<std::size_t>(h) * w);
                ASSERT_EQ(estimate_background(image, background, mask, by_reconstruction,
                                              queue.data(), radius, max_background),
                          Status::ErrorCode::Ok);
                EXPECT_EQ(elements(background), e.background);
                EXPECT_EQ(elements(mask), e.mask);
                if (max_background == 2.5) {
                    EXPECT_TRUE(e.excluded_any);
                }
            }
        }
    }
}

// On a constant plane every minimum and maximum is the constant, so both modes must return the
// plane unchanged.
TEST(EstimateBackgroundTest, FlatImage) {
    const Plane<float> flat(12 * 9, 3.0f);
    const ImageMat<float> image = plane(flat, 12, 9);
    for (const bool by_reconstruction : {false, true}) {
        ImageMat<float> background = plane(flat, 12, 9);
        ImageMat<std::uint8_t> mask;
        ASSERT_EQ(
            estimate_background(image, background, mask, by_reconstruction, nullptr, 3.0, 0.0),
            Status::ErrorCode::Ok);
        EXPECT_EQ(elements(background), flat);
        // A limit below the flat value excludes everything.
        ASSERT_EQ(
            estimate_background(image, background, mask, by_reconstruction, nullptr, 3.0, 1.0),
            Status::ErrorCode::Ok);
        // With every pixel excluded, no disc holds a kept value, so every pixel stays at -FLT_MAX.
        EXPECT_EQ(elements(background), Plane<float>(flat.size(), -FLT_MAX));
        EXPECT_EQ(elements(mask), Plane<std::uint8_t>(flat.size(), 1));
    }
}

TEST(EstimateBackgroundTest, InactiveLimitLeavesTheMaskAlone) {
    const int h = 8, w = 10;
    const Plane<float> image_values = test_image(h, w, 2);
    const ImageMat<float> image = plane(image_values, h, w);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double limit : {0.0, -1.0, nan, inf, -inf}) {
        ImageMat<float> background = plane(image_values, h, w);
        ImageMat<std::uint8_t> mask(3, 3, 1, LayoutRight);
        // A sentinel of 7 in all nine bytes shows whether the call wrote to the mask at all.
        std::memset(mask.data, 7, 9);
        ASSERT_EQ(estimate_background(image, background, mask, false, nullptr, 2.0, limit),
                  Status::ErrorCode::Ok);
        EXPECT_TRUE(mask.same_shape(3, 3, 1)) << limit;
        EXPECT_EQ(mask.data[8], 7) << limit;
    }
    // A limit above every eroded value releases the mask.
    ImageMat<float> background = plane(image_values, h, w);
    ImageMat<std::uint8_t> mask(h, w, 1, LayoutRight);
    // The mask starts as a full h x w plane; a limit no eroded value reaches must empty it, not
    // leave zeros.
    ASSERT_EQ(estimate_background(image, background, mask, true, nullptr, 2.0, 1e9),
              Status::ErrorCode::Ok);
    EXPECT_TRUE(mask.empty());
    EXPECT_EQ(mask.height, 0);
}

// The limit is a double and the background float: a value is excluded when it exceeds the
// limit as a double, also where the limit falls between two floats.
TEST(EstimateBackgroundTest, ExclusionComparesWithTheLimitAsADouble) {
    struct Case {
        float value;
        double limit;
        bool excluded;
    };
    const float tenth = 0.1f;  // a little above 0.1
    // 0.1f is just above 0.1 and so excluded, and the next float down is just below it; 2.0 equals
    // its limit and is kept; FLT_MAX is excluded only by a limit strictly below it.
    const Case cases[] = {
        {tenth, 0.1, true},
        {std::nextafter(tenth, 0.0f), 0.1, false},
        {2.0f, 2.0, false},
        {std::nextafter(2.0f, 3.0f), 2.0, true},
        {FLT_MAX, 1e300, false},
        {FLT_MAX, static_cast<double>(FLT_MAX), false},
        {FLT_MAX, std::nextafter(static_cast<double>(FLT_MAX), 0.0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " against " << c.limit);
        // 5 x 9: a row of two vectors and a tail.
        const Plane<float> flat(5 * 9, c.value);
        const ImageMat<float> image = plane(flat, 5, 9);
        ImageMat<float> background = plane(flat, 5, 9);
        ImageMat<std::uint8_t> mask;
        ASSERT_EQ(estimate_background(image, background, mask, false, nullptr, 1.0, c.limit),
                  Status::ErrorCode::Ok);
        EXPECT_EQ(mask.empty(), !c.excluded);
        // A flat plane has every pixel above the limit or none, so the background is all -FLT_MAX
        // or the input unchanged.
        EXPECT_EQ(elements(background), c.excluded ? Plane<float>(flat.size(), -FLT_MAX) : flat);
    }
}

TEST(EstimateBackgroundTest, NarrowSpotIsNotBackground) {
    Plane<float> v(15 * 15, 1.0f);
    // A single bright pixel; erosion with radius 2 replaces it with its neighbours' 1.0, and
    // neither dilation nor reconstruction can bring it back.
    v[7 * 15 + 7] = 9.0f;
    const ImageMat<float> image = plane(v, 15, 15);
    for (const bool by_reconstruction : {false, true}) {
        ImageMat<float> background = plane(v, 15, 15);
        ImageMat<std::uint8_t> mask;
        ASSERT_EQ(
            estimate_background(image, background, mask, by_reconstruction, nullptr, 2.0, 0.0),
            Status::ErrorCode::Ok);
        EXPECT_EQ(elements(background), Plane<float>(v.size(), 1.0f));
    }
}

// A two-channel image is refused as a channel error; a background of another width or channel
// count is refused as a shape mismatch; each refusal is logged.
TEST(EstimateBackgroundTest, Refusals) {
    const ImageMat<float> two_channels(4, 4, 2, LayoutRight);
    const Plane<float> v(16, 2.0f);
    const ImageMat<float> image = plane(v, 4, 4);
    ImageMat<float> background = plane(v, 4, 4);
    ImageMat<float> wrong = plane(Plane<float>(12, 2.0f), 4, 3);
    ImageMat<float> wrong_channels(4, 4, 2, LayoutRight);
    ImageMat<std::uint8_t> mask;
    telv::testing::LogCapture log;
    EXPECT_EQ(estimate_background(two_channels, background, mask, false, nullptr, 1.0, 1.0),
              Status::ErrorCode::InvalidMatChannel);
    EXPECT_TRUE(log.contains(
        "error|estimate_background|the transform image must have channel 1,but got channels 2"));
    for (ImageMat<float>* b : {&wrong, &wrong_channels}) {
        log.clear();
        EXPECT_EQ(estimate_background(image, *b, mask, false, nullptr, 1.0, 1.0),
                  Status::ErrorCode::MatShapeMismatch);
        EXPECT_TRUE(
            log.contains("error|estimate_background|the image and estimate background "
                         "image should have same shape,but mismatch!"));
    }
    // The refusals leave both the background and the mask as they were.
    EXPECT_EQ(elements(background), v);
    EXPECT_TRUE(mask.empty());

    // The form that returns the mask logs the failure and returns an empty mask.
    log.clear();
    // The form without a mask argument returns the mask instead and signals failure by returning
    // it empty.
    EXPECT_TRUE(estimate_background(two_channels, background, true, 1.0, 1.0).empty());
    EXPECT_TRUE(log.contains("error|estimate_background|estimate error..."));
}

// A radius <= 0 asks for no filtering: the filters refuse it (and log), the call goes on.
TEST(EstimateBackgroundTest, NonPositiveRadiusPassesThrough) {
    const Plane<float> v = test_image(6, 6, 3);
    const ImageMat<float> image = plane(v, 6, 6);
    ImageMat<float> background = plane(v, 6, 6);
    ImageMat<std::uint8_t> mask;
    telv::testing::LogCapture log;
    EXPECT_EQ(estimate_background(image, background, mask, false, nullptr, 0.0, 0.0),
              Status::ErrorCode::Ok);
    EXPECT_TRUE(log.contains("error|rank_filter|got invalid radius"));
    // Both filters refused, so neither erosion nor dilation changed the plane, and the status
    // stays Ok.
    EXPECT_EQ(elements(background), v);
}

// A radius the rank filter cannot take on the image must not pass the unfiltered plane off as
// its background (the image minus itself is empty): the refusal is the call's result.
TEST(EstimateBackgroundTest, RadiusTheFilterRefusesEndsTheCall) {
    struct Case {
        int h;
        int w;
        double radius;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {6, 6, 1e6},          // beyond the kernel's int32 squared radius
        {6, 6, inf},          //
        {6, 6, nan},          //
        {1, 50000, 23200.0},  // a line cache beyond int32 offsets for this width
    };
    for (const Case& c : cases) {
        for (const bool by_reconstruction : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.h << "x" << c.w << " radius " << c.radius
                                              << " recon " << by_reconstruction);
            // A ramp: test_image places its spots two rows from the bottom.
            Plane<float> v(static_cast<std::size_t>(c.h) * c.w);
            // Values cycle through 0..16, so erosion would change them if the filter ran.
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 17);
            const ImageMat<float> image = plane(v, c.h, c.w);
            ImageMat<float> background = plane(v, c.h, c.w);
            ImageMat<std::uint8_t> mask;
            telv::testing::LogCapture log;
            EXPECT_EQ(estimate_background(image, background, mask, by_reconstruction, nullptr,
                                          c.radius, 0.0),
                      Status::ErrorCode::InvalidRankFilterRandius);
            EXPECT_TRUE(log.contains("error|rank_filter|got invalid radius"));
        }
    }
    // 30000 reaches across the plane, twice that is beyond the kernel: only the exclusion's
    // dilation refuses, once something is to be excluded.
    const Plane<float> flat(6 * 6, 3.0f);
    const ImageMat<float> image = plane(flat, 6, 6);
    // The plane is 3.0: a limit of 1.0 excludes it all and the dilation with radius 60000 is
    // refused; a limit of 5.0 excludes nothing, so no dilation runs and the call succeeds.
    for (const double max_background : {1.0, 5.0}) {
        ImageMat<float> background = plane(flat, 6, 6);
        ImageMat<std::uint8_t> mask;
        EXPECT_EQ(
            estimate_background(image, background, mask, false, nullptr, 30000.0, max_background),
            max_background < 3.0 ? Status::ErrorCode::InvalidRankFilterRandius
                                 : Status::ErrorCode::Ok)
            << max_background;
    }
    // The form that returns the mask returns none of the marks the refused dilation left.
    ImageMat<float> background = plane(flat, 6, 6);
    telv::testing::LogCapture log;
    // Limit 1.0 excludes the flat 3.0 plane, so this is the refused-dilation case through the
    // mask-returning form.
    EXPECT_TRUE(estimate_background(image, background, false, 30000.0, 1.0).empty());
    EXPECT_TRUE(log.contains("error|estimate_background|estimate error..."));
}

TEST(EstimateBackgroundTest, MaskReturningForm) {
    const int h = 23, w = 31;
    const Plane<float> v = test_image(h, w, 1);
    // Radius 2.5 takes the r2 = 9 exception, and a limit of 2.5 excludes pixels, so both the grown
    // mask and the reconstruction are checked.
    const Expected e = reference_background(v, h, w, true, 2.5, 2.5);
    const ImageMat<float> image = plane(v, h, w);
    ImageMat<float> background = plane(v, h, w);
    const ImageMat<std::uint8_t> mask = estimate_background(image, background, true, 2.5, 2.5);
    EXPECT_EQ(elements(mask), e.mask);
    EXPECT_EQ(elements(background), e.background);
}

}  // namespace
