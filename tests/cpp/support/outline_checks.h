#pragma once

// Checks shared by the region and label outline tests: a result against the filled region it
// must describe, and the visited mask against the union of the results.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <vector>

#include "image_proc/poly_mask.h"
#include "image_proc/polygon.h"
#include "image_proc/roi_labeling.h"
#include "support/outline_reference.h"

namespace telv::testing {

using image_proc::poly_mask::OutlinePolygon;
using image_proc::poly_mask::PreferPolyMask;

// Pools, outputs and a visited mask for one or more extraction calls.
struct OutlineOutputs {
    std::pmr::monotonic_buffer_resource polygon_pool;
    std::pmr::monotonic_buffer_resource mask_pool;
    image_proc::OutlinePolygons polygons;
    image_proc::PolyMasks masks;
    core::mat::ImageMat<std::uint8_t> visited;
};

// The polygon encloses exactly the set cells of `region` (pixel (x, y) inside when its corner
// (x, y) is, which holds for outlines on pixel corners).
inline ::testing::AssertionResult encloses(const OutlinePolygon& polygon, const Grid& region) {
    for (int y = 0; y < region.height; ++y) {
        for (int x = 0; x < region.width; ++x) {
            if (image_proc::polygon_contains_point(polygon, x, y) != (region.at(x, y) == 1)) {
                return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ")";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The mask spans the region's corner rectangle (one column and row more than its pixels) and
// is 255 exactly on the region.
inline ::testing::AssertionResult covers(const PreferPolyMask& m, const Grid& region) {
    int min_x = region.width, min_y = region.height, max_x = -1, max_y = -1;
    for (int y = 0; y < region.height; ++y) {
        for (int x = 0; x < region.width; ++x) {
            if (!region.at(x, y)) continue;
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
            min_y = std::min(min_y, y);
            max_y = std::max(max_y, y);
        }
    }
    if (m.x != min_x || m.y != min_y || m.width != max_x - min_x + 2 ||
        m.height != max_y - min_y + 2) {
        return ::testing::AssertionFailure()
               << "rectangle " << m.x << "," << m.y << " " << m.width << "x" << m.height;
    }
    if (m.mask.size() != static_cast<std::size_t>(m.width) * m.height) {
        return ::testing::AssertionFailure() << "mask of " << m.mask.size() << " bytes";
    }
    for (int r = 0; r < m.height; ++r) {
        for (int c = 0; c < m.width; ++c) {
            const int x = m.x + c;
            const int y = m.y + r;
            const bool in = region.in(x, y) && region.at(x, y);
            if (m.mask[r * m.width + c] != (in ? 255 : 0)) {
                return ::testing::AssertionFailure() << "byte at (" << x << "," << y << ")";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// `visited` is 255 on the union of the regions and 0 elsewhere.
inline ::testing::AssertionResult marks(const core::mat::ImageMat<std::uint8_t>& visited,
                                        const std::vector<Grid>& regions, int height, int width) {
    if (visited.height != height || visited.width != width || visited.channels != 1) {
        return ::testing::AssertionFailure() << "visited shape";
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool in = false;
            for (const Grid& g : regions) in = in || g.at(x, y);
            if (visited.at(y, x) != (in ? 255 : 0)) {
                return ::testing::AssertionFailure() << "visited at (" << x << "," << y << ")";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace telv::testing
