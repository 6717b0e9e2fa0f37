#pragma once

// The steps of the maxima finder and of the particle segmentation it feeds, shared by its
// source files (find_maximum*.cpp) and reachable by the tests.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/mat.h"
#include "image_proc/find_maximum.h"
#include "image_proc/polygon_rasterizer.h"
#include "image_proc/wand.h"

namespace telv::image_proc::detail {

using core::mat::ImageMat;
using MaximaPoint = core::mat::GenericCoordinate2d<int>;

// One local maximum: its height scaled to a sortable integer, then its pixel. 64-bit keys: on a
// distance map the corrected height of a maximum can pass the map's maximum, and the scaled
// height 2^31.
struct MaxPoint {
    std::int64_t value;
    std::int32_t x;
    std::int32_t y;
};

// Ascending by (value, y, x); the maxima are analysed from the last one back.
inline bool operator<(const MaxPoint& a, const MaxPoint& b) noexcept {
    if (a.value != b.value) return a.value < b.value;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
}

// Bits of the type image: what the analysis has found for each pixel.
enum MaximaPixelFlag : std::uint8_t {
    LocalMax = 1,      // a local maximum
    Queued = 2,        // listed in the area being flooded (cleared when the area is finished)
    Visited = 4,       // belongs to an area already analysed
    PeakArea = 8,      // within the tolerance of an accepted maximum
    EqualHeight = 16,  // exactly as high as its maximum (kept only for accepted maxima)
    PeakPoint = 32,    // the one point that stands for an accepted maximum
    Lowered = 64,      // lowered to the level of its saddle in the 8-bit image
};

// The eight neighbour directions, clockwise from straight up; y grows downwards.
inline constexpr int kDirDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
inline constexpr int kDirDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

// The pixel grid the steps walk: every image of one call has its height and width, whatever the
// images' layouts.
struct Grid {
    int width;
    int height;

    // For a pixel of the image: whether it lies in the first or last row or column (one
    // unsigned comparison per axis).
    bool on_border(int x, int y) const noexcept {
        return !(unsigned(x - 1) < unsigned(width - 2) && unsigned(y - 1) < unsigned(height - 2));
    }
    bool contains(int x, int y) const noexcept {
        return x >= 0 && y >= 0 && x < width && y < height;
    }
    // The neighbour of (x, y) in direction d, when `interior` or inside the image.
    bool neighbour(int x, int y, int d, bool interior, int& nx, int& ny) const noexcept {
        nx = x + kDirDx[d];
        ny = y + kDirDy[d];
        return interior || contains(nx, ny);
    }
};

template <typename T>
Grid grid_of(const ImageMat<T>& image) noexcept {
    return Grid{image.width, image.height};
}

// A one-channel image's pixel grid as plain values, for hot loops: a local copy cannot be
// changed by the loop's own byte stores, so its pointer and steps stay in registers (an
// ImageMat's fields would be read again after every store).
template <typename T>
struct PixelView {
    T* data;
    std::ptrdiff_t row_step;
    std::ptrdiff_t col_step;
    Grid grid;

    T& pixel(int x, int y) const noexcept { return data[y * row_step + x * col_step]; }
};

template <typename T>
PixelView<T> view_of(ImageMat<T>& image) noexcept {
    return PixelView<T>{image.data, image.row_step, image.col_step, grid_of(image)};
}
template <typename T>
PixelView<const T> view_of(const ImageMat<T>& image) noexcept {
    return PixelView<const T>{image.data, image.row_step, image.col_step, grid_of(image)};
}

// Calls visit(nx, ny) for the neighbours of (x, y) inside the grid, in direction order, until
// it returns false. Pixels off the border skip the bounds tests.
template <typename Visit>
void visit_neighbours(const Grid& grid, int x, int y, Visit&& visit) {
    const bool interior = !grid.on_border(x, y);
    for (int d = 0; d < 8; ++d) {
        int nx = 0;
        int ny = 0;
        if (grid.neighbour(x, y, d, interior, nx, ny) && !visit(nx, ny)) return;
    }
}

// Step 1 of the analysis: clears the type image, flags every local maximum LocalMax and lists
// the maxima sorted by (value, y, x), value = (height - global_min) * (2e9 / (global_max -
// global_min)) in float, truncated (saturating; NaN as 0). On a distance map a non-null
// `height_scratch` of height * width floats holds the heights while it runs. False, with
// `maxima` empty, when the list could not be allocated.
bool collect_sorted_maxima(const ImageMat<float>& map, ImageMat<std::uint8_t>& types,
                           bool exclude_edges_now, bool is_edm, std::vector<MaxPoint>& maxima,
                           float global_min, float global_max, float threshold,
                           float* height_scratch);

// The height of a distance-map pixel: on a ridge (at least as high as both neighbours of some
// opposite pair) the value raised towards the ridge between pixels, else the value.
float interpolated_edm_height(int x, int y, const ImageMat<float>& map);

// Step 2: floods each maximum, from the highest down, within the tolerance; sets Visited,
// PeakArea, EqualHeight and PeakPoint. `list` holds height * width int32 entries. On a distance
// map a non-null `heights` holds the heights collect_sorted_maxima left in its scratch (raster
// order), which are then not computed again. `global_min` is the map's smallest value (NaN
// left out).
void mark_maxima(const ImageMat<float>& map, ImageMat<std::uint8_t>& types,
                 const std::vector<MaxPoint>& maxima, bool strict, bool exclude_edges_now,
                 bool is_edm, double tolerance, float max_sorting_error, float global_min,
                 const float* heights, std::int32_t* list);

// The 8-bit height image of the segmentation: 0 below the threshold, 255 in accepted areas,
// 1 to 254 by height elsewhere. Skips an output it cannot reshape.
void make_8bit_mat(const ImageMat<float>& map, const ImageMat<std::uint8_t>& types,
                   ImageMat<std::uint8_t>& out, bool is_edm, float global_min, float global_max,
                   double threshold);

// Flattens every maximum that was not accepted down to the level at which its surroundings
// first touch an accepted area (or an area lowered before at that level). `list` holds height *
// width points.
void remove_irrelevant_maxima(ImageMat<std::uint8_t>& out, ImageMat<std::uint8_t>& types,
                              const std::vector<MaxPoint>& maxima, MaximaPoint* list);

// A pixel position as one int32: (y << shift) | x, shift the smallest k >= 1 with 2^k >= width.
struct PixelPacking {
    int shift;
    std::int32_t x_mask;

