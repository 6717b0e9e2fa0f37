/*
 * Turns a label image into one outline for each connected piece whose label lies from 1 to
 * label_count, stored as polygons, masks or both as mode selects. The typed public overloads check
 * label_count against what their label type can hold. dispatch_labels turns mode into the Mode
 * template argument. labels_to_filled_polygon_impl then checks the pools, empties and reserves the
 * outputs, and prepares the visited mask before running detail::collect_outlines. That scan stops
 * at each unvisited pixel whose label starts a piece. The wand traces the outline of exactly that
 * label, and the collector fills the outline into visited with 255, so the piece's other pixels
 * are not started again.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "image_proc/roi_labeling.h"
#include "roi_labeling_outlines_detail.h"

namespace telv::image_proc {

using core::base::Status;
using core::mat::ImageMat;
using detail::Pool;

namespace {

// The labels that start a piece, 1 to label_count, as a range of the outline code's
// comparison: int32 compares as unsigned 32-bit numbers, so negative labels lie above it; float
// starts at the smallest positive value, so fractional labels pass and NaN never does.
template <typename T>
detail::ValueRange<T> starting_labels(int label_count) {
    if constexpr (std::is_same_v<T, float>) {
        // With label_count 3 the range is [denorm_min, 3]: 0.5 and 2.5 start pieces, while 0, -1
        // and 3.5 do not.
        return {std::numeric_limits<float>::denorm_min(), static_cast<float>(label_count)};
    } else {
        // For int32 with label_count 3 the range [1, 3] is compared unsigned, so -1, read as
        // 4294967295, never starts a piece.
        return {T{1}, static_cast<T>(label_count)};
    }
}

}  // namespace

// Pool errors return before the outputs are touched, whereas a wrong channel count returns after
// they have been cleared. The label_count check here is the only one the float overload gets, and
// it returns Unknown.
template <int Mode, typename T>
Status::ErrorCode labels_to_filled_polygon_impl(const ImageMat<T>& labels,
                                                ImageMat<std::uint8_t>& visited, int label_count,
                                                OutlinePolygons& polygons, PolyMasks& masks,
                                                Pool* polygon_pool, Pool* mask_pool) {
    if (label_count < 1) {
        TELV_LOG_ERROR(
            "the number of expand polygon is invalid,should be positive value,but got {}",
            label_count);
        return Status::ErrorCode::Unknown;
    }
    TELV_RETURN_IF_ERROR(detail::check_pools<Mode>(polygon_pool, mask_pool));
    // No more pieces than pixels can come out, whatever count the caller expects.
    const std::int64_t pixels = std::int64_t{labels.height} * labels.width;
    detail::reset_outputs<Mode>(
        polygons, masks, static_cast<std::size_t>(std::min<std::int64_t>(label_count, pixels)));
    if (labels.channels != 1) return Status::ErrorCode::InvalidMatChannel;
    TELV_RETURN_IF_ERROR(detail::prepare_visited(visited, labels.height, labels.width));

    Wand<T> wand;
    wand.points.reserve(detail::kWandReservedCorners);
    detail::OutlineCollector<Mode> collector(visited, polygons, masks, polygon_pool, mask_pool);
    // Each start sets both wand bounds to the label found, so the trace follows only that value;
    // connectivity is always WandEightConnected here. A start for which trace_outline returns
    // false adds nothing.
    detail::collect_outlines(labels, visited, wand, collector, starting_labels<T>(label_count),
                             [&](T label, int x, int y) {
                                 wand.lower = label;
                                 wand.upper = label;
                                 return wand.trace_outline(labels, x, y, WandEightConnected);
                             });
    // Ok does not depend on how many outlines were found; an image with no label in range leaves
    // the outputs empty.
    return Status::ErrorCode::Ok;
}

namespace {

// The worker for `mode`; the refusal of another mode is the caller's record.
template <typename T>
Status::ErrorCode dispatch_labels(const ImageMat<T>& labels, ImageMat<std::uint8_t>& visited,
                                  int label_count, OutlinePolygons& polygons, PolyMasks& masks,
                                  int mode, Pool* polygon_pool, Pool* mask_pool,
                                  utils::log::LogSite site = utils::log::LogSite::here()) {
    // An unknown mode returns Unknown before the pools, outputs or visited are touched.
    switch (mode) {
        case poly_mask::PolygonOnly:
            return labels_to_filled_polygon_impl<poly_mask::PolygonOnly>(
                labels, visited, label_count, polygons, masks, polygon_pool, mask_pool);
        case poly_mask::MaskOnly:
            return labels_to_filled_polygon_impl<poly_mask::MaskOnly>(
                labels, visited, label_count, polygons, masks, polygon_pool, mask_pool);
        case poly_mask::PolygonAndMask:
            return labels_to_filled_polygon_impl<poly_mask::PolygonAndMask>(
                labels, visited, label_count, polygons, masks, polygon_pool, mask_pool);
        default:
            TELV_LOG_AT_SITE(site, spdlog::level::err, "unsupported type....");
            return Status::ErrorCode::Unknown;
    }
}

}  // namespace

Status::ErrorCode labels_to_filled_polygon(const ImageMat<std::int32_t>& labels,
                                           ImageMat<std::uint8_t>& visited, int label_count,
                                           OutlinePolygons& polygons, PolyMasks& masks, int mode,
                                           Pool* polygon_pool, Pool* mask_pool) {
    // The int32 overload refuses label_count below 1 with ExceedMaxSupportedSize and no log. Above
    // that, starting_labels's unsigned comparison bounds the labels.
    if (label_count < 1) return Status::ErrorCode::ExceedMaxSupportedSize;
    return dispatch_labels(labels, visited, label_count, polygons, masks, mode, polygon_pool,
                           mask_pool);
}

Status::ErrorCode labels_to_filled_polygon(const ImageMat<std::uint16_t>& labels,
                                           ImageMat<std::uint8_t>& visited, int label_count,
                                           OutlinePolygons& polygons, PolyMasks& masks, int mode,
                                           Pool* polygon_pool, Pool* mask_pool) {
    // 65535 is the largest uint16 value, so every requested label is representable and the cast in
    // starting_labels cannot wrap.
    constexpr int kMaxLabels = 65535;
    if (label_count < 1 || label_count > kMaxLabels) {
        TELV_LOG_ERROR("current func only support {} labels,but got {}", kMaxLabels, label_count);
        return Status::ErrorCode::ExceedMaxSupportedSize;
    }
    return dispatch_labels(labels, visited, label_count, polygons, masks, mode, polygon_pool,
                           mask_pool);
}

Status::ErrorCode labels_to_filled_polygon(const ImageMat<float>& labels,
                                           ImageMat<std::uint8_t>& visited, int label_count,
                                           OutlinePolygons& polygons, PolyMasks& masks, int mode,
                                           Pool* polygon_pool, Pool* mask_pool) {
    // There is no count check before dispatch; a label_count below 1 is refused in the impl after
    // the mode check.
    return dispatch_labels(labels, visited, label_count, polygons, masks, mode, polygon_pool,
                           mask_pool);
}

#define TELV_INSTANTIATE_LABEL_OUTLINES(Mode, T)                                                   \
    template Status::ErrorCode labels_to_filled_polygon_impl<Mode, T>(                             \
        const ImageMat<T>&, ImageMat<std::uint8_t>&, int, OutlinePolygons&, PolyMasks&, Pool*,     \
        Pool*);
#define TELV_INSTANTIATE_LABEL_OUTLINES_ALL_MODES(T)                                               \
    TELV_INSTANTIATE_LABEL_OUTLINES(poly_mask::PolygonOnly, T)                                     \
    TELV_INSTANTIATE_LABEL_OUTLINES(poly_mask::MaskOnly, T)                                        \
    TELV_INSTANTIATE_LABEL_OUTLINES(poly_mask::PolygonAndMask, T)
// Each label type gets all three modes, the set dispatch_labels can select.
TELV_INSTANTIATE_LABEL_OUTLINES_ALL_MODES(std::int32_t)
TELV_INSTANTIATE_LABEL_OUTLINES_ALL_MODES(std::uint16_t)
TELV_INSTANTIATE_LABEL_OUTLINES_ALL_MODES(float)
#undef TELV_INSTANTIATE_LABEL_OUTLINES_ALL_MODES
#undef TELV_INSTANTIATE_LABEL_OUTLINES

}  // namespace telv::image_proc
