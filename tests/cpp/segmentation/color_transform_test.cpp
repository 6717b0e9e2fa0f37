// The colour transforms: every transform against a per-pixel reference written from the
// transform table (logarithms per pixel instead of tables), the worked pixels, the refusals in
// their order, the growth of the output and the writing of only the destination rectangle.

#include "segmentation/color_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/log_capture.h"

namespace {

using namespace telv::testing;
using telv::segmentation::stain::ColorDeconvolutionStains;
using telv::segmentation::stain::ColorDeconvolutionStainsType;
using telv::segmentation::stain::make_default_stains;
using namespace telv::segmentation::color_transform;
using T = ColorTransformType;

// Two fixed stain sets; `set_for` chooses which one each transform is checked with.
const ColorDeconvolutionStains kHE = make_default_stains(ColorDeconvolutionStainsType::HAndE);
const ColorDeconvolutionStains kHDAB = make_default_stains(ColorDeconvolutionStainsType::HAndDAB);
// Outputs are prefilled with this value, so any element still equal to it was not written.
constexpr float kSentinel = -777.0f;

// Optical density -log10(v / m), with v clamped to at least 1 and negative results clamped to 0.
// For example, v = 0 and m = 255 give log10(255) = 2.406540, which is the black RedOD worked
// pixel; any v above m gives 0.
double od(int v, double m) {
    const double d = -std::log10(std::max(v, 1) / m);
    return d > 0.0 ? d : 0.0;
}

// Densities times column k of the row-major 3x3 inverse, at indices channel * 3 + k. The sum is
// grouped as (red + green) + blue; regrouping can change the rounding, which the bit-exact checks
// would catch.
double concentration(const ColorDeconvolutionStains& s, int r, int g, int b, int k) {
    const double* inv = s.matrix_inverse;
    return (od(r, s.max_red) * inv[k] + od(g, s.max_green) * inv[3 + k]) +
           od(b, s.max_blue) * inv[6 + k];
}

// Maps a concentration to 255 * e^-c, capped at 255, so c <= 0 gives 255. Black's H&E stain-1
// concentration of 2.681614 gives 255 * e^-2.681614, about 17.4554.
float eight_bit(double c) {
    const double v = 255.0 * std::exp(-c);
    return v > 255.0 ? 255.0f : static_cast<float>(v);
}

// `which` selects hue (0), saturation (1) or brightness (2). Worked: (200, 100, 50) gives
// brightness 200/255 = 0.7843 and saturation 150/200 = 0.75. For hue, red is the maximum, so h =
// bc - gc = 1 - 0.6667 = 0.3333, then 0.3333 / 6 = 0.0556.
float hsb(int r, int g, int b, int which) {
    const int cmax = std::max({r, g, b}), cmin = std::min({r, g, b});
    if (which == 2) return static_cast<float>(cmax) / 255.0f;
    // Black has saturation and hue 0; returning here avoids dividing by a zero maximum.
    if (cmax == 0) return 0.0f;
    if (which == 1) return static_cast<float>(cmax - cmin) / static_cast<float>(cmax);
    // Grey pixels, white included, have no hue, and returning here avoids dividing by max - min =
    // 0.
    if (cmax == cmin) return 0.0f;
    const float q = 1.0f / static_cast<float>(cmax - cmin);
    const float rc = (cmax - r) * q, gc = (cmax - g) * q, bc = (cmax - b) * q;
    // The branch depends on which channel is largest: pure green gives (2 + 1) - 1 = 2, so hue
    // 1/3; pure blue gives (1 + 4) - 1 = 4, so 2/3; magenta gives -1, which the wrap below turns
    // into 5/6.
    float h = r == cmax ? bc - gc : g >= b ? (2.0f + rc) - bc : (gc + 4.0f) - rc;
    h *= 0.16666667f;
    return h < 0.0f ? h + 1.0f : h;
}

// The transform table, pixel by pixel; every transform that writes.
float expected(T kind, int r, int g, int b, const ColorDeconvolutionStains& s) {
    const int sum = r + g + b;
    // A zero sum divides by 1, so black's chromaticities are 0 instead of NaN.
    const float divisor = static_cast<float>(sum == 0 ? 1 : sum);
    switch (kind) {
        case T::Red: return static_cast<float>(r);
        case T::Green: return static_cast<float>(g);
        case T::Blue: return static_cast<float>(b);
        case T::RedOD: return static_cast<float>(od(r, s.max_red));
        case T::GreenOD: return static_cast<float>(od(g, s.max_green));
        case T::BlueOD: return static_cast<float>(od(b, s.max_blue));
        // Worked: (128, 64, 200) sums to 392, and 392 * 0.33333334 = 130.66667.
        case T::RGBMean: return static_cast<float>(sum) * 0.33333334f;
        case T::Hue: return hsb(r, g, b, 0);
        case T::Santuration: return hsb(r, g, b, 1);
        case T::Brightness: return hsb(r, g, b, 2);
        case T::Stain1:
        case T::HematoxyinHE:
        case T::HematoxylinHDAB: return static_cast<float>(concentration(s, r, g, b, 0));
        case T::Stain2:
        case T::EosinHE:
        case T::DABHDAB: return static_cast<float>(concentration(s, r, g, b, 1));
        case T::Stain3: return static_cast<float>(concentration(s, r, g, b, 2));
        case T::OpticalDensitySum:
            return static_cast<float>((od(r, s.max_red) + od(g, s.max_green)) + od(b, s.max_blue));
        case T::HematoxylinHE8bit:
        case T::HematoxylinHE8bitAlt: return eight_bit(concentration(s, r, g, b, 0));
        case T::DABHDAB8bit:
        case T::DABHDAB8bitAlt: return eight_bit(concentration(s, r, g, b, 1));
        case T::RedChromaticity: return static_cast<float>(r) / divisor;
        case T::GreenChromaticity: return static_cast<float>(g) / divisor;
        case T::BlueChromaticity: return static_cast<float>(b) / divisor;
        case T::GreenDividenByBlue:
            // A blue of 0 or 1 returns green unchanged: (7, 100, 1) gives 100 and (7, 100, 2)
            // gives 50.
            return b > 1 ? static_cast<float>(g) / static_cast<float>(b) : static_cast<float>(g);
        // Worked: 50 - (100 + 100) * 0.3 = -10.
        case T::Brown: return static_cast<float>(b) - static_cast<float>(r + g) * 0.3f;
        case T::White: return 255.0f;
        case T::Black: return 0.0f;
        default: return std::numeric_limits<float>::quiet_NaN();
    }
}

// Which stain set a transform is checked with: the one its stain test accepts.
const ColorDeconvolutionStains& set_for(T kind) {
    switch (kind) {
        case T::HematoxylinHDAB:
        case T::DABHDAB8bit:
        case T::DABHDAB8bitAlt:
        case T::DABHDAB: return kHDAB;
        default: return kHE;
    }
}

// These two transforms write no reference value and are left out of the per-pixel comparison.
bool writes(T kind) { return kind != T::Original && kind != T::ODNormaized; }

ImageMat<std::uint8_t> rgb_image(const std::vector<std::uint8_t>& bytes, int h, int w) {
    return ImageMat<std::uint8_t>(h, w, 3, const_cast<std::uint8_t*>(bytes.data()), LayoutRight,
                                  true);
}

// Every element of every channel starts as `kSentinel`.
ImageMat<float> filled_plane(int h, int w, int c = 1, std::uint8_t layout = LayoutRight) {
    ImageMat<float> m(h, w, c, layout);
    std::fill(m.data, m.data + m.element_count(), kSentinel);
    return m;
}

// A row of the refusal tables: the source, the rectangle and colour space of the call, the
// layout and channels of its output, the code and the record expected (none when empty).
struct RefusalCase {
    const char* name;
    const ImageMat<std::uint8_t>* source;
    // Source rectangle origin (x, y), destination origin, then the rectangle's width and height.
    int x, y, dst_x, dst_y, w, h;
    ImageColorSpaceType space;
    std::uint8_t out_layout;
    int out_channels;
    Status::ErrorCode code;
    // An empty string means no record at all is expected.
    const char* log;
};

// Every row through `call` into a 2 x 2 output of sentinels: the code, the record, and the output
// left as it was.
template <typename Call>
void expect_refusals(const std::vector<RefusalCase>& cases, Call call) {
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh output, so nothing carries over from one row to the next.
        ImageMat<float> out = filled_plane(2, 2, c.out_channels, c.out_layout);
        LogCapture log;
        EXPECT_EQ(call(c, out), c.code);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        // `contains("")` accepts any text, so an empty expectation also requires that the log be
        // empty.
        if (c.log[0] == '\0') {
            EXPECT_EQ(log.text(), "");
        }
        // A refusal must neither grow nor reshape the output.
        EXPECT_TRUE(out.same_shape(2, 2, c.out_channels));
        EXPECT_EQ(out.data[0], kSentinel);
    }
}

