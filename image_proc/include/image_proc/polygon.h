#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/mat.h"

// Geometry of closed polygons: bounding rectangles, the inside test, shifts, int-to-float
// conversion, offset and scale, three-point decimation, perimeters and segment-circle
// intersections. A polygon is its vertices in order; the side from the last vertex back to the
// first always belongs to it. Nothing here logs or fails, and only output vectors allocate.
namespace telv::image_proc {

using IntPoint = core::mat::GenericCoordinate2d<int>;
using FloatPoint = core::mat::GenericCoordinate2d<float>;
using DoublePoint = core::mat::GenericCoordinate2d<double>;
using FloatPolygon = std::vector<FloatPoint>;

// The smallest and largest x and y of a polygon's vertices, as {x, y, height, width} with
// height = max y - min y + 1 and width = max x - min x + 1. Height comes before width, and both
// count corners: the rectangle of an outline traced on pixel corners is one row and one column
// larger than the pixels it encloses. All four are 0 for no vertices.
struct PolygonBoundingRect {
    std::int32_t x;
    std::int32_t y;
    std::int32_t height;
    std::int32_t width;
};

// Total length of a closed polygon (closing side included) and the length of the closing side
// alone.
struct PolygonPerimeter {
    double total;
    double closing;
};

PolygonBoundingRect get_polygon_bounding_rect(const IntPoint* points, int count);

template <typename Alloc>
PolygonBoundingRect get_polygon_bounding_rect(const std::vector<IntPoint, Alloc>& polygon) {
    return get_polygon_bounding_rect(polygon.data(), static_cast<int>(polygon.size()));
}

// Even-odd test of the point (x, y) against the polygon, on a ray towards +x. Fewer than 3
// vertices contain nothing. On an axis-parallel polygon of pixel corners, points on its left and
// top sides are inside and points on its right and bottom sides outside. Crossings of sloped
// sides are decided by comparing slopes in double precision from the integer differences.
bool polygon_contains_point(const IntPoint* points, std::size_t count, int x, int y);

template <typename Alloc>
bool polygon_contains_point(const std::vector<IntPoint, Alloc>& polygon, int x, int y) {
    return polygon_contains_point(polygon.data(), polygon.size(), x, y);
}

// Subtracts {min x, min y} of the points from every point, in place, and returns that offset;
// {0, 0} for no points.
IntPoint shift_polygon_to_origin(IntPoint* points, std::size_t count);

// The same into `out`, which is resized to the input's size (left empty for no points).
IntPoint shift_polygon_to_origin(const std::vector<IntPoint>& polygon, std::vector<IntPoint>& out);

// Writes the `count` int vertices as floats into `out`, which must hold `count` vertices.
// Coordinates beyond 2^24 become the nearest float.
void convert_polygon_2_f32(const IntPoint* points, FloatPoint* out, std::size_t count);

// x' = (x + |dx|) * scale and y' = (y + |dy|) * scale in single precision: the offsets are used
// without their signs. In place; into a new polygon; or into `out`, resized to the input's size.
void offset_scale_polygon(FloatPolygon& polygon, float dx, float dy, float scale);
FloatPolygon offset_scale_polygon(const FloatPolygon& polygon, float dx, float dy, float scale);
void offset_scale_polygon(const FloatPolygon& polygon, FloatPolygon& out, float dx, float dy,
                          float scale);

// Keeps every second vertex of a closed polygon of n vertices, starting with the first, each
// replaced by the mean of itself and its two neighbours (indexes modulo n): (n + 1) / 2 vertices
// with out[k] = ((in[2k - 1] + in[2k]) + in[2k + 1]) * 0.33333334f per coordinate, in single
// precision and in that order. `out` is replaced; an empty input gives an empty output.
void decimate_smooth_polygon(const FloatPolygon& polygon, FloatPolygon& out);
FloatPolygon decimate_smooth_polygon(const FloatPolygon& polygon);

// Side lengths sqrt(dx^2 + dy^2), dx and dy the single-precision differences of consecutive
// vertices widened to double, summed in double from the second vertex on; the closing side
// (last vertex to first) is measured the same way and the total is closing + sum. One vertex or
// none gives {0, 0}.
PolygonPerimeter compute_polygon_perimeter(const FloatPolygon& polygon);

// Intersections of the segment A->B with the circle of centre Q and radius r, in double:
// along the segment's direction theta = atan2(B - A), Q lies at signed distance h = |Q - A| *
// sin(theta - phi) from the line and its foot at p = |Q - A| * cos(theta - phi); with
// m = sqrt(r^2 - h^2) the parameters p - m and p + m (in that order) that lie in [0, |B - A|]
// are written to `output` as A + t (cos theta, sin theta). Returns how many were accepted,
// except that a tangent (m exactly 0) with both accepted counts 1 (output[1] is written too);
// 0 when |h| > r. The first point found is the one nearest to A.
int intersect_segment_with_circle(std::array<DoublePoint, 2>& output, double ax, double ay,
                                  double bx, double by, double qx, double qy, double radius);

// As above with `segment_only` true; with false both parameters are accepted whatever their
// value (the intersections with the whole line through A and B).
int intersect_segment_with_circle(bool segment_only, std::array<DoublePoint, 2>& output, double ax,
                                  double ay, double bx, double by, double qx, double qy,
                                  double radius);

}  // namespace telv::image_proc
