#pragma once

// Small images for the maxima and segmentation tests: table rows of byte images, masks of discs
// and a count of connected particles.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/images.h"

namespace telv::testing::maxima {

// Rows of 8-bit pixels, and the value of a particle pixel.
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t P = 255;

// A table row for a step that rewrites an h x w byte image in place: the image before and after.
struct ByteImageCase {
    const char* name;
    int height;
    int width;
    Bytes in;
    Bytes expected;
};

struct Disc {
    int cx;
    int cy;
    int r;
};

// 255 inside the discs (x - cx)^2 + (y - cy)^2 <= r^2, 0 elsewhere.
inline ImageMat<std::uint8_t> disc_mask(int h, int w, std::initializer_list<Disc> discs) {
    std::vector<std::uint8_t> values(std::size_t(h) * w, 0);
    for (const Disc& d : discs) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if ((x - d.cx) * (x - d.cx) + (y - d.cy) * (y - d.cy) <= d.r * d.r) {
                    values[std::size_t(y) * w + x] = 255;
                }
            }
        }
    }
    return image_of(h, w, values);
}

// The number of 8-connected groups of 255 pixels.
inline int count_particles(const ImageMat<std::uint8_t>& img) {
    std::vector<bool> seen(std::size_t(img.height) * img.width, false);
    std::vector<std::pair<int, int>> stack;
    int groups = 0;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            if (img.at(y, x) != 255 || seen[std::size_t(y) * img.width + x]) continue;
            ++groups;
            stack.assign(1, {x, y});
            seen[std::size_t(y) * img.width + x] = true;
            while (!stack.empty()) {
                const auto [px, py] = stack.back();
                stack.pop_back();
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = px + dx;
                        const int ny = py + dy;
                        if (nx < 0 || ny < 0 || nx >= img.width || ny >= img.height) continue;
                        const std::size_t i = std::size_t(ny) * img.width + nx;
                        if (img.at(ny, nx) != 255 || seen[i]) continue;
                        seen[i] = true;
                        stack.push_back({nx, ny});
                    }
                }
            }
        }
    }
    return groups;
}

}  // namespace telv::testing::maxima
