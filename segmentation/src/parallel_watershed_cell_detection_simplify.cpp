#include <cmath>

#include "parallel_watershed_cell_detection_extraction_detail.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

namespace {

// A ring keeps at least a triangle whatever the tolerance: with fewer vertices a region that
// passed every filter has no outline to export or paint. The floor only ends removals that the
// tolerance (half the downsample factor) would have let go on, and a polygon already at it is
// the result as it stands.
constexpr std::size_t kMinKeptVertices = 3;

// |((yb - yc) xa + (yc - ya) xb) + (ya - yb) xc| / 2, in single precision, in this order.
float triangle_area(const SimplifyNode& a, const SimplifyNode& b, const SimplifyNode& c) {
    const float twice = ((b.y - c.y) * a.x + (c.y - a.y) * b.x) + (a.y - b.y) * c.x;
    return std::fabs(twice) * 0.5f;
}

void update_area(SimplifyNode& node) { node.area = triangle_area(*node.prev, node, *node.next); }

bool same_point(const watershed_cell_detection::FloatPoint& a,
                const watershed_cell_detection::FloatPoint& b) {
    return a.x == b.x && a.y == b.y;  // NaN compares different
}

}  // namespace

PolygonSimplifier::PolygonSimplifier() {
    nodes.reserve(128);
    candidates.reserve(128);
    vertices.reserve(128);
}

bool PolygonSimplifier::build_ring(const FloatPoint* points, std::size_t count) {
    nodes.clear();
    candidates.clear();
    vertices.clear();
    if (count == 0) return false;
    if (count == 1) {
        vertices.push_back(points[0]);
        return false;
    }
    vertices.push_back(points[0]);
    for (std::size_t i = 1; i < count; ++i)
        if (!same_point(points[i], points[i - 1])) vertices.push_back(points[i]);
    if (same_point(points[count - 1], points[0])) vertices.pop_back();
    const std::size_t n = vertices.size();
    if (n <= kMinKeptVertices) return false;

    nodes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        SimplifyNode& node = nodes[i];
        node.prev = &nodes[i == 0 ? n - 1 : i - 1];
        node.next = &nodes[i + 1 == n ? 0 : i + 1];
        node.x = vertices[i].x;
        node.y = vertices[i].y;
        node.alive = 1;
    }
    for (auto& node : nodes) {
        update_area(node);
        candidates.push_back(&node);
    }
    return true;
}

void PolygonSimplifier::run_removals(float tolerance) {
    const std::size_t n = nodes.size();
    // Pass r starts with n - r vertices alive.
    for (std::size_t r = 0; n - r > kMinKeptVertices; ++r) {
        // Linear scan from r: the first strictly smallest area wins, so ties go to the earliest
        // candidate in the current order (which the swaps below keep changing).
        std::size_t best = r;
        for (std::size_t i = r + 1; i < n; ++i)
            if (candidates[i]->area < candidates[best]->area) best = i;
        std::swap(candidates[r], candidates[best]);
        SimplifyNode& v = *candidates[r];

        const float dx = v.next->x - v.prev->x;
        const float dy = v.next->y - v.prev->y;
        const float base = std::sqrt(dx * dx + dy * dy);
        const float denominator = static_cast<float>(static_cast<double>(base) + 1e-9);
        const float height = static_cast<float>(static_cast<double>(2.0f * v.area) /
                                                static_cast<double>(denominator));
        if (height > tolerance) return;

        v.alive = 0;
        v.prev->next = v.next;
        v.next->prev = v.prev;
        update_area(*v.prev);
        update_area(*v.next);
    }
}

template <typename Input, typename Output>
void PolygonSimplifier::simplify_polygon_by_area(const Input& input, Output& output,
                                                 float tolerance) {
    output.clear();
    if (!build_ring(input.data(), input.size())) {
        output.assign(vertices.begin(), vertices.end());
        return;
    }
    run_removals(tolerance);
    std::size_t alive = 0;
    for (const auto& node : nodes) alive += static_cast<std::size_t>(node.alive);
    output.reserve(alive);
    for (const auto& node : nodes)
        if (node.alive == 1) output.push_back({node.x, node.y});
}

template void PolygonSimplifier::simplify_polygon_by_area(
    const watershed_cell_detection::FloatPolygon&, watershed_cell_detection::FloatPolygon&, float);

}  // namespace telv::segmentation::parallel_watershed_cell_detection
