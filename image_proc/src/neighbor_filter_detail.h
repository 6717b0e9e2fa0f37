#pragma once

// The per-channel workers of neighbor_filter_with_3x3_window, one family per pad_edges value.
// A worker filters channel `channel` of `input` into the same channel of `output`, which already
// has the input's shape and steps and does not share its storage. `count` is read by ERODE and
// DILATE only, and pad_edges changes ERODE only. Workers check, log and allocate nothing.

#include "core/mat.h"

namespace telv::image_proc::detail {

template <typename T>
using NeighborWorker = void (*)(const core::mat::ImageMat<T>& input, core::mat::ImageMat<T>& output,
                                int channel, int count);

#define TELV_DECLARE_NEIGHBOR_WORKER(name)                                                         \
    template <typename T, bool kPadEdges>                                                          \
    void name(const core::mat::ImageMat<T>& input, core::mat::ImageMat<T>& output, int channel,    \
              int count);
TELV_DECLARE_NEIGHBOR_WORKER(filter_3x3_blur_more)
TELV_DECLARE_NEIGHBOR_WORKER(filter_3x3_find_edges)
TELV_DECLARE_NEIGHBOR_WORKER(filter_3x3_median)
TELV_DECLARE_NEIGHBOR_WORKER(filter_3x3_min)
TELV_DECLARE_NEIGHBOR_WORKER(filter_3x3_max)
TELV_DECLARE_NEIGHBOR_WORKER(filter_3x3_erode)
TELV_DECLARE_NEIGHBOR_WORKER(filter_3x3_dilate)
#undef TELV_DECLARE_NEIGHBOR_WORKER

}  // namespace telv::image_proc::detail

// Instantiates worker `name` for one pixel type in both families.
#define TELV_INSTANTIATE_NEIGHBOR_WORKER(name, T)                                                  \
    template void name<T, true>(const core::mat::ImageMat<T>&, core::mat::ImageMat<T>&, int, int); \
    template void name<T, false>(const core::mat::ImageMat<T>&, core::mat::ImageMat<T>&, int, int);
