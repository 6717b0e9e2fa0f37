/*
 * Fills a float plane from a rectangle of an 8-bit image and places it at an offset in the output.
 * It first checks the rectangle, colour space, channel count, layout and destination, and grows
 * the output when it is too small. It then picks one path. A one-channel image is copied directly.
 * Otherwise, one byte channel of a three-channel image is copied. For stained brightfield images,
 * a stain or optical-density transform is applied instead, and it falls back to the channel copy
 * when the stain type is unsupported. The shorter overload covers the whole image at the origin.
 */
#include <cstdint>

#include "plane_rect_detail.h"
#include "segmentation/color_transform.h"
#include "segmentation/stain.h"
#include "segmentation/watershed_cell_detection_utils.h"
#include "utils/log_site.h"
#include "utils/logger.h"

namespace telv::segmentation::watershed_cell_detection {
namespace {

using color_transform::ColorImageType;
using color_transform::ColorTransformType;
using color_transform::ImageColorSpaceType;
using color_transform::StainChoiceType;
using core::base::Status;
using core::mat::ImageMat;
using core::mat::LayoutRight;
using utils::log::LogSite;

// The rectangle of one call: where it is read and where it is written.
struct PlaneRect {
    int x1;
    int y1;
    int dst_x;
    int dst_y;
    // rw columns and rh rows, both positive once image_preprocess has checked them.
    int rw;
    int rh;
};

// out(dst + (i, j)) = float(byte `channel` of image pixel (x1 + i, y1 + j)), for an image of
// kChannels bytes a pixel.
template <int kChannels>
void copy_channel(const ImageMat<std::uint8_t>& image, ImageMat<float>& out, const PlaneRect& r,
                  int channel) {
    // A row of the source spans width times kChannels bytes, and the strides are ptrdiff_t so the
    // row offsets are not formed in int.
    const std::ptrdiff_t in_stride = std::ptrdiff_t{image.width} * kChannels;
    const std::ptrdiff_t out_stride = out.width;
    const std::uint8_t* in =
        image.data + r.y1 * in_stride + std::ptrdiff_t{r.x1} * kChannels + channel;
    float* o = out.data + r.dst_y * out_stride + r.dst_x;
    for (int j = 0; j < r.rh; ++j, in += in_stride, o += out_stride) {
        // Reads every kChannels-th byte from the chosen channel: with kChannels 3 and channel 1, i
        // = 2 reads the byte 7 past x1's first byte, channel 1 of pixel x1 + 2.
        for (int i = 0; i < r.rw; ++i) o[i] = static_cast<float>(in[i * kChannels]);
    }
}

// The candidate-channel path of a 3-channel image.
Status::ErrorCode copy_candidate_channel(const ImageMat<std::uint8_t>& image, ImageMat<float>& out,
                                         const PlaneRect& r, int candidate_channel) {
    // A three-byte pixel has only channels 0, 1 and 2; any other value writes nothing and reports
    // InvalidMatChannel.
    if (candidate_channel < 0 || candidate_channel >= 3)
        return Status::ErrorCode::InvalidMatChannel;
    copy_channel<3>(image, out, r, candidate_channel);
    return Status::ErrorCode::Ok;
}

Status::ErrorCode rgb_channel_path(const ImageMat<std::uint8_t>& image, ImageMat<float>& out,
                                   const PlaneRect& r, int candidate_channel,
                                   LogSite site = LogSite::here()) {
    TELV_LOG_AT_SITE(site, spdlog::level::info, "using normal rgb channel...");
    return copy_candidate_channel(image, out, r, candidate_channel);
}

// The transform that yields the concentration of the set's haematoxylin stain, found by name;
// the first stain when none is named so.
ColorTransformType hematoxylin_transform(const stain::ColorDeconvolutionStains& stains) {
    // Checked in stain order, so if more than one stain is named as haematoxylin, the first such
    // stain wins.
    if (stain::is_hematoxylin_name(stains.stain1.name)) return ColorTransformType::Stain1;
    if (stain::is_hematoxylin_name(stains.stain2.name)) return ColorTransformType::Stain2;
    if (stain::is_hematoxylin_name(stains.stain3.name)) return ColorTransformType::Stain3;
    return ColorTransformType::Stain1;
}

Status::ErrorCode stain_path(const ImageMat<std::uint8_t>& image, ImageMat<float>& out,
                             const PlaneRect& r, ImageColorSpaceType color_space,
                             ColorImageType image_type, StainChoiceType stain_choice,
                             int candidate_channel, LogSite site = LogSite::here()) {
    // Every stained type other than H&E, including other brightfield, gets the H-DAB defaults.
    const stain::ColorDeconvolutionStains stains =
        stain::make_default_stains(image_type == ColorImageType::BrightfieldHAndE
                                       ? stain::ColorDeconvolutionStainsType::HAndE
                                       : stain::ColorDeconvolutionStainsType::HAndDAB);
    // The optical-density choice skips deconvolution and returns its own code with no fallback.
    if (stain_choice == StainChoiceType::ImageOPticalDensity) {
        return color_transform::convert_pixels_to_optical_densities(
            image, r.x1, r.y1, out, r.dst_x, r.dst_y, stains.max_red, stains.max_green,
            stains.max_blue, r.rw, r.rh, color_space, true);
    }
    // Any choice other than haematoxylin or optical density takes the first stain.
    ColorTransformType kind = ColorTransformType::Stain1;
    if (stain_choice == StainChoiceType::ImageHematoxylin) {
        kind = hematoxylin_transform(stains);
    } else {
        TELV_LOG_AT_SITE(site, spdlog::level::info, "using the first stain!");
    }
    const Status::ErrorCode code = color_transform::get_transformed_pixels(
        image, r.x1, r.y1, out, r.dst_x, r.dst_y, r.rw, r.rh, stains, kind, color_space);
    // Only an unsupported stain type falls back to copying the candidate channel; any other error
    // is returned unchanged.
    if (code == Status::ErrorCode::NotSupportedStainType) {
        return rgb_channel_path(image, out, r, candidate_channel, site);
    }
    return code;
}

bool is_stained_brightfield(ColorImageType image_type) {
    return image_type == ColorImageType::BrightfieldHAndE ||
           image_type == ColorImageType::BrightfieldHAndDAB ||
           image_type == ColorImageType::BrightFieldOther;
}

}  // namespace

Status::ErrorCode image_preprocess(const ImageMat<std::uint8_t>& image, int x1, int y1,
                                   ImageMat<float>& out, int dst_x, int dst_y, int rw, int rh,
                                   bool is_brightfield, ImageColorSpaceType color_space_type,
                                   ColorImageType image_type, StainChoiceType stain_choice,
                                   bool /*exclude_DAB: the plane is the same either way*/,
                                   int candidate_channel) {
    // An empty or negative size is rejected before any bounds check.
    if (rw <= 0 || rh <= 0) {
        TELV_LOG_INFO("the range h({})/w({}) is not positive", rh, rw);
        return Status::ErrorCode::NonePositiveValueError;
    }
    if (!detail::rect_inside(x1, y1, rw, rh, image.width, image.height)) {
        TELV_LOG_INFO("x1:{} y1:{} rw:{} rh:{} height:{} width:{}", x1, y1, rw, rh, image.height,
                      image.width);
        TELV_LOG_INFO("the range is overflow for image...");
        return Status::ErrorCode::IndxOutofRange;
    }
    // Only grayscale, RGB and BGR pass; grayscale is then allowed one or three channels, and
    // colour only three.
    const bool gray = color_space_type == ImageColorSpaceType::GrayScale;
    if (!gray && color_space_type != ImageColorSpaceType::RGB &&
        color_space_type != ImageColorSpaceType::BGR) {
        TELV_LOG_INFO("not supported color space!");
        return Status::ErrorCode::NotSupportedColorSpace;
    }
    if (!gray && image.channels != 3) {
        TELV_LOG_INFO(
            "the specify color space is rgb/bgr,the channels must be 3,but get {} which is "
            "unexpected!",
            image.channels);
        return Status::ErrorCode::InvalidMatChannel;
    }
    if (gray && image.channels != 1 && image.channels != 3) {
        TELV_LOG_ERROR("the channles should be {} for gray and {} for color,{} is invalid", 1, 3,
                       image.channels);
        return Status::ErrorCode::InvalidMatChannel;
    }
    if (image.layout != LayoutRight) {
        TELV_LOG_ERROR("layout should be layout right!");
        return Status::ErrorCode::UnexpectedMatLayout;
    }
    // A negative destination offset is refused here rather than by growing the plane.
    if (dst_x < 0 || dst_y < 0) {
        TELV_LOG_INFO("the destination offset ({}, {}) is negative", dst_x, dst_y);
        return Status::ErrorCode::IndxOutofRange;
    }
    if (!detail::plane_holds(out, dst_x, dst_y, rw, rh)) {
        TELV_LOG_INFO(
            "the shape of processed'image not satisfy the minimum required of specify range,so "
            "we will resize the processed image!");
        // The plane is grown to hold the rectangle at its offset; a failure to grow ends the call
        // with that error.
        TELV_RETURN_IF_ERROR(detail::grow_plane(out, dst_x, dst_y, rw, rh));
    }
    ImageMat<std::uint8_t> copy;
    // Every read below goes through pixels rather than image; a null result ends the call with
    // InvalidMatShape.
    const ImageMat<std::uint8_t>* pixels = detail::unshared_source(image, out, copy);
    if (pixels == nullptr) return Status::ErrorCode::InvalidMatShape;  // resize has logged

    const PlaneRect r{x1, y1, dst_x, dst_y, rw, rh};
    // A one-channel grayscale image is copied as is, and the candidate channel is ignored.
    if (gray && image.channels == 1) {
        copy_channel<1>(*pixels, out, r, 0);
        return Status::ErrorCode::Ok;
    }
    // A three-channel grayscale image keeps only the candidate channel, with no mixing of
    // channels.
    if (gray) {
        TELV_LOG_INFO("just convert the grayscale image with candidate channel {}",
                      candidate_channel);
        return copy_candidate_channel(*pixels, out, r, candidate_channel);
    }
    // Fluorescence or unstained brightfield colour images also take the candidate channel.
    if (!is_brightfield || !is_stained_brightfield(image_type)) {
        return rgb_channel_path(*pixels, out, r, candidate_channel);
    }
    return stain_path(*pixels, out, r, color_space_type, image_type, stain_choice,
                      candidate_channel);
}

Status::ErrorCode image_preprocess(const ImageMat<std::uint8_t>& image, ImageMat<float>& out,
                                   bool is_brightfield, ImageColorSpaceType color_space_type,
                                   ColorImageType image_type, StainChoiceType stain_choice,
                                   bool exclude_DAB, int candidate_channel) {
    // The whole image, read from and written to the origin.
    return image_preprocess(image, 0, 0, out, 0, 0, image.width, image.height, is_brightfield,
                            color_space_type, image_type, stain_choice, exclude_DAB,
                            candidate_channel);
}

}  // namespace telv::segmentation::watershed_cell_detection