// ---------------------------------------------------------------------------------------------

// Every transform over a rectangle of a random image, read as RGB and as BGR, into a rectangle
// of a larger plane: every written value is the reference's to the bit, nothing else changes.
TEST(ColorTransformTest, EveryTransformMatchesThePerPixelReference) {
    const int h = 7, w = 9;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(h) * w * 3);
    for (auto& v : bytes) v = static_cast<std::uint8_t>(byte(rng));
    bytes[0] = bytes[1] = bytes[2] = 0;          // black
    bytes[3] = bytes[4] = bytes[5] = 255;        // white
    bytes[6] = 9, bytes[7] = 9, bytes[8] = 200;  // r == g
    const ImageMat<std::uint8_t> image = rgb_image(bytes, h, w);
    // The rectangle covers all 9 columns and the first 6 rows. It is placed at (2, 1) inside a 9 x
    // 13 plane, so the sentinel border on every side checks that nothing outside it is written.
    const int x = 0, y = 0, rw = w, rh = h - 1, dst_x = 2, dst_y = 1;

    // Walks every transform number 1..30, skipping the two that `writes` excludes.
    for (int k = 1; k <= 30; ++k) {
        const T kind = static_cast<T>(k);
        if (!writes(kind)) continue;
        for (const ImageColorSpaceType space :
             {ImageColorSpaceType::RGB, ImageColorSpaceType::BGR}) {
            SCOPED_TRACE(::testing::Message() << "kind " << k << " space " << int(space));
            ImageMat<float> out = filled_plane(rh + 3, rw + 4);
            ASSERT_EQ(get_transformed_pixels(image, x, y, out, dst_x, dst_y, rw, rh, set_for(kind),
                                             kind, space),
                      Status::ErrorCode::Ok);
            for (int oy = 0; oy < out.height; ++oy) {
                for (int ox = 0; ox < out.width; ++ox) {
                    const int i = ox - dst_x, j = oy - dst_y;
                    const bool inside = i >= 0 && i < rw && j >= 0 && j < rh;
                    float want = kSentinel;
                    if (inside) {
                        const std::uint8_t* p = &image.at(y + j, x + i);
                        // BGR swaps which byte is red and which is blue; green is byte 1 in both
                        // spaces.
                        const int r = space == ImageColorSpaceType::RGB ? p[0] : p[2];
                        const int b = space == ImageColorSpaceType::RGB ? p[2] : p[0];
                        want = expected(kind, r, p[1], b, set_for(kind));
                    }
                    // Compares bits, not values, so even a last-place rounding difference from the
                    // reference fails.
                    ASSERT_TRUE(same_bits(out.at(oy, ox), want))
                        << oy << "," << ox << ": " << out.at(oy, ox) << " vs " << want;
                }
            }
        }
    }
}

