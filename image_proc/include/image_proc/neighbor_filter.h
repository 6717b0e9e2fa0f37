#pragma once

#include <cstdint>

#include "core/mat.h"
#include "core/status.h"

namespace telv::image_proc {

// What neighbor_filter_with_3x3_window computes from the 3 x 3 window of every pixel. The
// window of pixel (y, x) is p1 p2 p3 / p4 p5 p6 / p7 p8 p9, rows y - 1 .. y + 1 and columns
// x - 1 .. x + 1 read row by row, p5 the pixel itself.
enum class NeighborFilterType : std::uint8_t {
    BLUR_MORE = 0,      // (p1 + ... + p9 + 4) / 9
    FIND_EDGES = 1,     // Sobel gradient magnitude, truncated
    MEDIAN_FILTER = 2,  // median of the three row medians
    MIN = 3,
    MAX = 4,
    CONVOLVE = 5,  // refused
    ERODE = 6,     // 0/255 erosion by a count of zero neighbours
    DILATE = 7,    // 0/255 dilation by a count of 255 neighbours
};

// Filters every channel of a uint8, uint16 or float image with the 3 x 3 filter `kind` into
// `output`, channel by channel, each output channel from the same input channel alone.
//
// Border rule: BLUR_MORE, FIND_EDGES, MIN and MAX read the nearest edge pixel for a window
// position outside the image (a one-row image sees three equal rows, a 1 x 1 image nine copies
// of its pixel). MEDIAN_FILTER copies the first and last row and column. ERODE and DILATE read
// nothing outside the image and give each outside neighbour a fixed class (below).
//
// Values, per kind:
//   BLUR_MORE   integers: (sum + 4) / 9, integer division, sums exact. Float: p1 .. p9 added in
//               that order in single precision, then + 4, then / 9 (so a constant v becomes
//               (9v + 4) / 9).
//   FIND_EDGES  s1 = p1 + 2p2 + p3 - p7 - 2p8 - p9, s2 = p1 + 2p4 + p7 - p3 - 2p6 - p9,
//               sqrt(s1^2 + s2^2) truncated toward zero. Integers: exact sums, the root in
//               double, capped at the type's maximum. Float: single precision, left to right,
//               truncated to a whole number (NaN and infinities pass through).
//   MEDIAN_FILTER  med3(med3(p1, p2, p3), med3(p4, p5, p6), med3(p7, p8, p9)) inside; a pixel
//               of the first or last row or column, and every pixel of an image of height or
//               width below 3, is copied. What a float window holding NaN gives is unspecified.
//   MIN, MAX    p1, then each of p2 .. p9 in turn replacing the running value when strictly
//               smaller (greater): for float a NaN at p1 is the result, a NaN elsewhere is never
//               taken, and of +0 and -0 the one met first is kept.
//   ERODE       0 where the pixel is 0 (float: equal to 0); else 255 when at most `count` of
//               its nine window values count as zero (integers: 0; float: |v| <= 1e-5), else 0.
//               Outside neighbours count as zero when `pad_edges` is false and not when it is
//               true.
//   DILATE      255 where the pixel counts as 255 (integers: exactly 255; float: within 1e-5 of
//               255, which only 255 is); else 255 when at least `count` of its in-image
//               neighbours count as 255, else 0. Outside neighbours never count.
// `count` is compared as given, negative or above 8 included; the other kinds ignore it, and
// `pad_edges` changes only ERODE. No result needs clamping: every kind's value lies in the
// pixel type's range.
//
// `output` is given the input's height, width and channels when its shape differs (a new,
// owned, uncleared buffer; its own layout byte decides the steps) and otherwise overwritten in
// its own storage, owned or borrowed. It must not share storage with the input: every output
// pixel is computed from input pixels around it.
//
// Codes, in the order they are checked:
//   InvalidMatShape                 input height, width or channels below 1, or no data
//                                   (logged);
//   MatLayoutMismatch               layout bytes differ;
//   UnsupportedInvokeInplace        output is the input or shares storage with it (logged);
//   InvalidMatShape                 the output could not be reshaped (it is left empty);
//   UnsupportedNeightborFiltertype  CONVOLVE (logged) or a value above 7, after the output
//                                   has been reshaped; no pixel is written.
// Up to the reshape a refused call leaves the output untouched.
template <typename T>
core::base::Status::ErrorCode neighbor_filter_with_3x3_window(const core::mat::ImageMat<T>& input,
                                                              core::mat::ImageMat<T>& output,
                                                              NeighborFilterType kind,
                                                              bool pad_edges, int count);

}  // namespace telv::image_proc
