#pragma once

// The scan shared by the region and label outlines: pool checks, output reset, the visited
// mask, and the per-region steps that fill an outline and store it as a polygon and/or a mask.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <type_traits>
#include <vector>

#include "core/mat.h"
#include "core/simd.h"
#include "core/status.h"
#include "image_proc/poly_mask.h"
#include "image_proc/polygon.h"
#include "image_proc/polygon_rasterizer.h"
#include "image_proc/roi_labeling.h"
#include "image_proc/wand.h"
#include "roi_labeling_outline_fill_detail.h"
#include "roi_labeling_value_range_detail.h"
#include "utils/log_site.h"
#include "utils/logger.h"

namespace telv::image_proc::detail {

using Pool = std::pmr::monotonic_buffer_resource;

template <int Mode>
inline constexpr bool kMakesPolygons = Mode != poly_mask::MaskOnly;
template <int Mode>
inline constexpr bool kMakesMasks = Mode != poly_mask::PolygonOnly;

// The Wand's corner list is reserved once per call; outlines longer than this grow it.
inline constexpr std::size_t kWandReservedCorners = 1000;

// Step 1: the pools the mode needs; the record is the caller's.
template <int Mode>
core::base::Status::ErrorCode check_pools(const Pool* polygon_pool, const Pool* mask_pool,
                                          utils::log::LogSite site = utils::log::LogSite::here()) {
    const char* message = nullptr;
    if constexpr (Mode == poly_mask::PolygonOnly) {
        if (polygon_pool == nullptr) message = "polygon memory resource pool is null";
    } else if constexpr (Mode == poly_mask::MaskOnly) {
        if (mask_pool == nullptr) {
            message = "polygon mask resource pool is null,and require return the polygon mask!";
        }
    } else {
        if (polygon_pool == nullptr || mask_pool == nullptr) {
            message = "polygon/polygon mask memory resource pool is null";
        }
    }
    if (message == nullptr) return core::base::Status::ErrorCode::Ok;
    TELV_LOG_AT_SITE(site, spdlog::level::err, fmt::runtime(message));
    return core::base::Status::ErrorCode::NullMemoryPool;
}

// Step 2: the output vectors of the mode, emptied and reserved.
template <int Mode>
void reset_outputs(OutlinePolygons& polygons, PolyMasks& masks, std::size_t reserve) {
    if constexpr (kMakesPolygons<Mode>) {
        polygons.clear();
        polygons.reserve(reserve);
    }
    if constexpr (kMakesMasks<Mode>) {
        masks.clear();
        masks.reserve(reserve);
    }
}

// The visited mask with the image's height and width and one channel, all 0.
inline core::base::Status::ErrorCode prepare_visited(core::mat::ImageMat<std::uint8_t>& visited,
                                                     int height, int width) {
    if (!visited.same_shape(height, width, 1) && !visited.resize(height, width, 1, true)) {
        return core::base::Status::ErrorCode::InvalidMatShape;
    }
    // One channel, contiguous: height * width bytes whatever the layout.
    std::memset(visited.data, 0, static_cast<std::size_t>(visited.element_count()));
    return core::base::Status::ErrorCode::Ok;
}

// Steps 4 to 7 for one traced outline: skipped without corners; filled into `visited`; stored
// as a polygon and/or a mask whose storage comes from the pools.
template <int Mode>
class OutlineCollector {
public:
    OutlineCollector(core::mat::ImageMat<std::uint8_t>& visited, OutlinePolygons& polygons,
                     PolyMasks& masks, Pool* polygon_pool, Pool* mask_pool)
        : visited_(visited),
          polygons_(polygons),
          masks_(masks),
          polygon_pool_(polygon_pool),
          mask_pool_(mask_pool) {}

    void add(const std::vector<IntPoint>& corners) {
        const PolygonBoundingRect rect = get_polygon_bounding_rect(corners);
        if (rect.height <= 0 || rect.width <= 0) return;
        if constexpr (!kMakesMasks<Mode>) {
            rasterizer_.fill(corners.data(), corners.size(), visited_, 255);
            append_polygon(corners);
        } else {
            const std::size_t bytes =
                static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height);
            poly_mask::PreferPolyMask mask{rect.x, rect.y, rect.width, rect.height,
                                           std::pmr::vector<std::uint8_t>(bytes, 0, mask_pool_)};
            if (!fill_rectilinear_outline(corners, visited_, mask)) {
                rasterizer_.fill(corners.data(), corners.size(), visited_, mask, 255);
            }
            if constexpr (kMakesPolygons<Mode>) append_polygon(corners);
            masks_.push_back(std::move(mask));
        }
    }

private:
    void append_polygon(const std::vector<IntPoint>& corners) {
        polygons_.emplace_back(corners.begin(), corners.end(),
                               std::pmr::polymorphic_allocator<IntPoint>(polygon_pool_));
    }