TEST(ColorTransformTest, WorkedPixels) {
    struct Case {
        std::uint8_t r, g, b;
        T kind;
        const ColorDeconvolutionStains* stains;
        float value;
        float tolerance;
    };
    const float third = 0.33333334f;
    // Worked values: black's RedOD is log10(255) = 2.406540, and its density sum is three times
    // that, 7.2196207. For (128, 64, 200) the H-DAB DAB concentration is negative, so its 8-bit
    // value reaches the 255 cap.
    const Case cases[] = {
        {255, 255, 255, T::OpticalDensitySum, &kHE, 0.0f, 0.0f},
        {255, 255, 255, T::Stain2, &kHE, 0.0f, 0.0f},
        {255, 255, 255, T::HematoxylinHE8bit, &kHE, 255.0f, 0.0f},
        {255, 255, 255, T::Brightness, &kHE, 1.0f, 0.0f},
        {255, 255, 255, T::Santuration, &kHE, 0.0f, 0.0f},
        {0, 0, 0, T::RedOD, &kHE, 2.406540f, 1e-6f},
        {0, 0, 0, T::OpticalDensitySum, &kHE, 7.2196207f, 1e-6f},
        {0, 0, 0, T::Stain1, &kHE, 2.681614f, 1e-5f},
        {0, 0, 0, T::Stain2, &kHE, 1.476470f, 1e-5f},
        {0, 0, 0, T::Stain3, &kHE, 1.092581f, 1e-5f},
        {0, 0, 0, T::HematoxylinHE8bit, &kHE, 17.4554f, 1e-3f},
        {0, 0, 0, T::GreenChromaticity, &kHE, 0.0f, 0.0f},
        {255, 0, 0, T::Hue, &kHE, 0.0f, 0.0f},
        {0, 255, 0, T::Hue, &kHE, third, 0.0f},
        {0, 0, 255, T::Hue, &kHE, 0.6666667f, 0.0f},
        {255, 0, 255, T::Hue, &kHE, 0.8333333f, 1e-7f},
        {200, 100, 50, T::Hue, &kHE, 0.0555556f, 1e-7f},
        {200, 100, 50, T::Santuration, &kHE, 0.75f, 0.0f},
        {200, 100, 50, T::Brightness, &kHE, 0.7843137f, 1e-7f},
        {128, 64, 200, T::DABHDAB8bit, &kHDAB, 255.0f, 0.0f},
        {128, 64, 200, T::RGBMean, &kHE, 130.66667f, 0.0f},
        {7, 100, 0, T::GreenDividenByBlue, &kHE, 100.0f, 0.0f},
        {7, 100, 1, T::GreenDividenByBlue, &kHE, 100.0f, 0.0f},
        {7, 100, 2, T::GreenDividenByBlue, &kHE, 50.0f, 0.0f},
        {100, 100, 50, T::Brown, &kHE, -10.0f, 1e-5f},
        {1, 2, 3, T::White, &kHE, 255.0f, 0.0f},
        {1, 2, 3, T::Black, &kHE, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << int(c.r) << "," << int(c.g) << "," << int(c.b) << " kind " << int(c.kind));
        const ImageMat<std::uint8_t> image = rgb_image({c.r, c.g, c.b}, 1, 1);
        ImageMat<float> out = filled_plane(1, 1);
        ASSERT_EQ(get_transformed_pixels(image, out, *c.stains, c.kind, ImageColorSpaceType::RGB),
                  Status::ErrorCode::Ok);
        // A tolerance of 0 demands the exact float.
        EXPECT_NEAR(out.at(0, 0), c.value, c.tolerance);
    }
    // With the H-DAB set, (128, 64, 200) has a negative DAB concentration, written as it is.
    const ImageMat<std::uint8_t> image = rgb_image({128, 64, 200}, 1, 1);
    ImageMat<float> out = filled_plane(1, 1);
    // The whole-image overload takes no rectangle and writes every pixel.
    ASSERT_EQ(get_transformed_pixels(image, out, kHDAB, T::DABHDAB, ImageColorSpaceType::RGB),
              Status::ErrorCode::Ok);
    EXPECT_LT(out.at(0, 0), 0.0f);
}

