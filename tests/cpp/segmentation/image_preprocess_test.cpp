// image_preprocess: the refusals in their order, the sizing of the output, the copy paths and
// the choice among the stain paths (compared with the colour transforms they call).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "segmentation/color_transform.h"
#include "segmentation/stain.h"
#include "segmentation/watershed_cell_detection_utils.h"
#include "support/images.h"
#include "support/log_capture.h"

namespace {

using namespace telv::testing;
using telv::segmentation::watershed_cell_detection::image_preprocess;
using namespace telv::segmentation::color_transform;
namespace stain = telv::segmentation::stain;

// Runs image_preprocess through Call, which holds every argument with stained-brightfield RGB
// defaults, on patterned byte images, writing into outputs prefilled with kSentinel. Any value
// still at kSentinel marks a pixel the call did not write. The refusal cases check the returned
// code, a captured log line, and that the 2 x 2 output is left untouched. The copy cases compare
// each pixel with the source pixel its rectangle maps it from. The stain cases compare outputs
// with the colour transforms called directly on the same image, so they test which transform is
// chosen, not its arithmetic.
constexpr float kSentinel = -5.0f;

// Fills each element, in storage order, with (i * 53 + 11) % 256, so neighbouring elements and
// channels differ: elements 0, 1 and 5 hold 11, 64 and 20. The layout argument lets a case build a
// LayoutLeft image.
ImageMat<std::uint8_t> patterned(int h, int w, int c, std::uint8_t layout = LayoutRight) {
    ImageMat<std::uint8_t> m(h, w, c, layout);
    for (std::ptrdiff_t i = 0; i < m.element_count(); ++i) {
        m.data[i] = static_cast<std::uint8_t>((i * 53 + 11) % 256);
    }
    return m;
}

// kSentinel is negative, so no copied byte, which lies in 0 to 255, can equal it.
ImageMat<float> filled(int h, int w) {
    ImageMat<float> m(h, w, 1, LayoutRight);
    std::fill(m.data, m.data + m.element_count(), kSentinel);
    return m;
}

// The arguments of one call, with the defaults of a stained brightfield RGB image.
struct Call {
    // The source rectangle starts at (x1, y1) and spans rw x rh, and dst_x, dst_y place it in the
    // output. All are zero by default, so a Call needs its range set, as whole() does, before it
    // can succeed.
    int x1 = 0, y1 = 0, dst_x = 0, dst_y = 0, rw = 0, rh = 0;
    bool brightfield = true;
    ImageColorSpaceType space = ImageColorSpaceType::RGB;
    ColorImageType type = ColorImageType::BrightfieldHAndE;
    StainChoiceType choice = StainChoiceType::ImageHematoxylin;
    bool exclude_dab = false;
    int channel = 0;

