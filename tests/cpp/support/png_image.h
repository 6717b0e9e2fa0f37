#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <png.h>

namespace telv::testing {

// An 8-bit RGB image read from a PNG file, rows outermost, three bytes a pixel.
struct RgbImage {
    int height = 0;
    int width = 0;
    std::vector<std::uint8_t> pixels;
};

// Reads `path` as 8-bit RGB (any PNG colour type is converted); an empty image when it fails.
inline RgbImage read_png_rgb(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    RgbImage out;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    image.format = PNG_FORMAT_RGB;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        out.pixels.clear();
        return out;
    }
    out.height = static_cast<int>(image.height);
    out.width = static_cast<int>(image.width);
    return out;
}

}  // namespace telv::testing
