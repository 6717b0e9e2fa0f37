#include "image_proc/polygon.h"

#include <algorithm>
#include <cmath>

namespace telv::image_proc {

PolygonBoundingRect get_polygon_bounding_rect(const IntPoint* points, int count) {
    if (count <= 0) return {0, 0, 0, 0};
    int min_x = points[0].x;
    int max_x = points[0].x;
    int min_y = points[0].y;
    int max_y = points[0].y;
    for (int i = 1; i < count; ++i) {
        min_x = std::min(min_x, points[i].x);
        max_x = std::max(max_x, points[i].x);
        min_y = std::min(min_y, points[i].y);
        max_y = std::max(max_y, points[i].y);
    }
    // Extents of corner coordinates: unsigned arithmetic keeps an extreme polygon defined.
    const auto extent = [](int lo, int hi) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(hi) -
                                         static_cast<std::uint32_t>(lo) + 1u);
    };
    return {min_x, min_y, extent(min_y, max_y), extent(min_x, max_x)};
}

bool polygon_contains_point(const IntPoint* points, std::size_t count, int x, int y) {
    if (count < 3) return false;
    const PolygonBoundingRect r = get_polygon_bounding_rect(points, static_cast<int>(count));
    const std::int64_t px = x;
    const std::int64_t py = y;
    if (px < r.x || px >= std::int64_t{r.x} + r.width || py < r.y ||
        py >= std::int64_t{r.y} + r.height) {
        return false;
    }
    bool inside = false;
    IntPoint previous = points[count - 1];
    for (std::size_t i = 0; i < count; previous = points[i], ++i) {
        const IntPoint current = points[i];
        if (current.y == previous.y) continue;
        int left = 0;
        if (current.x < previous.x) {
            if (x >= previous.x) continue;
            left = current.x;
        } else {
            if (x >= current.x) continue;
            left = previous.x;
        }
        const IntPoint& low = current.y < previous.y ? current : previous;
        const IntPoint& high = current.y < previous.y ? previous : current;
        if (y < low.y || y >= high.y) continue;
        if (x < left) {
            inside = !inside;
            continue;
        }
        // Here the side is sloped (a vertical one was decided by x < left) and x >= low.x. At
        // x == low.x the point's slope is +inf above the vertex (a hit) and 0/0 on it (none).
        if (x == low.x) {
            if (y > low.y) inside = !inside;
            continue;
        }
        const double point_slope =
            (static_cast<double>(y) - low.y) / (static_cast<double>(x) - low.x);
        const double side_slope = (static_cast<double>(previous.y) - current.y) /
                                  (static_cast<double>(previous.x) - current.x);
        if (point_slope > side_slope) inside = !inside;
    }
    return inside;
}

IntPoint shift_polygon_to_origin(IntPoint* points, std::size_t count) {
    if (count == 0) return {0, 0};
    IntPoint offset = points[0];
    for (std::size_t i = 1; i < count; ++i) {
        offset.x = std::min(offset.x, points[i].x);
        offset.y = std::min(offset.y, points[i].y);
    }
    for (std::size_t i = 0; i < count; ++i) {
        points[i].x -= offset.x;
        points[i].y -= offset.y;
    }
    return offset;
}

IntPoint shift_polygon_to_origin(const std::vector<IntPoint>& polygon, std::vector<IntPoint>& out) {
    out = polygon;
    return shift_polygon_to_origin(out.data(), out.size());
}

void convert_polygon_2_f32(const IntPoint* points, FloatPoint* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = {static_cast<float>(points[i].x), static_cast<float>(points[i].y)};
    }
}

void offset_scale_polygon(const FloatPolygon& polygon, FloatPolygon& out, float dx, float dy,
                          float scale) {
    const float ox = std::fabs(dx);
    const float oy = std::fabs(dy);
    out.resize(polygon.size());
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        out[i] = {(polygon[i].x + ox) * scale, (polygon[i].y + oy) * scale};
    }
}

void offset_scale_polygon(FloatPolygon& polygon, float dx, float dy, float scale) {
    offset_scale_polygon(polygon, polygon, dx, dy, scale);
}

FloatPolygon offset_scale_polygon(const FloatPolygon& polygon, float dx, float dy, float scale) {
    FloatPolygon out;
    offset_scale_polygon(polygon, out, dx, dy, scale);
    return out;
}

