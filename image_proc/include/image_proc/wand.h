#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/mat.h"
#include "image_proc/polygon.h"

namespace telv::image_proc {

// Bit flags of Wand::trace_outline. Only the bits 1, 4 and 256 are tested: every mode without
// WandFourConnected, WandEightConnected included, walks 8-connected.
enum WandMode : int {
    WandLegacy = 1,
    WandFourConnected = 4,
    WandEightConnected = 8,
    WandThresholded = 256,
};

// Traces the outer outline of one connected region of a single-channel image of uint8, uint16,
// int32 or float pixels. The region is made of the pixels whose value lies in [lower, upper],
// connected 4-wise or 8-wise; pixels outside the image never belong to it. uint8 and uint16
// compare as unsigned numbers; int32 values and bounds compare as unsigned 32-bit numbers (an
// upper of -1 admits every value from lower up, negative values rank above the others); float
// compares ordered, so a NaN pixel never belongs to a region.
//
// The outline is a closed polygon of pixel corners: corner (x, y) is the upper-left corner of
// pixel (x, y). It runs along pixel edges with the region on its right-hand side (clockwise on
// the image, y growing downwards), and `points` lists only the corners where it turns. Pixels
// are read at y * row_step + x * col_step of channel 0. One object traces any number of
// regions; it reads the image only and allocates nothing but the growth of `points`.
template <typename T>
class Wand {
public:
    // Only uint8 and float tracers take a tolerance.
    static constexpr bool kTakesTolerance =
        std::is_same_v<T, std::uint8_t> || std::is_same_v<T, float>;

    // Corners of the last border walk, in walk order.
    std::vector<IntPoint> points;
    // Smallest x among the corners of the last border walk (the image width before the walk's
    // first corner; 0 after a trace that walked nothing).
    std::int32_t x_min = 0;
    // Inclusive value range of the region; see trace_outline for when it is replaced.
    T lower{};
    T upper{};

    // Traces the outline of the region found in row y at or to the right of column x.
    //
    // Unless `wand_mode` has WandThresholded, the bounds first come from the start pixel's
    // value v: uint8 lower = floor(v + tolerance) in single precision, kept modulo 256; float
    // lower = v - tolerance and upper = v + tolerance; uint16 and int32 lower = v; the other
    // bound is kept. A start outside the image then gives false without reading anything.
    //
    // The region: when pixel (x, y) is inside, its run in row y; otherwise the first inside
    // pixel right of x (columns below 0 passed over). The walk starts at the run's right end
    // (or, for a searched pixel, its left edge) and, until it finds an outer outline around the
    // seed pixel, moves on to the next run to the right: the first walk from a run that borders
    // a hole traces the hole.
    //
    // Connectivity: 4 with WandFourConnected, else 8. WandLegacy with a non-zero tolerance
    // (uint8 and float only) overrides it: 8 when thresholded, otherwise by the line test
    // (legacy_eight_connected).
    //
    // Returns true when an outer outline was traced (its corners are in `points`); false when
    // row y holds no region at or right of x, y is outside the image, or no outer outline
    // around the seed was found (`points` then holds what the last walk left, empty when none
    // ran).
    bool trace_outline(const core::mat::ImageMat<T>& image, int x, int y, int wand_mode) {
        return trace(image, x, y, wand_mode, 0.0f);
    }

    template <bool HasTolerance = kTakesTolerance, std::enable_if_t<HasTolerance, int> = 0>
    bool trace_outline(const core::mat::ImageMat<T>& image, int x, int y, int wand_mode,
                       float tolerance) {
        return trace(image, x, y, wand_mode, tolerance);
    }

    // Walks the border that passes between pixels (x - 1, y) and (x, y): upwards from corner
    // (x, y) when pixel (x, y) is inside, else downwards from corner (x, y + 1). Replaces
    // `points` with its corners and `x_min` with their smallest x. True for an outer border,
    // false for the border of a hole. The start must lie on a border edge of a region.
    bool trace_border(int x, int y, const core::mat::ImageMat<T>& image, bool eight_connected);

    // The legacy line test: 8-connected when fewer than a quarter of the pixels of rows
    // y .. min(y + 5, height - 1) and columns s .. min(s + 10, width - 1) are inside; an empty
    // block (s at the width) gives false.
    bool legacy_eight_connected(const core::mat::ImageMat<T>& image, int s, int y) const;

    // Whether pixel (x, y) is inside the region; false outside the image.
    bool inside(const core::mat::ImageMat<T>& image, int x, int y) const;

private:
    bool trace(const core::mat::ImageMat<T>& image, int x, int y, int wand_mode, float tolerance);
};

}  // namespace telv::image_proc
