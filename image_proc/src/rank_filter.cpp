#include "image_proc/rank_filter.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "core/mat_checks.h"
#include "core/pixel_types.h"
#include "rank_filter_detail.h"
#include "utils/logger.h"

namespace telv::image_proc {
namespace {

using core::base::Status;
using core::mat::ImageMat;

// The workers that are compositions of others, in the signature every row of the table shares.
template <typename T>
void rank_bright_outlier(const ImageMat<T>& input, ImageMat<T>& output, int channel,
                         detail::RankWorkspace<T>& ws) {
    constexpr T kThreshold = static_cast<T>(50);
    detail::rank_outlier(input, output, kThreshold, detail::OutlierSide::Bright, channel, ws);
}

template <typename T>
void rank_close(const ImageMat<T>& input, ImageMat<T>& output, int channel,
                detail::RankWorkspace<T>& ws) {
    detail::rank_morphology(input, output, detail::MorphologyOrder::MaxThenMin,
                            detail::MorphologyResult::Filtered, channel, ws);
}

template <typename T>
void rank_top_hat(const ImageMat<T>& input, ImageMat<T>& output, int channel,
                  detail::RankWorkspace<T>& ws) {
    detail::rank_morphology(input, output, detail::MorphologyOrder::MaxThenMin,
                            detail::MorphologyResult::TopHat, channel, ws);
}

// One kind of rank filter: its name in the log, the worker that filters one channel (none for
// a kind that is refused), the workspace buffers that worker needs, and the form its result
// takes once the disc reaches the whole plane (None: the result still depends on the radius;
// the mean and the median weigh the edge copies, which grow with it).
template <typename T>
struct RankKind {
    const char* name;
    void (*filter_channel)(const ImageMat<T>&, ImageMat<T>&, int, detail::RankWorkspace<T>&);
    unsigned needs;
    detail::WholePlaneForm whole_plane;
};

// Every kind, a row per RankFilterType value.
template <typename T>
constexpr RankKind<T> kRankKinds[] = {
    {"MEAN", detail::rank_mean<T>, detail::kNeedsSums, detail::WholePlaneForm::None},
    {"MIN", detail::rank_min<T>, detail::kNeedsExtremeTables, detail::WholePlaneForm::Min},
    {"MAX", detail::rank_max<T>, detail::kNeedsExtremeTables, detail::WholePlaneForm::Max},
    {"VARIANCE", detail::rank_variance<T>, detail::kNeedsSums | detail::kNeedsSquares,
     detail::WholePlaneForm::None},
    {"MEDIAN", detail::rank_median<T>, detail::kNeedsMedianValues | detail::kNeedsMedianRows,
     detail::WholePlaneForm::None},
    {"OUTLIER", rank_bright_outlier<T>, detail::kNeedsExtremeTables | detail::kNeedsMedianValues,
     detail::WholePlaneForm::None},
    {"DESPECKLE", nullptr, 0, detail::WholePlaneForm::None},
    {"OPEN", nullptr, 0, detail::WholePlaneForm::None},
    {"CLOSE", rank_close<T>, detail::kNeedsExtremeTables, detail::WholePlaneForm::Close},
    {"TOP_HAT", rank_top_hat<T>, detail::kNeedsExtremeTables | detail::kNeedsSavedChannel,
     detail::WholePlaneForm::TopHat},
};

// Kind value 10 has no name of its own and runs TOP_HAT.
constexpr std::uint32_t kTopHatAlias = 10;

// The row of a kind that has a worker; null for a refused or unknown kind.
template <typename T>
const RankKind<T>* supported_kind(RankFilterType kind) {
    std::uint32_t value = static_cast<std::uint32_t>(kind);
    if (value == kTopHatAlias) value = static_cast<std::uint32_t>(RankFilterType::TOP_HAT);
    if (value >= std::size(kRankKinds<T>)) return nullptr;
    const RankKind<T>& row = kRankKinds<T>[value];
    return row.filter_channel != nullptr ? &row : nullptr;
}

template <typename T>
std::string kind_name(RankFilterType kind) {
    const auto value = static_cast<std::uint32_t>(kind);
    if (value < std::size(kRankKinds<T>)) return kRankKinds<T>[value].name;
    return "unknown kind " + std::to_string(value);
}

}  // namespace

namespace detail {

template <typename T>
bool allocate_workspace(RankWorkspace<T>& ws, RankFilterType kind, bool in_place) {
    const RankKind<T>* row = supported_kind<T>(kind);
    if (row == nullptr) return false;
    const unsigned needs = row->needs;
    const auto width = static_cast<std::size_t>(ws.width);
    const auto n_points = static_cast<std::size_t>(ws.kernel.n_points);
    const int lookahead = (needs & kNeedsMedianRows) ? median_lookahead(ws) : 0;
    return ws.cache.allocate(ws.kernel, ws.width, lookahead) && ws.row.allocate(width) &&
           (!(needs & kNeedsSums) || ws.sums.allocate(width)) &&
           (!(needs & kNeedsSquares) || ws.squares.allocate(width)) &&
           (!(needs & kNeedsExtremeTables) || allocate_extreme_tables(ws)) &&
           (!(needs & kNeedsMedianValues) || ws.median_values.allocate(n_points)) &&
           (!(needs & kNeedsMedianRows) || allocate_median_rows(ws)) &&
           (!(needs & kNeedsSavedChannel) || !in_place ||
            ws.saved.allocate(width * static_cast<std::size_t>(ws.height)));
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
    const RankKind<T>* row = supported_kind<T>(kind);
    // A disc that reaches the whole plane needs no line cache, so no cache limit applies.
    std::vector<T> whole_plane;
    bool by_whole_plane = false;
    try {
        by_whole_plane = row != nullptr && row->whole_plane != detail::WholePlaneForm::None &&
                         detail::kernel_reaches_whole_plane(radius, input.height, input.width) &&
                         detail::whole_plane_values(input, row->whole_plane, whole_plane);
    } catch (const std::bad_alloc&) {
        by_whole_plane = false;  // the disc's walk then reports what it cannot allocate
    }
    if (!by_whole_plane && !detail::line_cache_fits(radius, input.width)) {
        TELV_LOG_ERROR("got invalid radius {} for rank filter...", radius);
        return Status::ErrorCode::InvalidRankFilterRandius;
    }
    TELV_RETURN_IF_ERROR(
        check_same_layout(output, input, "input and output mat have different layout!"));
    if (!output.resize(input.height, input.width, input.channels, true)) {
        return Status::ErrorCode::InvalidMatShape;  // resize has logged the failure
    }
    if (row == nullptr) {
        TELV_LOG_WARN("sorry,we do not support rank_filter with type {}", kind_name<T>(kind));
        return Status::ErrorCode::UnsupportedRankFilterType;
    }
    if (by_whole_plane) {
        detail::write_whole_plane(input, output, row->whole_plane, whole_plane);
        return Status::ErrorCode::Ok;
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
                       kind_name<T>(kind), radius);
        return Status::ErrorCode::InvalidMatShape;
    }
    for (int channel = 0; channel < input.channels; ++channel)
        row->filter_channel(input, output, channel, ws);
    return Status::ErrorCode::Ok;
}

#define TELV_INSTANTIATE_RANK_FILTER(T)                                                            \
    template Status::ErrorCode rank_filter(const ImageMat<T>&, ImageMat<T>&, RankFilterType,       \
                                           double);                                                \
    template bool detail::allocate_workspace(detail::RankWorkspace<T>&, RankFilterType, bool);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_RANK_FILTER)
#undef TELV_INSTANTIATE_RANK_FILTER

}  // namespace telv::image_proc