void decimate_smooth_polygon(const FloatPolygon& polygon, FloatPolygon& out) {
    // The float nearest to 1/3, multiplied rather than divided by 3: results are fixed to
    // the last bit.
    constexpr float kThird = 0.33333334f;
    const std::size_t n = polygon.size();
    out.clear();
    out.resize((n + 1) / 2);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::size_t i = 2 * k;
        const FloatPoint& before = polygon[(i + n - 1) % n];
        const FloatPoint& at = polygon[i];
        const FloatPoint& after = polygon[(i + 1) % n];
        out[k] = {((before.x + at.x) + after.x) * kThird, ((before.y + at.y) + after.y) * kThird};
    }
}

FloatPolygon decimate_smooth_polygon(const FloatPolygon& polygon) {
    FloatPolygon out;
    decimate_smooth_polygon(polygon, out);
    return out;
}

namespace {

// How far inside the circle, relative to its radius, both ends of a segment must lie for it to
// be known to cross the circle nowhere.
constexpr double kInsideMargin = 1e-6;

double side_length(const FloatPoint& from, const FloatPoint& to) {
    const double dx = static_cast<double>(to.x - from.x);
    const double dy = static_cast<double>(to.y - from.y);
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

PolygonPerimeter compute_polygon_perimeter(const FloatPolygon& polygon) {
    const std::size_t n = polygon.size();
    if (n == 0) return {0.0, 0.0};
    double sum = 0.0;
    for (std::size_t i = 1; i < n; ++i) sum += side_length(polygon[i - 1], polygon[i]);
    const double closing = side_length(polygon[n - 1], polygon[0]);
    return {closing + sum, closing};
}

int intersect_segment_with_circle(bool segment_only, std::array<DoublePoint, 2>& output, double ax,
                                  double ay, double bx, double by, double qx, double qy,
                                  double radius) {
    // A segment whose two ends lie inside the circle (a disc is convex) has both parameters
    // outside [0, |B - A|]: the walk of a resampling asks this of most short sides, and it needs
    // none of the angles below. The ends must lie inside by a relative margin, which keeps the
    // parameters at least 1e-6 r away from the segment's ends, far beyond the rounding of the
    // angles, so the answer is the one the angles would give.
    if (segment_only && radius > 0.0) {
        const double inner = radius * (1.0 - kInsideMargin);
        const double inner2 = inner * inner;
        const double da2 = (qx - ax) * (qx - ax) + (qy - ay) * (qy - ay);
        const double db2 = (qx - bx) * (qx - bx) + (qy - by) * (qy - by);
        if (da2 < inner2 && db2 < inner2) return 0;
    }
    const double theta = std::atan2(by - ay, bx - ax);
    const double cos_theta = std::cos(theta);
    const double sin_theta = std::sin(theta);
    const double qdx = qx - ax;
    const double qdy = qy - ay;
    // A walk centres each circle on the point it found last, where the next segment starts: Q
    // is A, phi = atan2(+-0, +0) is +-0, and theta - phi is theta but for the sign of a zero,
    // which h drops (it is only used through |h| and h^2). The angles of theta serve.
    double sin_rel = sin_theta;
    double cos_rel = cos_theta;
    if (!(qdx == 0.0 && qdy == 0.0 && !std::signbit(qdx))) {
        const double phi = std::atan2(qdy, qdx);
        sin_rel = std::sin(theta - phi);
        cos_rel = std::cos(theta - phi);
    }
    const double dq = std::sqrt(qdx * qdx + qdy * qdy);
    const double db = std::sqrt((bx - ax) * (bx - ax) + (by - ay) * (by - ay));
    const double h = dq * sin_rel;
    if (std::fabs(h) > radius) return 0;
    const double m = std::sqrt(radius * radius - h * h);
    const double p = dq * cos_rel;
    int accepted = 0;
    for (const double t : {p - m, p + m}) {
        if (segment_only && !(t >= 0.0 && t <= db)) continue;
        output[accepted++] = {ax + t * cos_theta, ay + t * sin_theta};
    }
    // A tangent touches once, though both parameters name the point.
    if (accepted == 2 && m == 0.0) return 1;
    return accepted;
}

int intersect_segment_with_circle(std::array<DoublePoint, 2>& output, double ax, double ay,
                                  double bx, double by, double qx, double qy, double radius) {
    return intersect_segment_with_circle(true, output, ax, ay, bx, by, qx, qy, radius);
}

}  // namespace telv::image_proc
