#pragma once

#include <cstdint>
#include <memory_resource>
#include <vector>

#include "core/mat.h"
#include "core/status.h"
#include "image_proc/roi_labeling.h"
#include "segmentation/polygon_types.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

// dst[i] = 255 where src[i] > threshold, else 0 (NaN gives 0), over the height x width
// elements in storage order. dst is reshaped to (src height, src width, 1) when its shape
// differs, after its layout was found equal to src's. Codes: InvalidMatChannel (src channels
// not 1), MatLayoutMismatch (dst untouched), InvalidMatShape (the reshape could not allocate).
core::base::Status::ErrorCode threshold_to_mask(const core::mat::ImageMat<float>& src,
                                                core::mat::ImageMat<std::uint8_t>& dst,
                                                float threshold);

// Turns the traced outlines whose flag is 1 (all of them when `flags` is empty) into float
// polygons appended to `out`, their vertices allocated from `arena`, one exact block each.
// Without smoothing a polygon has the outline's corners; with it the outline is resampled at
// one pixel, decimated by three-point means, resampled at min(n / 10, 2) pixels and simplified
// with a tolerance of downsample_factor / 2. FilterFlagsMismatchPolygons (logged, nothing
// appended) when flags are given for another number of outlines; NullMemoryPool (logged) for a
// null arena.
core::base::Status::ErrorCode extract_pmr_polygons_to_result(
    const image_proc::OutlinePolygons& outlines, const std::vector<char>& flags,
    watershed_cell_detection::PmrFloatPolygons& out, std::pmr::memory_resource* arena, bool smooth,
    double downsample_factor);

// One vertex of the simplifier's ring.
struct SimplifyNode {
    SimplifyNode* prev = nullptr;
    SimplifyNode* next = nullptr;
    float x = 0.0f;
    float y = 0.0f;
    float area = 0.0f;  // of the triangle prev, this, next
    std::int32_t alive = 1;
};

// Area-based polygon simplification, reusable across polygons (its vectors keep their
// capacity). Removes, one at a time, the vertex whose triangle with its neighbours is smallest
// (the first in candidate order on a tie) until that triangle's height over its base exceeds the
// tolerance or three vertices are left. Consecutive duplicates and a closing copy of the first
// vertex are dropped first; up to three vertices are returned as they are. All arithmetic in
// single precision except the height's quotient.
class PolygonSimplifier {
public:
    using FloatPoint = watershed_cell_detection::FloatPoint;

    // Reserves room for 128 vertices in each scratch vector.
    PolygonSimplifier();

    // Clears `output` and writes the simplified open polygon into it. Input and Output are
    // vectors of FloatPoint with any allocator.
    template <typename Input, typename Output>
    void simplify_polygon_by_area(const Input& input, Output& output, float tolerance);

private:
    // De-duplicates `count` points into `vertices` and builds the ring; false when the
    // de-duplicated polygon is short enough to be the result.
    bool build_ring(const FloatPoint* points, std::size_t count);
    // Takes vertices out of the ring until the smallest triangle is too high or too few are
    // left; a removed node stays in `nodes` with alive 0.
    void run_removals(float tolerance);

    // Scratch of one call, kept between calls for its capacity; the ring's links point into
    // `nodes`, so it is never resized while a ring is in use.
    // The ring, one node per de-duplicated vertex in input order.
    std::vector<SimplifyNode> nodes;
    // The nodes in removal order: [0, r) removed, [r, n) still to choose from.
    std::vector<SimplifyNode*> candidates;
    // The de-duplicated input, without a closing copy of the first vertex.
    std::vector<FloatPoint> vertices;
};

}  // namespace telv::segmentation::parallel_watershed_cell_detection
