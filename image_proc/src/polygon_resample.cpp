#include "image_proc/polygon_resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "utils/logger.h"

namespace telv::image_proc {
namespace {

// The float nearest 1/3: smoothing multiplies by it rather than dividing by 3.
constexpr float kThird = 0.33333334f;

// Tuning of a negative interval.
constexpr double kTuningGain = 0.66;
constexpr double kCloseEnough = 0.05;
constexpr double kSmallestShare = 0.8;
constexpr int kLastTuningRun = 50;

// The path's capacity hint never asks for more than this many points up front; beyond it the
// path grows as it needs.
constexpr double kMaxReservedPoints = 1 << 20;

bool is_open(int roi_type) noexcept { return roi_type >= 5 && roi_type <= 8; }
bool is_smoothable(int roi_type) noexcept {
    return roi_type == 3 || roi_type == 4 || roi_type == 7;
}

FloatPoint mean3(FloatPoint a, FloatPoint b, FloatPoint c) noexcept {
    return FloatPoint{((a.x + b.x) + c.x) * kThird, ((a.y + b.y) + c.y) * kThird};
}

// Smooths the working copy in place (at least two vertices).
void smooth_points(FloatPolygon& p, int roi_type) noexcept {
    const std::size_t n = p.size();
    for (std::size_t i = 1; i + 3 <= n; ++i) p[i] = mean3(p[i - 1], p[i], p[i + 1]);
    if (roi_type == 7) return;
    p[0] = mean3(p[n - 1], p[0], p[1]);
    const FloatPoint last = p[n - 1];
    p[n - 1] = FloatPoint{(p[0].x + (p[n - 2].x + last.x)) * kThird,
                          (p[0].y + (p[n - 2].y + last.y)) * kThird};
}

template <typename PathPoint>
PathPoint path_point(double x, double y) noexcept {
    using C = decltype(PathPoint::x);
    return PathPoint{static_cast<C>(x), static_cast<C>(y)};
}

// The straight-line distance between two path points, from their differences in the path's own
// precision.
template <typename PathPoint>
double gap(const PathPoint& a, const PathPoint& b) noexcept {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    return std::sqrt(dx * dx + dy * dy);
}

// One run: walks `points` (closing vertex included for a closed type) at distance `radius` into
// `path`, which ends with a copy of the last point. Returns the index of the last vertex found.
template <typename PathPoint>
std::size_t walk(const FloatPolygon& points, std::vector<PathPoint>& path, double radius) {
    path.clear();
    path.push_back(path_point<PathPoint>(points[0].x, points[0].y));
    std::size_t dest = 0;
    std::size_t src = 0;
    double ax = points[0].x;  // the current position on the input
    double ay = points[0].y;
    std::array<DoublePoint, 2> hits;
    while (src + 1 < points.size()) {
        const PathPoint centre = path[dest];
        const FloatPoint b = points[src + 1];
        if (intersect_segment_with_circle(hits, ax, ay, b.x, b.y, centre.x, centre.y, radius) > 0) {
            ax = hits[0].x;
            ay = hits[0].y;
            path.push_back(path_point<PathPoint>(ax, ay));
            ++dest;
        } else {
            ++src;
            ax = points[src].x;
            ay = points[src].y;
        }
    }
    path.push_back(path_point<PathPoint>(points.back().x, points.back().y));
    return dest;
}

// The runs of one resampling: one for a non-negative interval, the tuning runs for a negative
// one. Returns the last vertex index of the run that stands.
template <typename PathPoint>
std::size_t resample(const FloatPolygon& points, std::vector<PathPoint>& path, double interval,
                     double step) {
    int trial = 0;
    double tried = step;
    double best_diff = 1e9;
    double best = 0.0;
    for (;;) {
        const std::size_t dest = walk(points, path, tried);
        if (!(interval < 0.0)) return dest;
        const double diff = gap(path[dest], path[dest + 1]) - tried;
        if (std::abs(diff) < best_diff) {
            best_diff = std::abs(diff);
            best = tried;
        }
        tried += kTuningGain * diff / static_cast<double>(dest + 1);
        if (tried < kSmallestShare * step || std::abs(diff) < kCloseEnough) {
            if (trial == kLastTuningRun) return dest;
            trial = kLastTuningRun;
            tried = best;
        } else if (trial == kLastTuningRun - 1) {
            trial = kLastTuningRun;
            tried = best;
        } else if (++trial > kLastTuningRun) {
            return dest;
        }
    }
}

// The first `count` path points as the output: converted from double (to nearest), or, when
// the path is the output itself, cut to that size.
void emit(const std::vector<DoublePoint>& path, std::size_t count, FloatPolygon& output) {
    output.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        output[i] = FloatPoint{static_cast<float>(path[i].x), static_cast<float>(path[i].y)};
    }
}
void emit(FloatPolygon& path, std::size_t count, FloatPolygon& output) {
    if (&path != &output) output.assign(path.begin(), path.begin() + std::ptrdiff_t(count));
    output.resize(count);
}

// How the three public forms differ.
struct Form {
    const char* name;           // the function the refusal is logged for
    bool smooth_short_inputs;   // smoothing before the vertex count is looked at
    bool end_kept_if_adjusted;  // an open path keeps its end only when adjusted (else always)
};

constexpr Form kWorkspaceForm{"get_interpolated_polygon_impl", false, true};
constexpr Form kNewPolygonForm{"get_interpolated_polygon", true, true};
constexpr Form kOutputPathForm{"get_interpolated_polygon", true, false};

template <typename PathPoint>
void interpolate(const FloatPolygon& input, FloatPolygon& points, std::vector<PathPoint>& path,
                 FloatPolygon& output, bool smooth, int roi_type, double interval,
                 const Form& form) {
    points.clear();
    path.clear();
    output.clear();
    const std::size_t n = input.size();
    const bool smoothing = smooth && is_smoothable(roi_type);
    if (n < 3 && !(form.smooth_short_inputs && smoothing && n >= 2)) {
        output = input;
        return;
    }
    points.reserve(n + 1);
    points.assign(input.begin(), input.end());
    if (smoothing) smooth_points(points, roi_type);
    const double step = std::abs(interval);
    if (n < 3 || step <= 0.01) {
        if (n >= 3) {
            TELV_LOG_FOR(form.name, spdlog::level::err, "Interval must >= 0.01,bug got {}", step);
        }
        output = points;
        return;
    }
    const double length = compute_polygon_perimeter(points).total;
    if (!is_open(roi_type)) points.push_back(points[0]);
    const double hint = 10.0 + 1.5 * length / step;
    if (std::isfinite(hint)) {
        path.reserve(static_cast<std::size_t>(std::min(hint, kMaxReservedPoints)));
    }
    const std::size_t dest = resample(points, path, interval, step);
    const bool keep_end = is_open(roi_type) && (!form.end_kept_if_adjusted || interval < 0.0);
    emit(path, keep_end ? dest + 2 : dest + 1, output);
}

}  // namespace

void InterpolationWorkspace::get_interpolated_polygon_impl(const FloatPolygon& input,
                                                           FloatPolygon& output, bool smooth,
                                                           int roi_type, double interval) {
    interpolate(input, points, path, output, smooth, roi_type, interval, kWorkspaceForm);
}

FloatPolygon get_interpolated_polygon(const FloatPolygon& input, bool smooth, int roi_type,
                                      double interval) {
    FloatPolygon points;
    std::vector<DoublePoint> path;
    FloatPolygon output;
    interpolate(input, points, path, output, smooth, roi_type, interval, kNewPolygonForm);
    return output;
}

void get_interpolated_polygon(const FloatPolygon& input, FloatPolygon& work, FloatPolygon& output,
                              bool smooth, int roi_type, double interval) {
    interpolate(input, work, output, output, smooth, roi_type, interval, kOutputPathForm);
}

}  // namespace telv::image_proc
