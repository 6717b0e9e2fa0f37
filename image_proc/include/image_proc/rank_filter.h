#pragma once

#include <cstdint>

#include "core/mat.h"
#include "core/status.h"

namespace telv::image_proc {

// What rank_filter computes over the circular neighbourhood of every pixel.
enum class RankFilterType : std::uint32_t {
    MEAN = 0,
    MIN = 1,
    MAX = 2,
    VARIANCE = 3,
    MEDIAN = 4,
    OUTLIER = 5,    // a pixel more than 50 above its neighbourhood minimum becomes the median,
                    // when the median is smaller
    DESPECKLE = 6,  // refused
    OPEN = 7,       // refused
    CLOSE = 8,      // MAX, then MIN of that result
    TOP_HAT = 9,    // input - CLOSE + the type's maximum (integers, wrapping) or + 0 (float)
};

// Filters every channel of `input` with the rank statistic `kind` over a discrete disc of
// `radius` pixels and writes it into `output`, for uint8, uint16 and float images.
//
// The disc holds the cells (d, dy) with d*d + dy*dy <= r2, r2 = int(radius^2) + 1 (r2 = 4 for
// radius in [1.5, 1.75), 9 for [2.5, 2.85)); radius 0.5 is a plus sign, 1 a 3x3 square.
// Outside the image the nearest edge pixel is read. Channels are filtered independently.
//
// Values: MIN and MAX skip NaN and never go beyond the largest finite float (a window of NaN
// only gives -FLT_MAX from MAX, +FLT_MAX from MIN). MEAN and VARIANCE sum in double; integer
// results are rounded by adding 0.5f and truncating and clamped to [0, type max], and a
// negative variance is written as 0; on float images, from radius 1.5 on, the running sums
// carry a NaN to the end of its output row. MEDIAN and OUTLIER write input values only (a
// NaN median leaves an outlier as it is). The integer TOP_HAT wraps in the pixel type (the
// closing is never below the input, so it lies in [0, type max]). Kind value 10 also runs
// TOP_HAT.
//
// Once the disc reaches every pixel from every pixel, MIN, MAX, CLOSE and TOP_HAT give the same
// result at every larger radius: they are then computed from one pass over each channel, at
// the image's cost whatever the radius (unless a float channel's extreme is a zero of both
// signs, whose sign only the disc's own order decides). MEAN, VARIANCE, MEDIAN and OUTLIER
// weigh the repeated edge pixels and cost what their disc costs at every radius.
//
// `output` is given the input's height, width and channels when it differs (reallocated,
// keeping its own layout byte), and must have the input's layout byte. It may be `input`
// itself: every kind reads each input row before it writes any output row that could
// overwrite it.
//
// Codes, in the order they are checked:
//   InvalidRankFilterRandius  radius <= 0, NaN or infinite, or int(radius^2) + 1 beyond int32;
//   InvalidMatShape           empty input;
//   InvalidRankFilterRandius  a line cache of more than INT32_MAX elements for this width,
//                             unless the whole-plane form above applies;
//   MatLayoutMismatch         layout bytes differ (up to here the output is not touched);
//   InvalidMatShape           the output could not be reallocated (it is left empty);
//   UnsupportedRankFilterType DESPECKLE, OPEN or a value above 10, after reshaping;
//   InvalidMatShape           scratch memory could not be allocated (no pixel is written).
template <typename T>
core::base::Status::ErrorCode rank_filter(const core::mat::ImageMat<T>& input,
                                          core::mat::ImageMat<T>& output, RankFilterType kind,
                                          double radius);

}  // namespace telv::image_proc