    explicit PixelPacking(int width) noexcept;
    // Whether every pixel of a height x width image packs into a non-negative int32.
    static bool fits(int height, int width) noexcept;
    std::int32_t pack(int x, int y) const noexcept { return (y << shift) | x; }
    // The number of packed positions up to the end of a height-row image.
    std::size_t span(int height) const noexcept { return std::size_t(height) << shift; }
    int x_of(std::int32_t packed) const noexcept { return packed & x_mask; }
    int y_of(std::int32_t packed) const noexcept { return packed >> shift; }  // packed >= 0
};

// Entry n of the dilation table, n the pattern of a pixel's 255 neighbours (bit d = the
// neighbour in direction d): bit d allows the pixel to grow in direction d, which needs a 255
// neighbour on the opposite side, d + 4. The entry is 0 when the 255 neighbours form more than
// one group around the pixel: on the ring of the eight positions, with each side neighbour
// widening to its two corners, four or more changes between set and unset.
constexpr std::int32_t dilation_table_entry(int n) noexcept {
    int ring = n;
    for (int d = 0; d < 8; d += 2) {
        if ((n >> d) & 1) ring |= (1 << ((d + 1) % 8)) | (1 << ((d + 7) % 8));
    }
    int changes = 0;
    for (int d = 0; d < 8; ++d) changes += ((ring >> d) ^ (ring >> ((d + 1) % 8))) & 1;
    if (changes >= 4) return 0;
    std::int32_t entry = 0;
    for (int d = 0; d < 8; ++d) {
        if ((n >> ((d + 4) % 8)) & 1) entry |= 1 << d;
    }
    return entry;
}

struct DilationTable {
    std::int32_t entry[256];
    constexpr DilationTable() noexcept : entry() {
        for (int n = 0; n < 256; ++n) entry[n] = dilation_table_entry(n);
    }
};
inline constexpr DilationTable kDilationTable{};

// One pass of direction `direction` over the first `remaining` entries of the level run at
// `run`: sets to 255 every pixel the table lets grow, judged on the image as it was before the
// pass, keeps the others at the front of the run in their order, and returns how many were set.
// With `patterns` (indexed by packed position, holding the current pattern of every listed
// pixel) a pixel's 255 neighbours are read from there rather than from the image, and the
// patterns around each pixel set are brought up to date.
std::ptrdiff_t segment_level(int direction, ImageMat<std::uint8_t>& image, std::int32_t* run,
                             std::ptrdiff_t remaining, const PixelPacking& packing,
                             std::uint8_t* patterns = nullptr);

// Grows the 255 particles of the 8-bit height image level by level, from 254 down to 1.
// `lists` holds height * width int32 entries, `patterns` PixelPacking(width).span(height) bytes
// (null: allocated for the call). The image must pass PixelPacking::fits.
void watershed_segment(ImageMat<std::uint8_t>& out, std::int32_t* lists,
                       std::uint8_t* patterns = nullptr);

// Clean-up after the growth. A particle pixel is 255, a line pixel 1 to 254.
//
// The number of separate runs of non-particle pixels around (x, y) (the outside counts as
// non-particle; a corner alone never starts a run): 0 enclosed, 1 at a line's end, 2 or more on
// a line or a junction.
int count_line_radii(const ImageMat<std::uint8_t>& image, int x, int y);
// Makes (x, y) particle and follows its line, one 4-connected step at a time, as long as the
// next pixel is a line end (or enclosed); stops before a junction.
void erase_line_from(ImageMat<std::uint8_t>& image, int x, int y);
// In raster order: enclosed line pixels become particle, lines are eaten from their loose ends.
void remove_extra_lines(ImageMat<std::uint8_t>& image);
// Every pixel that is not 255 becomes 0.
void clear_non_particle_pixels(ImageMat<std::uint8_t>& image);
// Clears (to 0) every pixel inside the outline of the particle that holds the particle pixel
// (x, y), traced 8- or 4-connected by the tracer's line test; logs when no outline is found.
// `wand` and `rasterizer` are scratch reused from particle to particle.
void delete_particle(int x, int y, ImageMat<std::uint8_t>& image, Wand<std::uint8_t>& wand,
                     PolygonRasterizer& rasterizer);
// Removes the particles whose accepted area touches the border, visiting the top and bottom
// rows, then the left and right columns.
void delete_edge_particles(ImageMat<std::uint8_t>& image, const ImageMat<std::uint8_t>& types);

}  // namespace telv::image_proc::detail
