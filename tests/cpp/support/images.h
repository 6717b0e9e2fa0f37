#pragma once

// Test images: the names the suites share, builders of filled and random images, and pixel
// comparison bit for bit. Suites say `using namespace telv::testing;`.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "core/mat.h"
#include "core/status.h"

namespace telv::testing {

using core::base::Status;
using core::mat::ImageMat;
using core::mat::LayoutLeft;
using core::mat::LayoutRight;
using core::mat::Mat;

// `img` with shape h x w x c in `layout`, its elements taken from `values` in (y, x, k) order,
// repeated when there are fewer.
template <typename T>
void fill(ImageMat<T>& img, int h, int w, int c, const std::vector<T>& values,
          std::uint8_t layout = LayoutRight) {
    img.layout = layout;
    ASSERT_TRUE(img.resize(h, w, c, true));
    std::size_t i = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) img.at(y, x, k) = values[i++ % values.size()];
}

// A one-channel h x w image holding `values` in raster order, in either layout.
template <typename T>
ImageMat<T> image_of(int h, int w, const std::vector<T>& values,
                     std::uint8_t layout = LayoutRight) {
    ImageMat<T> img;
    fill(img, h, w, 1, values, layout);
    return img;
}

// `dst` becomes a copy of `src` in `layout`.
template <typename T>
void copy_into(const ImageMat<T>& src, ImageMat<T>& dst, std::uint8_t layout) {
    dst.layout = layout;
    ASSERT_TRUE(dst.resize(src.height, src.width, src.channels, true));
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
            for (int k = 0; k < src.channels; ++k) dst.at(y, x, k) = src.at(y, x, k);
}

// The elements in (y, x, k) order, whatever the layout.
template <typename T>
std::vector<T> elements(const ImageMat<T>& m) {
    std::vector<T> v;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
            for (int k = 0; k < m.channels; ++k) v.push_back(m.at(y, x, k));
    return v;
}

// Integers drawn uniformly from [lo, hi], stored as T.
template <typename T>
ImageMat<T> random_integer_image(int h, int w, int c, std::uint8_t layout, std::mt19937& rng,
                                 double lo, double hi) {
    ImageMat<T> m(h, w, c, layout);
    std::uniform_int_distribution<int> dist(static_cast<int>(lo), static_cast<int>(hi));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) m.at(y, x, k) = static_cast<T>(dist(rng));
    return m;
}

// Values drawn uniformly over the type's range ([-100, 100] for float), truncated to T.
template <typename T>
ImageMat<T> random_image(int h, int w, int c, std::uint8_t layout, std::mt19937& rng) {
    ImageMat<T> m(h, w, c, layout);
    const double hi = std::is_same_v<T, std::uint8_t> ? 255.0 : 65535.0;
    std::uniform_real_distribution<double> dist(std::is_same_v<T, float> ? -100.0 : 0.0,
                                                std::is_same_v<T, float> ? 100.0 : hi);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) m.at(y, x, k) = static_cast<T>(dist(rng));
    return m;
}

// Bit for bit, zero signs included. NaN results compare equal to each other whatever their
// sign and payload: the language leaves to the compiler which operand's NaN an arithmetic
// result carries (a + b may be computed as b + a).
template <typename T>
bool same_bits(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) && std::isnan(b)) return true;
    }
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Same shape and every pixel the same bits, or the first difference.
template <typename T>
::testing::AssertionResult same_pixels(const ImageMat<T>& expected, const ImageMat<T>& actual) {
    if (!actual.same_shape(expected))
        return ::testing::AssertionFailure()
               << "shape " << actual.height << "x" << actual.width << "x" << actual.channels
               << ", expected " << expected.height << "x" << expected.width << "x"
               << expected.channels;
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
            for (int k = 0; k < expected.channels; ++k)
                if (!same_bits(expected.at(y, x, k), actual.at(y, x, k)))
                    return ::testing::AssertionFailure()
                           << "pixel (y " << y << ", x " << x << ", channel " << k << ") is "
                           << +actual.at(y, x, k) << ", expected " << +expected.at(y, x, k);
    return ::testing::AssertionSuccess();
}

}  // namespace telv::testing