TEST(ColorTransformTest, StainSetTests) {
    struct Case {
        T kind;
        const ColorDeconvolutionStains* stains;
        Status::ErrorCode code;
        const char* log;
    };
    // A mismatched stain set is refused with `NotSupportedStainType` and an error record; only
    // DABHDAB and the generic stain channels run with either set.
    const Case cases[] = {
        {T::HematoxylinHDAB, &kHE, Status::ErrorCode::NotSupportedStainType,
         "error|get_transformed_pixels_impl|No valid H-DAB stains supplied!"},
        {T::DABHDAB8bit, &kHE, Status::ErrorCode::NotSupportedStainType,
         "No valid H-DAB stains supplied!"},
        {T::DABHDAB8bitAlt, &kHE, Status::ErrorCode::NotSupportedStainType,
         "No valid H-DAB stains supplied!"},
        {T::HematoxylinHE8bit, &kHDAB, Status::ErrorCode::NotSupportedStainType,
         "error|get_transformed_pixels_impl|No valid H&E stains supplied!"},
        {T::HematoxylinHE8bitAlt, &kHDAB, Status::ErrorCode::NotSupportedStainType,
         "No valid H&E stains supplied!"},
        {T::HematoxyinHE, &kHDAB, Status::ErrorCode::NotSupportedStainType,
         "No valid H&E stains supplied!"},
        {T::EosinHE, &kHDAB, Status::ErrorCode::NotSupportedStainType,
         "No valid H&E stains supplied!"},
        {T::DABHDAB, &kHE, Status::ErrorCode::Ok, ""},  // no test: the eosin concentration
        {T::Stain2, &kHDAB, Status::ErrorCode::Ok, ""},
    };
    // Two pixels, so the check on the second pixel shows that a refusal writes none of them.
    const ImageMat<std::uint8_t> image = rgb_image({10, 120, 30, 250, 1, 77}, 1, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        ImageMat<float> out = filled_plane(1, 2);
        telv::testing::LogCapture log;
        EXPECT_EQ(get_transformed_pixels(image, out, *c.stains, c.kind, ImageColorSpaceType::RGB),
                  c.code);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        if (c.code != Status::ErrorCode::Ok) {
            EXPECT_EQ(out.at(0, 1), kSentinel);
        }
    }
    // DABHDAB with the H&E set writes the eosin concentration.
    ImageMat<float> dab = filled_plane(1, 2), eosin = filled_plane(1, 2);
    ASSERT_EQ(get_transformed_pixels(image, dab, kHE, T::DABHDAB, ImageColorSpaceType::RGB),
              Status::ErrorCode::Ok);
    ASSERT_EQ(get_transformed_pixels(image, eosin, kHE, T::EosinHE, ImageColorSpaceType::RGB),
              Status::ErrorCode::Ok);
    // With H&E stains, DABHDAB and EosinHE give equal values for the same pixel.
    EXPECT_EQ(dab.at(0, 1), eosin.at(0, 1));
}

