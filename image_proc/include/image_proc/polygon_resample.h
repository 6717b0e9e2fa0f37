#pragma once

#include <vector>

#include "image_proc/polygon.h"

namespace telv::image_proc {

// Resampling of a polygon or polyline of float vertices into vertices that follow each other at
// one straight-line distance, walking along the input's sides.
//
// `roi_type` is the kind of outline: 5, 6, 7 and 8 are open paths (no side joins the last vertex
// to the first); every other value, 2 among them, is a closed polygon, given without a copy of
// its first vertex. Types 3, 4 and 7 may be smoothed first (7 as an open line, its ends not
// wrapped): when `smooth` is set each vertex from the second to the third-last becomes the mean
// of itself, its successor and its already smoothed predecessor, then (not for 7) the first and
// the last vertex the mean of their wrapped neighbours, in single precision with the factor
// 0.33333334f.
//
// The walk starts at the first vertex; each next vertex is the first point, going on along the
// sides from the previous one (never back), at distance |interval| from the previous vertex; a
// side shorter than what is left is passed over with the same centre. Positions are computed in
// double precision (atan2 and sin/cos of the segment-circle intersection) and stored as floats.
// A closed polygon's walk covers its closing side; the output does not repeat the first vertex.
//
// A positive `interval` is the distance, and the stretch left before the end (the closing gap,
// or the end of an open path) is whatever remains. A negative one asks for adjustment: starting
// from |interval| the distance is tuned, by steps of 0.66 of the last gap's error shared over
// the vertices, over at most 50 runs, until the last gap is within 0.05 of it or the distance
// has fallen below 0.8 |interval|; one more run uses the distance whose last gap came closest.
// An adjusted open path keeps its end vertex.
//
// |interval| <= 0.01, 0 included, is refused: the error "Interval must >= 0.01,bug got {}" is
// logged with |interval| and the output is the (smoothed) input.
// Nothing else fails; inputs of fewer than 3 vertices come back as they are.
class InterpolationWorkspace {
public:
    // Scratch reused from call to call (only the capacity survives a call): the working copy of
    // the input and the resampled path of the current run.
    FloatPolygon points;
    std::vector<DoublePoint> path;

    // Resamples `input` into `output`, which is replaced. Fewer than 3 vertices: a copy of the
    // input, not smoothed.
    void get_interpolated_polygon_impl(const FloatPolygon& input, FloatPolygon& output, bool smooth,
                                       int roi_type, double interval);
};

// The same into a new polygon, with scratch of its own. Smoothing runs before the vertex count is
// looked at: a two-vertex input of a smoothable closed type comes back with its ends smoothed;
// fewer than two vertices come back unchanged. The refusal names this function.
FloatPolygon get_interpolated_polygon(const FloatPolygon& input, bool smooth, int roi_type,
                                      double interval);

// The same with the working copy in the caller's `work` and the path built in `output` itself,
// in single precision (the centres of the walk and the last gap are read back as floats). The
// path's last point is dropped for closed types and kept for open ones, adjusted or not.
void get_interpolated_polygon(const FloatPolygon& input, FloatPolygon& work, FloatPolygon& output,
                              bool smooth, int roi_type, double interval);

}  // namespace telv::image_proc
