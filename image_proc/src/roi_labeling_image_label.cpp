/*
 * Labels the connected foreground of a one-channel image, where foreground means pixels strictly
 * above a threshold, into a label matrix of the same shape. compute_image_label_impl works in two
 * phases. It first writes every label as 0 (background) or kUnlabelled in a single pass. It then
 * scans rows for the next kUnlabelled pixel and hands FloodFiller that seed together with the next
 * count, so labels run 1, 2, 3, … in raster order of the seeds. The public overloads pick four- or
 * eight-connectivity at run time through dispatch_label, and for byte input they turn a float
 * threshold into a byte first.
 */
#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/mat_checks.h"
#include "image_proc/flood_filler.h"
#include "image_proc/roi_labeling.h"
#include "utils/logger.h"

namespace telv::image_proc {
namespace {

using core::base::Status;
using core::mat::ImageMat;

// Marks a pixel as foreground that has no label yet.
constexpr int kUnlabelled = -1;

// trunc(threshold) saturated to a byte; NaN gives 0.
std::uint8_t byte_threshold(float threshold) {
    if (!(threshold > 0.0f)) return 0;
    if (threshold >= 255.0f) return 255;
    // Truncation keeps the strict > test at mark unchanged for byte pixels: 127.9 becomes 127, and
    // both v > 127.9 and v > 127 first hold at 128.
    return static_cast<std::uint8_t>(threshold);
}

// The first column from x on whose label is kUnlabelled, or the width. A tight loop of its
// own: written inside the scan, the walk lost its registers to the fill and the whole call took
// twice as long on the 2048 x 2048 benchmark tile.
template <typename Label>
int next_unlabelled(const Label* row, std::ptrdiff_t col_step, int x, int width) {
    // col_step counts elements, not bytes, and the result is an index from the row start, so the
    // std::find offset is returned as is.
    if (col_step == 1) {
        return static_cast<int>(std::find(row + x, row + width, static_cast<Label>(kUnlabelled)) -
                                row);
    }
    while (x < width && row[x * col_step] != kUnlabelled) ++x;
    return x;
}

}  // namespace

// Returns before any label is written when the input has more than one channel, the layouts
// differ, or labels cannot be resized. On overflow the earlier regions keep their numbers and the
// rest stay kUnlabelled.
template <bool EightConnected, typename In, typename Label>
Status::ErrorCode compute_image_label_impl(const ImageMat<In>& input, ImageMat<Label>& labels,
                                           In threshold) {
    if (input.channels != 1) {
        TELV_LOG_ERROR("the input mat should have 1 channel,but got {}", input.channels);
        return Status::ErrorCode::InvalidMatShape;
    }
    TELV_RETURN_IF_ERROR(core::mat::check_same_layout(
        input, labels, "the input and output have diff layout which is not supported!"));
    // A labels matrix already shaped height x width x 1 is reused as is; resize is only tried
    // otherwise.
    if (!labels.same_shape(input.height, input.width, 1) &&
        !labels.resize(input.height, input.width, 1, true)) {
        return Status::ErrorCode::InvalidMatShape;
    }

    // One pass clears the labels and marks the foreground: flat over the elements when both
    // matrices hold them contiguously in the same order, else through the steps.
    const auto mark = [threshold](In v) {
        // A pixel equal to the threshold is background, and so is a NaN pixel of float input,
        // since NaN > threshold is false.
        return v > threshold ? static_cast<Label>(kUnlabelled) : Label{0};
    };
    // The flat loop uses one index for both matrices, so it is valid only when both have standard
    // steps.
    if (input.has_standard_steps() && labels.has_standard_steps()) {
        const std::ptrdiff_t n = input.element_count();
        for (std::ptrdiff_t i = 0; i < n; ++i) labels.data[i] = mark(input.data[i]);
    } else {
        for (int y = 0; y < input.height; ++y)
            for (int x = 0; x < input.width; ++x) labels.at(y, x) = mark(input.at(y, x));
    }

    // The fills change pixels only: the header is read once.
    Label* const base = labels.data;
    // row_step and col_step are in Label elements: they offset the typed pointer base.
    const std::ptrdiff_t row_step = labels.row_step;
    const std::ptrdiff_t col_step = labels.col_step;
    FloodFiller filler;
    Label count = 0;
    const int width = labels.width;
    for (int y = 0; y < labels.height; ++y) {
        const Label* row = base + y * row_step;
        for (int x = next_unlabelled(row, col_step, 0, width); x < width;
             x = next_unlabelled(row, col_step, x + 1, width)) {
            // The test comes before the increment, so Label's maximum is itself used. With int16
            // that allows 32767 regions, and a 32768th seed returns ExceedMaxSupportedSize.
            if (count == std::numeric_limits<Label>::max()) {
                TELV_LOG_ERROR("the label type holds {} regions at most, more were found", count);
                return Status::ErrorCode::ExceedMaxSupportedSize;
            }
            ++count;
            if constexpr (EightConnected) {
                (void)filler.fill_8_connected(labels, x, y, count);
            } else {
                (void)filler.fill_4_connected(labels, x, y, count);
            }
        }
    }
    return Status::ErrorCode::Ok;
}

namespace {

// Turns the run-time flag into the template argument, so the connectivity branch inside the scan
// is fixed per instantiation.
template <typename In, typename Label>
Status::ErrorCode dispatch_label(const ImageMat<In>& input, ImageMat<Label>& labels,
                                 bool eight_connected, In threshold) {
    return eight_connected ? compute_image_label_impl<true>(input, labels, threshold)
                           : compute_image_label_impl<false>(input, labels, threshold);
}

}  // namespace

Status::ErrorCode compute_image_label(const ImageMat<float>& input, ImageMat<std::int32_t>& labels,
                                      bool eight_connected, float threshold) {
    return dispatch_label(input, labels, eight_connected, threshold);
}

Status::ErrorCode compute_image_label(const ImageMat<float>& input, ImageMat<std::int16_t>& labels,
                                      bool eight_connected, float threshold) {
    return dispatch_label(input, labels, eight_connected, threshold);
}

// Byte input with int32 labels takes a float threshold and saturates it through byte_threshold,
// e.g. 300.0 gives 255 and marks no pixel.
Status::ErrorCode compute_image_label(const ImageMat<std::uint8_t>& input,
                                      ImageMat<std::int32_t>& labels, bool eight_connected,
                                      float threshold) {
    return dispatch_label(input, labels, eight_connected, byte_threshold(threshold));
}

// Unlike the other overloads, this one takes a byte threshold and places it before
// eight_connected.
Status::ErrorCode compute_image_label(const ImageMat<std::uint8_t>& input,
                                      ImageMat<std::int16_t>& labels, std::uint8_t threshold,
                                      bool eight_connected) {
    return dispatch_label(input, labels, eight_connected, threshold);
}

// Each input/label pair gets both connectivities, matching the two calls dispatch_label makes.
#define TELV_INSTANTIATE_IMAGE_LABEL(In, Label)                                                    \
    template Status::ErrorCode compute_image_label_impl<false, In, Label>(const ImageMat<In>&,     \
                                                                          ImageMat<Label>&, In);   \
    template Status::ErrorCode compute_image_label_impl<true, In, Label>(const ImageMat<In>&,      \
                                                                         ImageMat<Label>&, In);
TELV_INSTANTIATE_IMAGE_LABEL(float, std::int32_t)
TELV_INSTANTIATE_IMAGE_LABEL(float, std::int16_t)
TELV_INSTANTIATE_IMAGE_LABEL(std::uint8_t, std::int32_t)
TELV_INSTANTIATE_IMAGE_LABEL(std::uint8_t, std::int16_t)
#undef TELV_INSTANTIATE_IMAGE_LABEL

}  // namespace telv::image_proc
