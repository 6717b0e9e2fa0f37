// What the particle segmentation does after the growth: line pieces that end inside a particle,
// the clearing of everything that is not a particle, and the particles on the image border.

#include <cstdint>

#include "find_maximum_detail.h"
#include "image_proc/polygon_rasterizer.h"
#include "utils/logger.h"

namespace telv::image_proc::detail {
namespace {

bool is_line(std::uint8_t v) noexcept { return v != 0 && v != 255; }

// Room a trace reserves for the corners of an outline.
constexpr std::size_t kOutlineReserve = 1000;

}  // namespace

int count_line_radii(const ImageMat<std::uint8_t>& image, int x, int y) {
    const Grid grid = grid_of(image);
    const bool interior = !grid.on_border(x, y);
    bool prev = true;
    bool first = true;
    int count = 0;
    for (int d = 0; d < 8; ++d) {
        int nx = 0;
        int ny = 0;
        bool state = true;  // outside the image: non-particle
        if (grid.neighbour(x, y, d, interior, nx, ny)) {
            const bool particle = image.at(ny, nx) == 255;
            // A corner alone never starts a run: it only continues the state before it.
            state = (d % 2 == 0) ? !particle : (!particle && prev);
        }
        if (state && !prev) ++count;
        prev = state;
        if (d == 0) first = state;
    }
    if (!prev && first) ++count;  // the run that wraps round
    return count;
}

void erase_line_from(ImageMat<std::uint8_t>& image, int x, int y) {
    const Grid grid = grid_of(image);
    image.at(y, x) = 255;
    // Follow the line, one 4-connected step at a time, until it meets a junction.
    for (bool moved = true; moved;) {
        moved = false;
        for (int d = 0; d < 8; d += 2) {
            const int nx = x + kDirDx[d];
            const int ny = y + kDirDy[d];
            if (!grid.contains(nx, ny) || !is_line(image.at(ny, nx))) continue;
            const int radii = count_line_radii(image, nx, ny);
            if (radii > 1) continue;
            image.at(ny, nx) = 255;
            x = nx;
            y = ny;
            moved = radii == 1;
            break;
        }
    }
}

void remove_extra_lines(ImageMat<std::uint8_t>& image) {
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (!is_line(image.at(y, x))) continue;
            const int radii = count_line_radii(image, x, y);
            if (radii == 0) {
                image.at(y, x) = 255;
            } else if (radii == 1) {
                erase_line_from(image, x, y);
            }
        }
    }
}

void clear_non_particle_pixels(ImageMat<std::uint8_t>& image) {
    const PixelView<std::uint8_t> pixels = view_of(image);
    if (image.has_standard_steps()) {
        const std::ptrdiff_t n = image.element_count();
        for (std::ptrdiff_t i = 0; i < n; ++i) pixels.data[i] = pixels.data[i] == 255 ? 255 : 0;
        return;
    }
    for (int y = 0; y < pixels.grid.height; ++y) {
        for (int x = 0; x < pixels.grid.width; ++x) {
            std::uint8_t& v = pixels.pixel(x, y);
            if (v != 255) v = 0;
        }
    }
}

void delete_particle(int x, int y, ImageMat<std::uint8_t>& image, Wand<std::uint8_t>& wand,
                     PolygonRasterizer& rasterizer) {
    if (image.at(y, x) != 255) return;
    wand.points.clear();
    wand.lower = 255;
    wand.upper = 255;
    // The connectivity comes from the line test on the block right of the particle's run.
    int run_end = x;
    while (run_end < image.width && image.at(y, run_end) == 255) ++run_end;
    const int connectivity =
        wand.legacy_eight_connected(image, run_end, y) ? WandEightConnected : WandFourConnected;
    if (!wand.trace_outline(image, x, y, WandThresholded | connectivity)) {
        TELV_LOG_ERROR("wand error selecting edge particle at x={} y={}", x, y);
        return;
    }
    // Every pixel the outline encloses, holes and what lies in them included, is cleared.
    rasterizer.fill(wand.points.data(), wand.points.size(), image, 0);
}

void delete_edge_particles(ImageMat<std::uint8_t>& image, const ImageMat<std::uint8_t>& types) {
    Wand<std::uint8_t> wand;
    wand.points.reserve(kOutlineReserve);
    PolygonRasterizer rasterizer;
    auto visit = [&](int x, int y) {
        if ((types.at(y, x) & PeakArea) && image.at(y, x) == 255) {
            delete_particle(x, y, image, wand, rasterizer);
        }
    };
    for (int x = 0; x < image.width; ++x) {
        visit(x, 0);
        visit(x, image.height - 1);
    }
    for (int y = 1; y < image.height - 1; ++y) {
        visit(0, y);
        visit(image.width - 1, y);
    }
}

}  // namespace telv::image_proc::detail
