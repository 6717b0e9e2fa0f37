// The per-channel workers of neighbor_filter_with_3x3_window: each runs its kind's formula on
// the row walk. Only ERODE reads pad_edges; the other kinds' two families share one walk.

#include "core/pixel_types.h"
#include "neighbor_filter_detail.h"
#include "neighbor_filter_kinds_detail.h"

namespace telv::image_proc::detail {

using core::mat::ImageMat;

// The trailing int and kPadEdges are unused here, so every instance of this worker runs the same
// walk, with BlurMore reading replicated edge pixels.
template <typename T, bool kPadEdges>
void filter_3x3_blur_more(const ImageMat<T>& input, ImageMat<T>& output, int channel, int) {
    walk_3x3(input, output, channel, BlurMore<T>{});
}

template <typename T, bool kPadEdges>
void filter_3x3_find_edges(const ImageMat<T>& input, ImageMat<T>& output, int channel, int) {
    // FindEdges also replicates edges; integer results are capped at the pixel type's maximum,
    // while float NaN and infinities pass through.
    walk_3x3(input, output, channel, FindEdges<T>{});
}

template <typename T, bool kPadEdges>
void filter_3x3_median(const ImageMat<T>& input, ImageMat<T>& output, int channel, int) {
    // Median3x3 copies the first and last row and column unchanged, so only interior pixels get
    // the median of row medians.
    walk_3x3(input, output, channel, Median3x3<T>{});
}

template <typename T, bool kPadEdges>
void filter_3x3_min(const ImageMat<T>& input, ImageMat<T>& output, int channel, int) {
    // With kMax false the running value is replaced only by a strictly smaller one, so a NaN in
    // the top-left window position wins.
    walk_3x3(input, output, channel, Extreme3x3<T, false>{});
}

template <typename T, bool kPadEdges>
void filter_3x3_max(const ImageMat<T>& input, ImageMat<T>& output, int channel, int) {
    walk_3x3(input, output, channel, Extreme3x3<T, true>{});
}

// This is the only worker whose kind receives kPadEdges, together with the count passed as the
// trailing int.
template <typename T, bool kPadEdges>
void filter_3x3_erode(const ImageMat<T>& input, ImageMat<T>& output, int channel, int count) {
    walk_3x3(input, output, channel, Erode3x3<T>{count, kPadEdges});
}

// Dilate3x3 gets count but not kPadEdges, so the kPadEdges template argument has no effect on its
// result.
template <typename T, bool kPadEdges>
void filter_3x3_dilate(const ImageMat<T>& input, ImageMat<T>& output, int channel, int count) {
    walk_3x3(input, output, channel, Dilate3x3<T>{count});
}

// Seven workers are instantiated for each pixel type that TELV_FOR_EACH_FILTER_TYPE names.
#define TELV_INSTANTIATE_NEIGHBOR_WORKERS(T)                                                       \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_blur_more, T)                                      \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_find_edges, T)                                     \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_median, T)                                         \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_min, T)                                            \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_max, T)                                            \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_erode, T)                                          \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_dilate, T)
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_NEIGHBOR_WORKERS)
#undef TELV_INSTANTIATE_NEIGHBOR_WORKERS

}  // namespace telv::image_proc::detail