    core::mat::ImageMat<std::uint8_t>& visited_;
    OutlinePolygons& polygons_;
    PolyMasks& masks_;
    Pool* polygon_pool_;
    Pool* mask_pool_;
    PolygonRasterizer rasterizer_;
};

// The lanes of `kLanes` visited bytes that are still free (not 255), widened to the lanes of
// a range block of T.
template <typename T>
typename ValueRange<T>::Mask free_lanes(const std::uint8_t* visited) noexcept {
    constexpr int kLanes = ValueRange<T>::kLanes;
    using Lane =
        std::conditional_t<sizeof(T) == 1, std::uint8_t,
                           std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>>;
    core::simd::Vec<std::uint8_t, kLanes> bytes;
    core::simd::load_into(bytes, visited);
    return __builtin_convertvector(bytes, core::simd::Vec<Lane>) != static_cast<Lane>(255);
}

// The first column from x on that is not visited and whose value lies in `range`, or the
// width. Contiguous rows are tested 16 pixels at a time: a group with no pixel in range, or
// with all 16 visited, is passed over at once, and only the groups at a region's edge are
// looked at lane by lane. On the 2048 x 2048 benchmark tile the pixel-by-pixel scan took 40 %
// of the whole call.
template <typename T>
int next_start(const std::uint8_t* visited_row, std::ptrdiff_t visited_step, const T* row,
               std::ptrdiff_t step, int x, int width, const ValueRange<T>& range) {
    constexpr int kLanes = ValueRange<T>::kLanes;
    constexpr int kGroup = 16;
    if (visited_step == 1 && step == 1) {
        const auto all_visited = core::simd::splat_vec(std::uint8_t{255});
        for (; x + kGroup <= width; x += kGroup) {
            auto in_range = range.block(row + x);
            for (int k = kLanes; k < kGroup; k += kLanes) in_range |= range.block(row + x + k);
            if (!core::simd::any_lane(in_range)) continue;
            const auto visited = core::simd::load_vec(visited_row + x);
            if (!core::simd::any_lane(visited != all_visited)) continue;
            for (int k = 0; k < kGroup; k += kLanes) {
                const auto hit = range.block(row + x + k) & free_lanes<T>(visited_row + x + k);
                if (!core::simd::any_lane(hit)) continue;
                for (int lane = 0;; ++lane) {
                    if (hit[lane] != 0) return x + k + lane;
                }
            }
        }
    }
    while (x < width && (visited_row[x * visited_step] == 255 || !range.contains(row[x * step]))) {
        ++x;
    }
    return x;
}

// Tracing runs ahead of the scan into the rows below, which a row-by-row scan has not brought
// into the cache yet: the scan asks for the row this far below it. On the 2048 x 2048 benchmark
// tile, int32 masks-only took 10 ms without and 7.5 ms with it (8-bit both: 6 ms and 5 ms).
inline constexpr int kPrefetchRows = 40;

template <typename T>
void prefetch_row(const core::mat::ImageMat<T>& image, int y) {
    if (image.col_step != 1) return;
    const char* row =
        reinterpret_cast<const char*>(image.data + y * std::ptrdiff_t{image.row_step});
    const std::ptrdiff_t bytes = image.width * std::ptrdiff_t{sizeof(T)};
    for (std::ptrdiff_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
}

// Step 7: raster scan of the image; every pixel not yet visited whose value lies in `starts`
// and for which `trace(value, x, y)` returns true has its outline (the wand's corners)
// collected.
template <int Mode, typename T, typename Trace>
void collect_outlines(const core::mat::ImageMat<T>& image,
                      core::mat::ImageMat<std::uint8_t>& visited, Wand<T>& wand,
                      OutlineCollector<Mode>& collector, const ValueRange<T>& starts,
                      Trace&& trace) {
    const int width = image.width;
    const std::ptrdiff_t step = image.col_step;
    const std::ptrdiff_t visited_step = visited.col_step;
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* visited_row = visited.data + y * std::ptrdiff_t{visited.row_step};
        const T* row = image.data + y * std::ptrdiff_t{image.row_step};
        if (y + kPrefetchRows < image.height) prefetch_row(image, y + kPrefetchRows);
        for (int x = next_start(visited_row, visited_step, row, step, 0, width, starts); x < width;
             x = next_start(visited_row, visited_step, row, step, x + 1, width, starts)) {
            if (trace(row[x * step], x, y)) collector.add(wand.points);
        }
    }
}

}  // namespace telv::image_proc::detail
