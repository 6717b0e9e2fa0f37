#include "image_proc/rank_filter.h"

#include <cstdint>
#include <iterator>
#include <new>
#include <string>

#include "core/mat_checks.h"
#include "core/pixel_types.h"
#include "rank_filter_detail.h"
#include "utils/logger.h"

namespace telv::image_proc {
namespace {

using core::base::Status;
using core::mat::ImageMat;

constexpr std::uint32_t kTopHatAlias = 10;  // also runs TOP_HAT

constexpr const char* kKindNames[] = {"MEAN",    "MIN",       "MAX",  "VARIANCE", "MEDIAN",
                                      "OUTLIER", "DESPECKLE", "OPEN", "CLOSE",    "TOP_HAT"};

std::string kind_name(RankFilterType kind) {
    const auto value = static_cast<std::uint32_t>(kind);
    if (value < std::size(kKindNames)) return kKindNames[value];
    return "unknown kind " + std::to_string(value);
}

bool is_supported(RankFilterType kind) {
    switch (kind) {
        case RankFilterType::MEAN:
        case RankFilterType::MIN:
        case RankFilterType::MAX:
        case RankFilterType::VARIANCE:
        case RankFilterType::MEDIAN:
        case RankFilterType::OUTLIER:
        case RankFilterType::CLOSE:
        case RankFilterType::TOP_HAT:
            return true;
        default:
            return static_cast<std::uint32_t>(kind) == kTopHatAlias;
    }
}

// Runs the worker of a supported kind on one channel.
template <typename T>
void filter_channel(const ImageMat<T>& input, ImageMat<T>& output, RankFilterType kind,
                    int channel, detail::RankWorkspace<T>& ws) {
    // Only OUTLIER reads the threshold.
    constexpr T kThreshold = static_cast<T>(50);
    switch (kind) {
        case RankFilterType::MEAN:
            detail::rank_mean(input, output, channel, ws);
            break;
        case RankFilterType::MIN:
            detail::rank_min(input, output, channel, ws);
            break;
        case RankFilterType::MAX:
            detail::rank_max(input, output, channel, ws);
            break;
        case RankFilterType::VARIANCE:
            detail::rank_variance(input, output, channel, ws);
            break;
        case RankFilterType::MEDIAN:
            detail::rank_median(input, output, channel, ws);
            break;
        case RankFilterType::OUTLIER:
            detail::rank_outlier(input, output, kThreshold, true, channel, ws);
            break;
        case RankFilterType::CLOSE:
            detail::rank_max(input, output, channel, ws);
            detail::rank_min(output, output, channel, ws);
            break;
        default:  // TOP_HAT and its alias
            detail::rank_top_hat(input, output, false, true, false, channel, ws);
            break;
    }
}

}  // namespace

namespace detail {

template <typename T>
bool allocate_workspace(RankWorkspace<T>& ws, RankFilterType kind, bool in_place) {
    const auto width = static_cast<std::size_t>(ws.width);
    if (!ws.cache.allocate(ws.kernel, ws.width) || !ws.row.allocate(width)) return false;
    switch (kind) {
        case RankFilterType::MEAN:
            return ws.sums.allocate(width);
        case RankFilterType::VARIANCE:
            return ws.sums.allocate(width) && ws.squares.allocate(width);
        case RankFilterType::MEDIAN: {
            const auto n = static_cast<std::size_t>(ws.kernel.n_points);
            const auto lines = static_cast<std::size_t>(ws.kernel.k_height);
            return ws.median_values.allocate(n) && ws.slot_flags.allocate(lines) &&
                   allocate_median_network(ws);
        }
        case RankFilterType::OUTLIER:
            return allocate_extreme_tables(ws) &&
                   ws.median_values.allocate(static_cast<std::size_t>(ws.kernel.n_points));
        case RankFilterType::MIN:
        case RankFilterType::MAX:
        case RankFilterType::CLOSE:
            return allocate_extreme_tables(ws);
        default:  // TOP_HAT and its alias
            return allocate_extreme_tables(ws) &&
                   (!in_place || ws.saved.allocate(width * static_cast<std::size_t>(ws.height)));
    }
}

}  // namespace detail

template <typename T>
Status::ErrorCode rank_filter(const ImageMat<T>& input, ImageMat<T>& output, RankFilterType kind,
                              double radius) {
    // A NaN fails `radius > 0` and an infinity the kernel's int32 squared radius.
    if (!(radius > 0.0) || !detail::radius_fits_kernel(radius)) {
        TELV_LOG_ERROR("got invalid radius {} for rank filter...", radius);
        return Status::ErrorCode::InvalidRankFilterRandius;
    }
    TELV_RETURN_IF_ERROR(check_image(input, "input mat is invalid!"));
    if (!detail::line_cache_fits(radius, input.width)) {
        TELV_LOG_ERROR("got invalid radius {} for rank filter...", radius);
        return Status::ErrorCode::InvalidRankFilterRandius;
    }
    TELV_RETURN_IF_ERROR(
        check_same_layout(output, input, "input and output mat have different layout!"));
    if (!output.resize(input.height, input.width, input.channels, true)) {
        return Status::ErrorCode::InvalidMatShape;  // resize has logged the failure
    }
    if (!is_supported(kind)) {
        TELV_LOG_WARN("sorry,we do not support rank_filter with type {}", kind_name(kind));
        return Status::ErrorCode::UnsupportedRankFilterType;
    }

    // Everything the workers need is allocated here, once for all rows and channels, so that
    // a failure is reported before any pixel is written.
    detail::RankWorkspace<T> ws;
    ws.width = input.width;
    ws.height = input.height;
    bool allocated = false;
    try {
        ws.kernel = detail::make_rank_kernel(radius);
        allocated = detail::allocate_workspace(ws, kind, input.shares_storage_with(output));
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!allocated) {
        TELV_LOG_ERROR("fail to allocate the scratch buffers of rank filter {} with radius {}",
                       kind_name(kind), radius);
        return Status::ErrorCode::InvalidMatShape;
    }
    for (int channel = 0; channel < input.channels; ++channel)
        filter_channel(input, output, kind, channel, ws);
    return Status::ErrorCode::Ok;
}

#define TELV_INSTANTIATE_RANK_FILTER(T)                                                            \
    template Status::ErrorCode rank_filter(const ImageMat<T>&, ImageMat<T>&, RankFilterType,      \
                                           double);                                               \
    template bool detail::allocate_workspace(detail::RankWorkspace<T>&, RankFilterType, bool);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_RANK_FILTER)
#undef TELV_INSTANTIATE_RANK_FILTER

}  // namespace telv::image_proc
