#include "image_proc/neighbor_filter.h"

#include <cstddef>
#include <iterator>

#include "core/mat_checks.h"
#include "core/pixel_types.h"
#include "neighbor_filter_detail.h"
#include "utils/logger.h"

namespace telv::image_proc {
namespace {

using core::base::Status;
using core::mat::ImageMat;

// One kind of 3 x 3 filter: its name in the log and the worker that filters one channel in
// each pad_edges family (none for a kind that is refused).
template <typename T>
struct NeighborKind {
    const char* name;
    detail::NeighborWorker<T> padded;
    detail::NeighborWorker<T> unpadded;
};

// Every kind, a row per NeighborFilterType value.
template <typename T>
constexpr NeighborKind<T> kNeighborKinds[] = {
    {"BLUR_MORE", detail::filter_3x3_blur_more<T, true>, detail::filter_3x3_blur_more<T, false>},
    {"FIND_EDGES", detail::filter_3x3_find_edges<T, true>, detail::filter_3x3_find_edges<T, false>},
    {"MEDIAN_FILTER", detail::filter_3x3_median<T, true>, detail::filter_3x3_median<T, false>},
    {"MIN", detail::filter_3x3_min<T, true>, detail::filter_3x3_min<T, false>},
    {"MAX", detail::filter_3x3_max<T, true>, detail::filter_3x3_max<T, false>},
    {"CONVOLVE", nullptr, nullptr},
    {"ERODE", detail::filter_3x3_erode<T, true>, detail::filter_3x3_erode<T, false>},
    {"DILATE", detail::filter_3x3_dilate<T, true>, detail::filter_3x3_dilate<T, false>},
};

// The row of a kind value; null above the table.
template <typename T>
const NeighborKind<T>* kind_row(NeighborFilterType kind) {
    const auto value = static_cast<std::size_t>(kind);
    return value < std::size(kNeighborKinds<T>) ? &kNeighborKinds<T>[value] : nullptr;
}

}  // namespace

template <typename T>
Status::ErrorCode neighbor_filter_with_3x3_window(const ImageMat<T>& input, ImageMat<T>& output,
                                                  NeighborFilterType kind, bool pad_edges,
                                                  int count) {
    TELV_RETURN_IF_ERROR(core::mat::check_image(input, "the input mat is invalid..."));
    TELV_RETURN_IF_ERROR(core::mat::check_same_layout(input, output, nullptr));
    // The workers read the neighbours of the pixel they write: an output over the input's
    // storage would feed them filtered values, and reshaping an output that owns the input's
    // buffer would free it under them.
    if (output.shares_storage_with(input)) {
        TELV_LOG_ERROR("the input and output mat share memory, 3x3 filter can not run in place!");
        return Status::ErrorCode::UnsupportedInvokeInplace;
    }
    if (!output.resize(input.height, input.width, input.channels, true)) {
        return Status::ErrorCode::InvalidMatShape;  // resize has logged the failure
    }
    // A value above the table is refused without a record, CONVOLVE with one.
    const NeighborKind<T>* row = kind_row<T>(kind);
    if (row == nullptr) return Status::ErrorCode::UnsupportedNeightborFiltertype;
    const detail::NeighborWorker<T> worker = pad_edges ? row->padded : row->unpadded;
    if (worker == nullptr) {
        TELV_LOG_ERROR("neight 3x3 filter for {} is not implemented!", row->name);
        return Status::ErrorCode::UnsupportedNeightborFiltertype;
    }
    for (int channel = 0; channel < input.channels; ++channel) {
        worker(input, output, channel, count);
    }
    return Status::ErrorCode::Ok;
}

#define TELV_INSTANTIATE_NEIGHBOR_FILTER(T)                                                        \
    template Status::ErrorCode neighbor_filter_with_3x3_window(const ImageMat<T>&, ImageMat<T>&,   \
                                                               NeighborFilterType, bool, int);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_NEIGHBOR_FILTER)
#undef TELV_INSTANTIATE_NEIGHBOR_FILTER

}  // namespace telv::image_proc
