#pragma once

// How the 3 x 3 neighbourhood kinds run on the shared window walk: a kind is only a formula over
// runs of output pixels whose three window rows are contiguous; the walk supplies the window
// positions outside the image by the kind's own rule, so no kind has border cases of its own.
//
// A kind is a struct with
//   static constexpr Outside3x3 kOutside;
//   T fill() const;   // Constant kinds: the value every outside position holds
//   void operator()(const T* above, const T* centre, const T* below, T* out, int n) const;
// which computes out[0 .. n - 1], the window of out[i] being above[i - 1 .. i + 1],
// centre[i - 1 .. i + 1] and below[i - 1 .. i + 1]. It is always inlined into the two
// instances run_vectorised (core/simd.h) compiles, so its loop is vectorised with the widest
// vectors the processor has.
//
// The middle columns of a row whose three rows are in the image, or edge replicated, are read
// in place when the column step is 1. The first and last column, rows of any other column step
// and rows whose neighbour lies outside a Constant kind's image are read through small stack
// lines that hold the outside positions; nothing is allocated.

#include <algorithm>
#include <cstddef>

#include "core/mat.h"
#include "core/simd.h"
#include "filter_window_3x3_detail.h"

namespace telv::image_proc::detail {

enum class Outside3x3 {
    Replicate,   // the nearest edge pixel
    Constant,    // the kind's fill(), for rows and columns alike
    KeepBorder,  // the first and last row and column are copied; the formula runs inside only
};

// Pixels per stack line (at most 8 KiB of lines for float). Runs of 512 took the uint8 3 x 3
// maximum of a 2048 x 2048 tile from 440 us with runs of 256 down to 350 us.
inline constexpr int kWalkChunk = 512;

// The kind's loop carries no vector width of its own: kBytes only selects the instruction set.
template <typename Kind>
struct KindLoop {
    template <int kBytes, typename T>
    TELV_VECTOR_LOOP void run(Kind kind, const T* above, const T* centre, const T* below, T* out,
                              int n) {
        kind(above, centre, below, out, n);
    }
};

template <typename Kind, typename T>
void run_kind(const Kind& kind, const T* above, const T* centre, const T* below, T* out, int n) {
    core::simd::run_vectorised<KindLoop<Kind>>(kind, above, centre, below, out, n);
}

// Three rows of one channel, each pointing at column 0 (null: a row outside the image of a
// Constant kind), and the output row.
template <typename T>
struct WalkRow {
    window_3x3::Rows<T> in;
    T* out;
    std::ptrdiff_t out_step;
    int width;
};

// Columns x0 - 1 .. x0 + n of one row into line[0 .. n + 1]: a column outside 0 .. width - 1
// reads the edge column when `replicate`, else `fill`; a null row is `fill` throughout.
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
        const std::ptrdiff_t step = r.in.col_step;
        load_window_line(r.in.above, step, r.width, x, m, kReplicate, fill, lines[0]);
        load_window_line(r.in.centre, step, r.width, x, m, kReplicate, fill, lines[1]);
        load_window_line(r.in.below, step, r.width, x, m, kReplicate, fill, lines[2]);
        run_kind(kind, lines[0] + 1, lines[1] + 1, lines[2] + 1, result, m);
        T* out = r.out + static_cast<std::ptrdiff_t>(x) * r.out_step;
        for (int i = 0; i < m; ++i) out[i * r.out_step] = result[i];
    }
}

// Columns [x0, x0 + n) of a row copied from the input.
template <typename T>
void copy_columns(const WalkRow<T>& r, int x0, int n) noexcept {
    for (int x = x0; x < x0 + n; ++x) r.out[x * r.out_step] = r.in.centre[x * r.in.col_step];
}

// Filters one channel of `in` into the same channel of `out` with `kind`.
template <typename T, typename Kind>
void walk_3x3(const core::mat::ImageMat<T>& in, core::mat::ImageMat<T>& out, int channel,
              const Kind& kind) noexcept {
    const int height = in.height;
    const int width = in.width;
    window_3x3::for_each_row(height, [&](int y, int row_class) {
        WalkRow<T> r{window_3x3::rows_at(in, y, channel), out.data + out.offset(y, 0, channel),
                     out.col_step, width};
        if constexpr (Kind::kOutside == Outside3x3::KeepBorder) {
            if (row_class != window_3x3::kMiddle) return copy_columns(r, 0, width);
        }
        if constexpr (Kind::kOutside == Outside3x3::Constant) {
            if (y == 0) r.in.above = nullptr;
            if (y == height - 1) r.in.below = nullptr;
        }
        const bool in_place =
            r.in.col_step == 1 && r.out_step == 1 && r.in.above != nullptr && r.in.below != nullptr;
        window_3x3::for_each_run(width, [&](int x, int n, int column_class) {
            if (column_class == window_3x3::kMiddle && in_place) {
                run_kind(kind, r.in.above + x, r.in.centre + x, r.in.below + x, r.out + x, n);
            } else if (Kind::kOutside == Outside3x3::KeepBorder &&
                       column_class != window_3x3::kMiddle) {
                copy_columns(r, x, n);
            } else {
                filter_through_lines(r, x, n, kind);
            }
        });
    });
}

}  // namespace telv::image_proc::detail
