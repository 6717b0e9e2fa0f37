#pragma once

#include <cstdint>

#include "core/mat.h"
#include "core/status.h"
#include "segmentation/stain.h"

namespace telv::segmentation::color_transform {

// Channel order of an 8-bit image. RGB holds red, green and blue at channel offsets 0, 1, 2;
// BGR blue, green and red.
enum class ImageColorSpaceType : std::int32_t {
    RGB = 0,
    BGR = 1,
    HSV = 2,
    GrayScale = 3,
    Other = 4,
};

// The stain type of an image.
enum class ColorImageType : std::int32_t {
    BrightfieldHAndE = 0,
    BrightfieldHAndDAB = 1,
    BrightFieldOther = 2,
    Fluorescence = 3,
    Other = 4,
    Unspecified = 5,
};

// Which plane image_preprocess makes of a stained brightfield image.
enum class StainChoiceType : std::int32_t {
    ImageOPticalDensity = 0,  // sum of the three optical densities
    ImageHematoxylin = 1,     // concentration of the haematoxylin stain
    Others = 2,               // concentration of the first stain
};

// The single-plane transforms of get_transformed_pixels. R, G, B are the channel values of a
// pixel, S = R + G + B, T_c the optical-density table of channel c (build_optical_density_table
// with the stain set's full-transmission value) and c0, c1, c2 the stain concentrations
// (T_R[R] * inv[k] + T_G[G] * inv[3 + k]) + T_B[B] * inv[6 + k], in double.
enum class ColorTransformType : std::int32_t {
    Original = 0,               // refused: NotSupportedColorTransformType
    Red = 1,                    // R
    Green = 2,                  // G
    Blue = 3,                   // B
    RedOD = 4,                  // T_R[R]
    GreenOD = 5,                // T_G[G]
    BlueOD = 6,                 // T_B[B]
    RGBMean = 7,                // S * 0.33333334f
    Hue = 8,                    // in [0, 1)
    Santuration = 9,            // (Cmax - Cmin) / Cmax, 0 for black
    Brightness = 10,            // Cmax / 255
    Stain1 = 11,                // c0
    Stain2 = 12,                // c1
    Stain3 = 13,                // c2
    OpticalDensitySum = 14,     // (T_R[R] + T_G[G]) + T_B[B]
    HematoxyinHE = 15,          // c0 of an H&E set
    EosinHE = 16,               // c1 of an H&E set
    HematoxylinHDAB = 17,       // c0 of an H-DAB set
    DABHDAB = 18,               // c1
    HematoxylinHE8bit = 19,     // min(255, 255 exp(-c0)) of an H&E set
    HematoxylinHE8bitAlt = 20,  // as HematoxylinHE8bit
    DABHDAB8bitAlt = 21,        // as DABHDAB8bit
    DABHDAB8bit = 22,           // min(255, 255 exp(-c1)) of an H-DAB set
    RedChromaticity = 23,       // R / S, an S of 0 read as 1
    GreenChromaticity = 24,     // G / S
    BlueChromaticity = 25,      // B / S
    GreenDividenByBlue = 26,    // G / B when B > 1, else G
    ODNormaized = 27,           // refused: NotSupportedColorTransformType
    Brown = 28,                 // B - (R + G) * 0.3f
    White = 29,                 // 255
    Black = 30,                 // 0
};

// Writes the sum of the optical densities of the three channels, (OD_R + OD_G) + OD_B in
// double stored as float, of the w x h rectangle of `source` at (x, y) into the rectangle of
// `output` at (dst_x, dst_y). OD_c = -log10(max(v, 1) / max_c) when positive, else 0. With
// use_table the three 256-entry tables are built first; the values are the same either way.
//
// source: uint8, 3 channels, LayoutRight, channels in the order of `color_space` (RGB or BGR).
// output: float, LayoutRight; written as one plane whose row stride is its width, whatever
// its channel count. An output smaller than dst + (w, h) is reallocated (contents discarded)
// to max(its size, dst + (w, h)) with one channel; pixels outside the rectangle are not
// written.
//
// Codes, in the order checked: NotSupportedColorSpace (not RGB or BGR), InvalidMatChannel
// (source channels not 3), UnexpectedMatLayout, NonePositiveValueError (w or h <= 0),
// IndxOutofRange (the rectangle leaves the source, or a negative dst_x or dst_y),
// InvalidMatShape (the output cannot be grown: its allocation failed or its size does not fit
// an ImageMat; nothing is written).
core::base::Status::ErrorCode convert_pixels_to_optical_densities(
    const core::mat::ImageMat<std::uint8_t>& source, int x, int y,
    core::mat::ImageMat<float>& output, int dst_x, int dst_y, double max_red, double max_green,
    double max_blue, int w, int h, ImageColorSpaceType color_space, bool use_table);

// The same over the whole source, into the output at (0, 0).
core::base::Status::ErrorCode convert_pixels_to_optical_densities(
    const core::mat::ImageMat<std::uint8_t>& source, core::mat::ImageMat<float>& output,
    ImageColorSpaceType color_space, bool use_table, double max_red, double max_green,
    double max_blue);

// Writes the transform `kind` (see ColorTransformType) of the w x h rectangle of `source` at
// (x, y) into the rectangle of `output` at (dst_x, dst_y). Single-precision transforms (mean,
// hue, saturation, brightness, chromaticities, ratio, brown) work on float after integer sums;
// the optical densities and stain concentrations are computed in double and stored as float,
// unclamped (the 8-bit forms clamp at 255 only and are not rounded).
//
// source: uint8, 3 channels, LayoutRight, in the order of `color_space`. output: float, one
// channel, LayoutRight; grown as in convert_pixels_to_optical_densities when too small.
//
// Codes, in the order checked: NotSupportedColorSpace, InvalidMatChannel (source channels),
// NonePositiveValueError, IndxOutofRange (source rectangle, then negative dst),
// MatLayoutMismatch (source or output not LayoutRight), InvalidMatChannel (output channels
// not 1), InvalidMatShape (the output cannot be grown), then, after any growth:
// NotSupportedColorTransformType (Original, ODNormaized, a value outside 0..30; nothing
// written), NotSupportedStainType (HematoxyinHE, EosinHE, HematoxylinHE8bit(Alt) without an
// H&E set, HematoxylinHDAB, DABHDAB8bit(Alt) without an H-DAB set; nothing written).
core::base::Status::ErrorCode get_transformed_pixels_impl(
    const core::mat::ImageMat<std::uint8_t>& source, int x, int y,
    core::mat::ImageMat<float>& output, int dst_x, int dst_y, int w, int h,
    stain::ColorDeconvolutionStains stains, ColorTransformType kind,
    ImageColorSpaceType color_space);

// get_transformed_pixels_impl with the caller's own copy of the stain set.
core::base::Status::ErrorCode get_transformed_pixels(
    const core::mat::ImageMat<std::uint8_t>& source, int x, int y,
    core::mat::ImageMat<float>& output, int dst_x, int dst_y, int w, int h,
    stain::ColorDeconvolutionStains stains, ColorTransformType kind,
    ImageColorSpaceType color_space);

// The whole source into the output at (0, 0); a source without 3 channels returns
// InvalidMatChannel at once, without a log.
core::base::Status::ErrorCode get_transformed_pixels(
    const core::mat::ImageMat<std::uint8_t>& source, core::mat::ImageMat<float>& output,
    stain::ColorDeconvolutionStains stains, ColorTransformType kind,
    ImageColorSpaceType color_space);

}  // namespace telv::segmentation::color_transform
