#pragma once

// The row walk every 3 x 3 neighbourhood kind runs on: it hands a kind's formula runs of output
// pixels whose three window rows are contiguous, so the formula is one plain loop that the
// compiler vectorises, and it supplies the window positions outside the image by the kind's
// own rule.
//
// A kind is a struct with
//   static constexpr Outside3x3 kOutside;
//   T fill() const;                 // Constant kinds: the value of an outside position
//   void operator()(const T* above, const T* centre, const T* below, T* out, int n) const;
// where the call computes out[0 .. n - 1], the window of out[i] being above[i - 1 .. i + 1],
// centre[i - 1 .. i + 1] and below[i - 1 .. i + 1].
//
// Rows of unit column step are read in place for every pixel whose window lies inside the
// image (or, with replication, needs only its rows replicated); the first and last column, and
// whole rows of any other column step, are read through small stack lines that hold the
// outside positions, so no kind has border cases of its own and nothing is allocated.

#include <algorithm>
#include <cstddef>

#include "core/mat.h"

namespace telv::image_proc::detail {

enum class Outside3x3 {
    Replicate,   // the nearest edge pixel
    Constant,    // the kind's fill(), for rows and columns alike
    KeepBorder,  // the first and last row and column are copied; the formula runs inside only
};

// Pixels per stack line: a few KiB of stack, long enough to keep the loop overhead small.
inline constexpr int kWalkChunk = 256;

// Columns x0 - 1 .. x0 + n of one channel row into line[0 .. n + 1]: `row` points at column 0
// with `step` elements between columns. A column outside 0 .. width - 1 reads the edge column
// when `replicate`, else `fill`; a null row is `fill` throughout.
template <typename T>
void load_window_line(const T* row, std::ptrdiff_t step, int width, int x0, int n, bool replicate,
                      T fill, T* line) noexcept {
    for (int i = 0; i < n + 2; ++i) {
        const int x = x0 - 1 + i;
        if (row == nullptr) {
            line[i] = fill;
        } else if (x >= 0 && x < width) {
            line[i] = row[x * step];
        } else {
            line[i] = replicate ? row[std::clamp(x, 0, width - 1) * step] : fill;
        }
    }
}

// One output row of the walk: the three source rows (null: outside the image, Constant kinds
// only) and the output row, each pointing at column 0 of the channel.
template <typename T>
struct WalkRow {
    const T* above;
    const T* centre;
    const T* below;
    std::ptrdiff_t in_step;
    T* out;
    std::ptrdiff_t out_step;
    int width;
};

// Columns [x0, x0 + n) of a row through stack lines.
template <typename T, typename Kind>
void filter_through_lines(const WalkRow<T>& r, int x0, int n, const Kind& kind) noexcept {
    constexpr bool kReplicate = Kind::kOutside == Outside3x3::Replicate;
    T fill{};
    if constexpr (Kind::kOutside == Outside3x3::Constant) fill = kind.fill();
    T lines[3][kWalkChunk + 2];
    T result[kWalkChunk];
    for (int done = 0; done < n; done += kWalkChunk) {
        const int m = std::min(kWalkChunk, n - done);
        const int x = x0 + done;
        load_window_line(r.above, r.in_step, r.width, x, m, kReplicate, fill, lines[0]);
        load_window_line(r.centre, r.in_step, r.width, x, m, kReplicate, fill, lines[1]);
        load_window_line(r.below, r.in_step, r.width, x, m, kReplicate, fill, lines[2]);
        kind(lines[0] + 1, lines[1] + 1, lines[2] + 1, result, m);
        T* out = r.out + static_cast<std::ptrdiff_t>(x) * r.out_step;
        for (int i = 0; i < m; ++i) out[i * r.out_step] = result[i];
    }
}

// Columns [first, last) of a row: in place where the three rows are contiguous and the window
// stays inside the row, through stack lines elsewhere.
template <typename T, typename Kind>
void filter_columns(const WalkRow<T>& r, int first, int last, const Kind& kind) noexcept {
    const int inner_begin = std::max(first, 1);
    const int inner_end = std::min(last, r.width - 1);
    const bool in_place = r.in_step == 1 && r.out_step == 1 && r.above != nullptr &&
                          r.below != nullptr && inner_begin < inner_end;
    if (!in_place) {
        filter_through_lines(r, first, last - first, kind);
        return;
    }
    filter_through_lines(r, first, inner_begin - first, kind);
    kind(r.above + inner_begin, r.centre + inner_begin, r.below + inner_begin,
         r.out + inner_begin, inner_end - inner_begin);
    filter_through_lines(r, inner_end, last - inner_end, kind);
}

template <typename T>
void copy_line(const T* in, std::ptrdiff_t in_step, T* out, std::ptrdiff_t out_step,
               int n) noexcept {
    for (int i = 0; i < n; ++i) out[i * out_step] = in[i * in_step];
}

// Filters one channel of `in` into `out` with `kind`.
template <typename T, typename Kind>
void walk_3x3(const core::mat::ImageMat<T>& in, core::mat::ImageMat<T>& out, int channel,
              const Kind& kind) noexcept {
    const int height = in.height;
    const int width = in.width;
    for (int y = 0; y < height; ++y) {
        WalkRow<T> r{};
        r.centre = in.data + in.offset(y, 0, channel);
        r.in_step = in.col_step;
        r.out = out.data + out.offset(y, 0, channel);
        r.out_step = out.col_step;
        r.width = width;
        if constexpr (Kind::kOutside == Outside3x3::KeepBorder) {
            if (y == 0 || y == height - 1 || width < 3) {
                copy_line(r.centre, r.in_step, r.out, r.out_step, width);
                continue;
            }
            r.above = in.data + in.offset(y - 1, 0, channel);
            r.below = in.data + in.offset(y + 1, 0, channel);
            const std::ptrdiff_t last = width - 1;
            r.out[0] = r.centre[0];
            r.out[last * r.out_step] = r.centre[last * r.in_step];
            filter_columns(r, 1, width - 1, kind);
        } else {
            constexpr bool kReplicate = Kind::kOutside == Outside3x3::Replicate;
            const T* edge = kReplicate ? r.centre : nullptr;
            r.above = y > 0 ? in.data + in.offset(y - 1, 0, channel) : edge;
            r.below = y + 1 < height ? in.data + in.offset(y + 1, 0, channel) : edge;
            filter_columns(r, 0, width, kind);
        }
    }
}

}  // namespace telv::image_proc::detail