TEST(ColorTransformTest, UnsupportedTransformsWriteNothing) {
    const ImageMat<std::uint8_t> image = rgb_image({1, 2, 3}, 1, 1);
    // Numbers at, past or below the ends of the transform range, and ones with no transform, are
    // all refused with an error record and no write.
    for (const int k : {0, 27, 31, -1, 1000}) {
        SCOPED_TRACE(k);
        ImageMat<float> out = filled_plane(1, 1);
        telv::testing::LogCapture log;
        EXPECT_EQ(
            get_transformed_pixels(image, out, kHE, static_cast<T>(k), ImageColorSpaceType::RGB),
            Status::ErrorCode::NotSupportedColorTransformType);
        EXPECT_TRUE(log.contains("error|get_transformed_pixels_impl|")) << log.text();
        EXPECT_EQ(out.at(0, 0), kSentinel);
    }
    // Original grows a too small output first.
    ImageMat<float> small = filled_plane(1, 1);
    const ImageMat<std::uint8_t> wide = rgb_image(std::vector<std::uint8_t>(12, 5), 2, 2);
    // Original grows the 1x1 output to the 2x2 source size before it is refused, so here the
    // output shape does change on failure.
    EXPECT_EQ(get_transformed_pixels(wide, small, kHE, T::Original, ImageColorSpaceType::RGB),
              Status::ErrorCode::NotSupportedColorTransformType);
    EXPECT_TRUE(small.same_shape(2, 2, 1));
}

