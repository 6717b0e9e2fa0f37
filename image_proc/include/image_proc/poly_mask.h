#pragma once

#include <cstdint>
#include <memory_resource>
#include <vector>

#include "core/mat.h"

// The results of the region and label outline extraction: traced outlines and the filled masks
// of their bounding rectangles, both with storage from memory pools the caller owns.
namespace telv::image_proc::poly_mask {

// The corners of one traced outline, in trace order, with storage from the caller's polygon
// pool (exactly as many as it holds). Corner (x, y) is the upper-left corner of pixel (x, y);
// every side is horizontal or vertical.
using OutlinePolygon =
    std::vector<core::mat::GenericCoordinate2d<int>,
                std::pmr::polymorphic_allocator<core::mat::GenericCoordinate2d<int>>>;

// The filled mask of one outline over its bounding rectangle: byte r * width + c stands for
// image pixel (x + c, y + r), 255 inside the outline (holes included) and 0 elsewhere. The
// rectangle counts corners, so its last row and column are always 0 and may lie just outside
// the image. The bytes come from the caller's mask pool.
struct PreferPolyMask {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::pmr::vector<std::uint8_t> mask;
};

// What an outline extraction returns. Any value other than 0 and 1 gives both to the region
// outlines; the label outlines refuse values other than these three.
enum PolygonOutputMode : int {
    PolygonOnly = 0,
    MaskOnly = 1,
    PolygonAndMask = 2,
};

}  // namespace telv::image_proc::poly_mask