    // Passes the fields in the parameter order of the rectangle form of image_preprocess. The
    // image is const, so only out can change.
    Status::ErrorCode run(const ImageMat<std::uint8_t>& image, ImageMat<float>& out) const {
        return image_preprocess(image, x1, y1, out, dst_x, dst_y, rw, rh, brightfield, space, type,
                                choice, exclude_dab, channel);
    }
};

// The rectangle covers the image from (0, 0); every other field keeps its default.
Call whole(const ImageMat<std::uint8_t>& image) {
    Call c;
    c.rw = image.width;
    c.rh = image.height;
    return c;
}

TEST(ImagePreprocessTest, RefusalsInOrder) {
    const ImageMat<std::uint8_t> rgb = patterned(4, 6, 3);
    const ImageMat<std::uint8_t> four = patterned(4, 6, 4);
    const ImageMat<std::uint8_t> two = patterned(4, 6, 2);
    const ImageMat<std::uint8_t> left = patterned(4, 6, 3, LayoutLeft);
    struct Case {
        const char* name;
        const ImageMat<std::uint8_t>* image;
        Call call;
        Status::ErrorCode code;
        std::vector<std::string> log;
    };
    // Each case starts from the full 6 x 4 range of the 4 x 6 images and changes one or two
    // fields, so the refusal comes from that change alone.
    auto with = [](auto change) {
        Call c;
        c.rw = 6;
        c.rh = 4;
        change(c);
        return c;
    };
    // The cases follow the order of the checks. A non-positive size is refused even with x1 = -9
    // out of range. HSV with two channels fails on the colour space before the channel count. A
    // three-channel LayoutLeft image gets as far as the layout check. Range example: x1 = 1 plus
    // rw = 6 is 7, one past the width of 6. With x1 = 5 and rw = INT_MAX the sum does not fit in
    // an int, and the call still returns IndxOutofRange.
    const Case cases[] = {
        {"zero width",
         &rgb,
         with([](Call& c) { c.rw = 0; }),
         Status::ErrorCode::NonePositiveValueError,
         {"info|image_preprocess|the range h(4)/w(0) is not positive"}},
        {"negative height before the range",
         &rgb,
         with([](Call& c) { c.rh = -1, c.x1 = -9; }),
         Status::ErrorCode::NonePositiveValueError,
         {"the range h(-1)/w(6) is not positive"}},
        {"one column past the edge",
         &rgb,
         with([](Call& c) { c.x1 = 1; }),
         Status::ErrorCode::IndxOutofRange,
         {"info|image_preprocess|x1:1 y1:0 rw:6 rh:4 height:4 width:6",
          "info|image_preprocess|the range is overflow for image..."}},
        {"x1 + rw past INT_MAX",
         &rgb,
         with([](Call& c) { c.x1 = 5, c.rw = std::numeric_limits<int>::max(); }),
         Status::ErrorCode::IndxOutofRange,
         {"the range is overflow for image..."}},
        {"hsv before channels",
         &two,
         with([](Call& c) { c.space = ImageColorSpaceType::HSV; }),
         Status::ErrorCode::NotSupportedColorSpace,
         {"info|image_preprocess|not supported color space!"}},
        {"other",
         &rgb,
         with([](Call& c) { c.space = ImageColorSpaceType::Other; }),
         Status::ErrorCode::NotSupportedColorSpace,
         {"not supported color space!"}},
        {"rgb with 4 channels",
         &four,
         with([](Call&) {}),
         Status::ErrorCode::InvalidMatChannel,
         {"info|image_preprocess|the specify color space is rgb/bgr,the channels must be 3,but "
          "get 4 which is unexpected!"}},
        {"gray with 2 channels",
         &two,
         with([](Call& c) { c.space = ImageColorSpaceType::GrayScale; }),
         Status::ErrorCode::InvalidMatChannel,
         {"error|image_preprocess|the channles should be 1 for gray and 3 for color,2 is "
          "invalid"}},
        {"layout",
         &left,
         with([](Call&) {}),
         Status::ErrorCode::UnexpectedMatLayout,
         {"error|image_preprocess|layout should be layout right!"}},
        {"negative destination",
         &rgb,
         with([](Call& c) { c.dst_x = -1; }),
         Status::ErrorCode::IndxOutofRange,
         {"info|image_preprocess|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 2 x 2 output matches no range, so a refused call that resized or wrote it would fail
        // the shape or sentinel checks.
        ImageMat<float> out = filled(2, 2);
        telv::testing::LogCapture log;
        EXPECT_EQ(c.call.run(*c.image, out), c.code);
        for (const std::string& line : c.log) EXPECT_TRUE(log.contains(line)) << log.text();
        EXPECT_TRUE(out.same_shape(2, 2, 1));
        EXPECT_EQ(out.data[0], kSentinel);
    }
    // The whole-image form on an empty image refuses the empty range.
    ImageMat<std::uint8_t> empty;
    ImageMat<float> out;
    // The overload without a rectangle uses the image's own size, which is zero here, so it fails
    // on the first check, as the zero-width case does.
    EXPECT_EQ(image_preprocess(empty, out, true, ImageColorSpaceType::RGB,
                               ColorImageType::BrightfieldHAndE, StainChoiceType::Others, false, 0),
              Status::ErrorCode::NonePositiveValueError);
}

TEST(ImagePreprocessTest, GrayscaleCopyIntoAnOffsetRectangle) {
    const ImageMat<std::uint8_t> gray = patterned(5, 7, 1);
    Call c;
    c.space = ImageColorSpaceType::GrayScale;
    // Source columns 2 to 5 and rows 1 to 3 land in output columns 1 to 4 and rows 2 to 4.
    c.x1 = 2, c.y1 = 1, c.rw = 4, c.rh = 3, c.dst_x = 1, c.dst_y = 2;
    // A larger output keeps its shape and every value outside the rectangle.
    ImageMat<float> out = filled(6, 6);
    telv::testing::LogCapture log;
    ASSERT_EQ(c.run(gray, out), Status::ErrorCode::Ok);
    EXPECT_EQ(log.text(), "");
    ASSERT_TRUE(out.same_shape(6, 6, 1));
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 6; ++x) {
            const bool inside = x >= 1 && x < 5 && y >= 2 && y < 5;
            // Output (y, x) comes from source (y - dst_y + y1, x - dst_x + x1): output (2, 1)
            // holds gray (1, 2), and output (4, 4) holds gray (3, 5).
            const float want = inside ? gray.at(y - 2 + 1, x - 1 + 2) : kSentinel;
            EXPECT_EQ(out.at(y, x), want) << y << "," << x;
        }
    }
    // An empty output becomes exactly the rectangle's size.
    ImageMat<float> empty;
    // With the destination back at (0, 0), the empty output is too small for the rectangle, so the
    // call logs and resizes it.
    c.dst_x = c.dst_y = 0;
    log.clear();
    ASSERT_EQ(c.run(gray, empty), Status::ErrorCode::Ok);
    EXPECT_TRUE(log.contains(
        "info|image_preprocess|the shape of processed'image not satisfy the minimum required of "
        "specify range,so we will resize the processed image!"));
    // The new size is rh x rw, 3 x 4. Its last pixel (2, 3) comes from source (1 + 2, 2 + 3) = (3,
    // 5).
    EXPECT_TRUE(empty.same_shape(3, 4, 1));
    EXPECT_EQ(empty.at(2, 3), gray.at(3, 5));
}

// Paths that copy one channel, in storage order whatever the colour space.
TEST(ImagePreprocessTest, CandidateChannelPaths) {
    const ImageMat<std::uint8_t> image = patterned(3, 4, 3);
    struct Case {
        const char* name;
        ImageColorSpaceType space;
        bool brightfield;
        ColorImageType type;
        int channel;
        Status::ErrorCode code;
        const char* log;
    };
    // These paths all copy the candidate channel: gray with three channels, BGR outside
    // brightfield, and brightfield images whose type is Fluorescence, Unspecified or outside the
    // enum. A channel outside 0 to 2 is refused after the path has logged its line, and the output
    // keeps its sentinels.
    const Case cases[] = {
        {"gray 3 channels", ImageColorSpaceType::GrayScale, true, ColorImageType::BrightfieldHAndE,
         1, Status::ErrorCode::Ok,
         "info|image_preprocess|just convert the grayscale image with candidate channel 1"},
        {"gray channel -1", ImageColorSpaceType::GrayScale, true, ColorImageType::BrightfieldHAndE,
         -1, Status::ErrorCode::InvalidMatChannel, "candidate channel -1"},
        {"bgr not brightfield", ImageColorSpaceType::BGR, false, ColorImageType::BrightfieldHAndE,
         0, Status::ErrorCode::Ok, "info|image_preprocess|using normal rgb channel..."},
        {"bgr channel 3", ImageColorSpaceType::BGR, false, ColorImageType::BrightfieldHAndE, 3,
         Status::ErrorCode::InvalidMatChannel, "using normal rgb channel..."},
        {"fluorescence", ImageColorSpaceType::RGB, true, ColorImageType::Fluorescence, 2,
         Status::ErrorCode::Ok, "using normal rgb channel..."},
        {"unspecified", ImageColorSpaceType::RGB, true, ColorImageType::Unspecified, 2,
         Status::ErrorCode::Ok, "using normal rgb channel..."},
        {"negative type", ImageColorSpaceType::RGB, true, static_cast<ColorImageType>(-1), 1,
         Status::ErrorCode::Ok, "using normal rgb channel..."},
    };
    for (const Case& c : cases) {
        // Both choices run each case with the same expected output, so these paths do not read the
        // choice.
        for (const StainChoiceType choice :
             {StainChoiceType::ImageOPticalDensity, StainChoiceType::Others}) {
            SCOPED_TRACE(c.name);
            Call call = whole(image);
            call.space = c.space;
            call.brightfield = c.brightfield;
            call.type = c.type;
            call.channel = c.channel;
            call.choice = choice;
            ImageMat<float> out = filled(3, 4);
            telv::testing::LogCapture log;
            ASSERT_EQ(call.run(image, out), c.code);
            EXPECT_TRUE(log.contains(c.log)) << log.text();
            for (int y = 0; y < 3; ++y) {
                for (int x = 0; x < 4; ++x) {
                    // On success each pixel equals the byte of the chosen channel at that
                    // position; on refusal the 3 x 4 output is untouched.
                    const float want = c.code == Status::ErrorCode::Ok
                                           ? static_cast<float>(image.at(y, x, c.channel))
                                           : kSentinel;
                    EXPECT_EQ(out.at(y, x), want);
                }
            }
        }
    }
}

// The stain paths give what the colour transforms they call give.
TEST(ImagePreprocessTest, StainPaths) {
    const ImageMat<std::uint8_t> image = patterned(5, 6, 3);
    const auto he = stain::make_default_stains(stain::ColorDeconvolutionStainsType::HAndE);
    const auto hdab = stain::make_default_stains(stain::ColorDeconvolutionStainsType::HAndDAB);
    // The transforms refuse an output without a channel: these have the image's shape.
    ImageMat<float> he_stain1(5, 6, 1, LayoutRight), hdab_stain1(5, 6, 1, LayoutRight);
    ImageMat<float> hdab_density;
    // The expected outputs are the first stain of each default set and the image's optical
    // densities, all read as BGR, with 255 as each channel's maximum for the densities.
    ASSERT_EQ(get_transformed_pixels(image, he_stain1, he, ColorTransformType::Stain1,
                                     ImageColorSpaceType::BGR),
              Status::ErrorCode::Ok);
    ASSERT_EQ(get_transformed_pixels(image, hdab_stain1, hdab, ColorTransformType::Stain1,
                                     ImageColorSpaceType::BGR),
              Status::ErrorCode::Ok);
    ASSERT_EQ(convert_pixels_to_optical_densities(image, hdab_density, ImageColorSpaceType::BGR,
                                                  false, 255.0, 255.0, 255.0),
              Status::ErrorCode::Ok);
    struct Case {
        ColorImageType type;
        StainChoiceType choice;
        const ImageMat<float>* want;
        bool logs_first_stain;
    };
    const auto H = StainChoiceType::ImageHematoxylin;
    const auto O = StainChoiceType::Others;
    // Hematoxylin takes the first stain of the H&E set for BrightfieldHAndE and of the H-DAB set
    // for BrightfieldHAndDAB. Others, or an out-of-enum choice such as 7, gives the same stain but
    // logs the first-stain line. BrightFieldOther with Others gives the H-DAB first stain. Optical
    // density gives the densities whatever the type.
    const Case cases[] = {
        {ColorImageType::BrightfieldHAndE, H, &he_stain1, false},
        {ColorImageType::BrightfieldHAndE, O, &he_stain1, true},
        {ColorImageType::BrightfieldHAndE, static_cast<StainChoiceType>(7), &he_stain1, true},
        {ColorImageType::BrightfieldHAndDAB, H, &hdab_stain1, false},
        {ColorImageType::BrightFieldOther, O, &hdab_stain1, true},
        {ColorImageType::BrightfieldHAndDAB, StainChoiceType::ImageOPticalDensity, &hdab_density,
         false},
        {ColorImageType::BrightfieldHAndE, StainChoiceType::ImageOPticalDensity, &hdab_density,
         false},
    };
    for (const Case& c : cases) {
        // exclude_dab changes neither the expected output nor the log in any of these cases.
        for (const bool exclude_dab : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << int(c.type) << " " << int(c.choice) << " " << exclude_dab);
            Call call = whole(image);
            call.space = ImageColorSpaceType::BGR;
            call.type = c.type;
            call.choice = c.choice;
            call.exclude_dab = exclude_dab;
            // The output starts empty, so each path must size it to the image.
            ImageMat<float> out;
            telv::testing::LogCapture log;
            ASSERT_EQ(call.run(image, out), Status::ErrorCode::Ok);
            EXPECT_TRUE(same_pixels(*c.want, out));
            EXPECT_EQ(log.contains("info|image_preprocess|using the first stain!"),
                      c.logs_first_stain);
        }
    }
}

// A transform's own refusal other than a stain-set test is returned as it is.
TEST(ImagePreprocessTest, TransformRefusalIsReturned) {
    const ImageMat<std::uint8_t> image = patterned(2, 2, 3);
    // A 2 x 2 output with three channels goes to the default hematoxylin path, whose transform
    // refuses the channel count. image_preprocess returns the transform's InvalidMatChannel
    // unchanged.
    ImageMat<float> three(2, 2, 3, LayoutRight);
    Call call = whole(image);
    EXPECT_EQ(call.run(image, three), Status::ErrorCode::InvalidMatChannel);
}

}  // namespace