// Refusals in the order they are checked, each with its code and record, the output untouched.
TEST(ColorTransformTest, TransformRefusals) {
    const ImageMat<std::uint8_t> image = rgb_image(std::vector<std::uint8_t>(4 * 5 * 3, 9), 4, 5);
    ImageMat<std::uint8_t> gray(4, 5, 1, LayoutRight);
    ImageMat<std::uint8_t> left(4, 5, 3, LayoutLeft);
    const auto RGB = ImageColorSpaceType::RGB;
    const int kMax = std::numeric_limits<int>::max();
    // Rows follow the order of the checks, and each row is built so that every earlier check
    // passes. The colour space comes first (the HSV row also has a wrong output), then source
    // channels, then a positive size, then the source rectangle. For the rectangle: 1 + 5 exceeds
    // width 5, 3 + 2 exceeds height 4, and 3 + INT_MAX overflows. The negative destination comes
    // next, then both layouts, and last the output channels.
    const std::vector<RefusalCase> cases = {
        {"hsv", &gray, 0, 0, 0, 0, 0, 0, ImageColorSpaceType::HSV, LayoutLeft, 3,
         Status::ErrorCode::NotSupportedColorSpace,
         "info|get_transformed_pixels_impl|only support rgb/bgr color format now!"},
        {"channels", &gray, 0, 0, 0, 0, 0, 0, RGB, LayoutRight, 1,
         Status::ErrorCode::InvalidMatChannel, ""},
        {"zero width", &image, 0, 0, 0, 0, 0, 2, RGB, LayoutRight, 1,
         Status::ErrorCode::NonePositiveValueError, ""},
        {"negative height", &image, 0, 0, 0, 0, 2, -1, RGB, LayoutRight, 1,
         Status::ErrorCode::NonePositiveValueError, ""},
        {"right edge", &image, 1, 0, 0, 0, 5, 1, RGB, LayoutRight, 1,
         Status::ErrorCode::IndxOutofRange,
         "info|get_transformed_pixels_impl|the source image's rect is overflow...."},
        {"bottom edge", &image, 0, 3, 0, 0, 1, 2, RGB, LayoutRight, 1,
         Status::ErrorCode::IndxOutofRange, "the source image's rect is overflow...."},
        {"negative x", &image, -1, 0, 0, 0, 1, 1, RGB, LayoutRight, 1,
         Status::ErrorCode::IndxOutofRange, "the source image's rect is overflow...."},
        {"x + w past INT_MAX", &image, 3, 0, 0, 0, kMax, 1, RGB, LayoutRight, 1,
         Status::ErrorCode::IndxOutofRange, "the source image's rect is overflow...."},
        {"negative dst", &image, 0, 0, 0, -1, 1, 1, RGB, LayoutRight, 1,
         Status::ErrorCode::IndxOutofRange,
         "the dst image's start position is negative which is not expected!"},
        {"source layout", &left, 0, 0, 0, 0, 1, 1, RGB, LayoutRight, 1,
         Status::ErrorCode::MatLayoutMismatch,
         "error|get_transformed_pixels_impl|here we require image has layout right order!"},
        {"output layout", &image, 0, 0, 0, 0, 1, 1, RGB, LayoutLeft, 1,
         Status::ErrorCode::MatLayoutMismatch, "here we require image has layout right order!"},
        {"output channels", &image, 0, 0, 0, 0, 1, 1, RGB, LayoutRight, 3,
         Status::ErrorCode::InvalidMatChannel, ""},
    };
    // Every row runs the Red transform with the H&E set; only the arguments in the table vary.
    expect_refusals(cases, [](const RefusalCase& c, ImageMat<float>& out) {
        return get_transformed_pixels(*c.source, c.x, c.y, out, c.dst_x, c.dst_y, c.w, c.h, kHE,
                                      T::Red, c.space);
    });
    // The whole-image form refuses a source without 3 channels before anything is logged.
    ImageMat<float> out;
    telv::testing::LogCapture log;
    // Unlike the rectangle form, the whole-image form checks channels before the colour space, so
    // the grey source with HSV is refused as a channel error with no record.
    EXPECT_EQ(get_transformed_pixels(gray, out, kHE, T::Red, ImageColorSpaceType::HSV),
              Status::ErrorCode::InvalidMatChannel);
    EXPECT_EQ(log.text(), "");
}

TEST(ColorTransformTest, OpticalDensityRefusals) {
    const ImageMat<std::uint8_t> image = rgb_image(std::vector<std::uint8_t>(4 * 5 * 3, 9), 4, 5);
    ImageMat<std::uint8_t> gray(4, 5, 1, LayoutRight);
    ImageMat<std::uint8_t> left(4, 5, 3, LayoutLeft);
    const auto BGR = ImageColorSpaceType::BGR;
    // Here the order is colour space, then channels, then both layouts (so the layout rows pass a
    // zero size), then size, then the source rectangle (1 + 4 exceeds height 4), then the
    // destination. Layouts are refused with `UnexpectedMatLayout`, not the transforms'
    // `MatLayoutMismatch`.
    const std::vector<RefusalCase> cases = {
        {"gray space", &image, 0, 0, 0, 0, 1, 1, ImageColorSpaceType::GrayScale, LayoutRight, 1,
         Status::ErrorCode::NotSupportedColorSpace,
         "info|convert_pixels_to_optical_densities|not supported color space!"},
        {"channels", &gray, 0, 0, 0, 0, 1, 1, BGR, LayoutRight, 1,
         Status::ErrorCode::InvalidMatChannel, ""},
        {"source layout", &left, 0, 0, 0, 0, 0, 0, BGR, LayoutRight, 1,
         Status::ErrorCode::UnexpectedMatLayout, ""},
        {"output layout", &image, 0, 0, 0, 0, 0, 0, BGR, LayoutLeft, 1,
         Status::ErrorCode::UnexpectedMatLayout, ""},
        {"zero height", &image, 0, 0, 0, 0, 3, 0, BGR, LayoutRight, 1,
         Status::ErrorCode::NonePositiveValueError,
         "info|convert_pixels_to_optical_densities|the h(0)/w(3) of range is not postive...."},
        {"rect", &image, 0, 1, 0, 0, 5, 4, BGR, LayoutRight, 1, Status::ErrorCode::IndxOutofRange,
         "info|convert_pixels_to_optical_densities|the specify range is overflow..."},
        {"dst", &image, 0, 0, -2, 0, 5, 4, BGR, LayoutRight, 1, Status::ErrorCode::IndxOutofRange,
         "the specify range for converted image is overflow!"},
    };
    expect_refusals(cases, [](const RefusalCase& c, ImageMat<float>& out) {
        return convert_pixels_to_optical_densities(*c.source, c.x, c.y, out, c.dst_x, c.dst_y,
                                                   255.0, 255.0, 255.0, c.w, c.h, c.space, true);
    });
}

TEST(ColorTransformTest, OpticalDensitySumWithAndWithoutTables) {
    const int h = 6, w = 5;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(h) * w * 3);
    // i * 37 wraps modulo 256 and spreads the channel values over the whole byte range.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
    const ImageMat<std::uint8_t> image = rgb_image(bytes, h, w);
    // Full-transmission values below some channel values: those densities are 0.
    const double max_r = 200.0, max_g = 255.0, max_b = 90.5;
    ImageMat<float> with_table, without;
    ASSERT_EQ(convert_pixels_to_optical_densities(image, with_table, ImageColorSpaceType::BGR, true,
                                                  max_r, max_g, max_b),
              Status::ErrorCode::Ok);
    ASSERT_EQ(convert_pixels_to_optical_densities(image, without, ImageColorSpaceType::BGR, false,
                                                  max_r, max_g, max_b),
              Status::ErrorCode::Ok);
    ASSERT_TRUE(with_table.same_shape(h, w, 1));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // In BGR order, red is byte 2 and blue is byte 0.
            const std::uint8_t* p = &image.at(y, x);  // BGR
            const float want =
                static_cast<float>((od(p[2], max_r) + od(p[1], max_g)) + od(p[0], max_b));
            // With and without tables, the result must match the per-pixel reference bit for bit.
            EXPECT_TRUE(same_bits(with_table.at(y, x), want)) << y << "," << x;
            EXPECT_TRUE(same_bits(without.at(y, x), want)) << y << "," << x;
        }
    }
}

TEST(ColorTransformTest, OutputGrowth) {
    const ImageMat<std::uint8_t> image =
        rgb_image(std::vector<std::uint8_t>(10 * 10 * 3, 40), 10, 10);
    // A 1 x 1 output receiving a 10 x 10 rectangle at (5, 7) grows to 17 x 15.
    ImageMat<float> out = filled_plane(1, 1);
    telv::testing::LogCapture log;
    // The needed size is dst + size: 7 + 10 = 17 rows and 5 + 10 = 15 columns.
    ASSERT_EQ(get_transformed_pixels(image, 0, 0, out, 5, 7, 10, 10, kHE, T::Green,
                                     ImageColorSpaceType::RGB),
              Status::ErrorCode::Ok);
    EXPECT_TRUE(log.contains("info|get_transformed_pixels_impl|allocate new buffer..."));
    EXPECT_TRUE(out.same_shape(17, 15, 1));
    // The last grown pixel holds the Green value 40.
    EXPECT_EQ(out.at(16, 14), 40.0f);

    // The optical-density sum grows an empty output; the transforms refuse it (no channel).
    ImageMat<float> empty;
    // An empty output has no channel, so the transforms refuse it instead of growing it.
    EXPECT_EQ(get_transformed_pixels(image, empty, kHE, T::Green, ImageColorSpaceType::RGB),
              Status::ErrorCode::InvalidMatChannel);
    log.clear();
    // The density sum instead grows the empty output to the rectangle's 2 rows by 3 columns.
    ASSERT_EQ(convert_pixels_to_optical_densities(image, 0, 0, empty, 0, 0, 255.0, 255.0, 255.0, 3,
                                                  2, ImageColorSpaceType::RGB, true),
              Status::ErrorCode::Ok);
    EXPECT_TRUE(log.contains(
        "info|convert_pixels_to_optical_densities|the dst image's shape not satisfy the min "
        "required!"));
    EXPECT_TRUE(empty.same_shape(2, 3, 1));

    // A large enough 3-channel output is written as one plane of row stride `width`.
    ImageMat<float> planes = filled_plane(2, 3, 3);
    // A 2 x 1 rectangle at (1, 1), with row stride 3, lands on indices 1 * 3 + 1 = 4 and 5; all 60
    // other elements keep the sentinel.
    ASSERT_EQ(convert_pixels_to_optical_densities(image, 0, 0, planes, 1, 1, 255.0, 255.0, 255.0, 2,
                                                  1, ImageColorSpaceType::RGB, true),
              Status::ErrorCode::Ok);
    EXPECT_TRUE(planes.same_shape(2, 3, 3));
    // All three channels are 40, so the sum is 3 * od(40, 255).
    const float od40 = static_cast<float>(3.0 * od(40, 255.0));
    for (std::ptrdiff_t i = 0; i < planes.element_count(); ++i) {
        EXPECT_EQ(planes.data[i], i == 4 || i == 5 ? od40 : kSentinel) << i;
    }

    // A destination whose far edge passes INT32_MAX cannot be an image.
    ImageMat<float> huge = filled_plane(1, 1);
    // (INT_MAX - 2) + 4 overflows int, so growing is refused with `InvalidMatShape` and the output
    // stays 1x1.
    EXPECT_EQ(get_transformed_pixels(image, 0, 0, huge, std::numeric_limits<int>::max() - 2, 0, 4,
                                     1, kHE, T::Red, ImageColorSpaceType::RGB),
              Status::ErrorCode::InvalidMatShape);
    EXPECT_TRUE(huge.same_shape(1, 1, 1));
}

TEST(ColorTransformTest, RectangleEndingAtTheEdgeIsAccepted) {
    const ImageMat<std::uint8_t> image = rgb_image(std::vector<std::uint8_t>(4 * 5 * 3, 3), 4, 5);
    ImageMat<float> out;
    // 2 + 3 equals the width of 5 and 1 + 3 equals the height of 4: a rectangle whose end is
    // exactly at the edge counts as inside.
    EXPECT_EQ(convert_pixels_to_optical_densities(image, 2, 1, out, 0, 0, 255.0, 255.0, 255.0, 3, 3,
                                                  ImageColorSpaceType::RGB, true),
              Status::ErrorCode::Ok);
    ImageMat<float> plane = filled_plane(3, 3);
    EXPECT_EQ(get_transformed_pixels(image, 2, 1, plane, 0, 0, 3, 3, kHE, T::Blue,
                                     ImageColorSpaceType::RGB),
              Status::ErrorCode::Ok);
}

// An output whose storage overlaps the source gets the values of the untouched source.
TEST(ColorTransformTest, OutputOverlappingTheSourceReadsACopy) {
    std::vector<std::uint8_t> bytes(4 * 4 * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 + 1);
    ImageMat<std::uint8_t> source = rgb_image(bytes, 4, 4);
    const ImageMat<std::uint8_t> original = rgb_image(bytes, 4, 4);
    // The references come from `original`, whose bytes are never overwritten.
    ImageMat<float> expected_sum = filled_plane(3, 4), expected_blue = filled_plane(3, 4);
    ASSERT_EQ(convert_pixels_to_optical_densities(original, 0, 0, expected_sum, 0, 0, 255.0, 255.0,
                                                  255.0, 4, 3, ImageColorSpaceType::RGB, true),
              Status::ErrorCode::Ok);
    ASSERT_EQ(get_transformed_pixels(original, 0, 0, expected_blue, 0, 0, 4, 3, kHE, T::Blue,
                                     ImageColorSpaceType::RGB),
              Status::ErrorCode::Ok);
    // A 3 x 4 float plane over the first 48 source bytes: every written value lands on bytes
    // still to be read.
    for (const bool sum : {true, false}) {
        // Restores the source bytes, because the previous pass wrote floats over them.
        std::copy(bytes.begin(), bytes.end(), source.data);
        // 3 x 4 floats are 48 bytes, the same 48 bytes as the 4 x 4 x 3 source; float pixel n
        // starts at byte 4n, while source pixel n starts at byte 3n.
        ImageMat<float> view(3, 4, 1, reinterpret_cast<float*>(source.data), LayoutRight, false);
        const Status::ErrorCode code =
            sum ? convert_pixels_to_optical_densities(source, 0, 0, view, 0, 0, 255.0, 255.0, 255.0,
                                                      4, 3, ImageColorSpaceType::RGB, true)
                : get_transformed_pixels(source, 0, 0, view, 0, 0, 4, 3, kHE, T::Blue,
                                         ImageColorSpaceType::RGB);
        ASSERT_EQ(code, Status::ErrorCode::Ok);
        // The results must equal those computed from the untouched source.
        EXPECT_TRUE(same_pixels(sum ? expected_sum : expected_blue, view));
    }
}

}  // namespace
