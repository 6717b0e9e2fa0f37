#pragma once

// The scan shared by the region and label outlines: pool checks, output reset, the visited
// mask, and the per-region steps that fill an outline and store it as a polygon and/or a mask.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <vector>

#include "core/mat.h"
#include "core/status.h"
#include "image_proc/poly_mask.h"
#include "image_proc/polygon.h"
#include "image_proc/polygon_rasterizer.h"
#include "image_proc/roi_labeling.h"
#include "image_proc/wand.h"
#include "utils/logger.h"

namespace telv::image_proc::detail {

using Pool = std::pmr::monotonic_buffer_resource;

template <int Mode>
inline constexpr bool kMakesPolygons = Mode != poly_mask::MaskOnly;
template <int Mode>
inline constexpr bool kMakesMasks = Mode != poly_mask::PolygonOnly;

// The Wand's corner list is reserved once per call; outlines longer than this grow it.
inline constexpr std::size_t kWandReservedCorners = 1000;

// Step 1: the pools the mode needs. Logs on behalf of `caller`.
template <int Mode>
core::base::Status::ErrorCode check_pools(const Pool* polygon_pool, const Pool* mask_pool,
                                          const char* caller) {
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
    TELV_LOG_FOR(caller, spdlog::level::err, fmt::runtime(message));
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
            rasterizer_.fill(corners.data(), corners.size(), visited_, mask, 255);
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

// Step 7: raster scan of the image; every pixel not yet visited for which `trace(x, y)`
// returns true has its outline (the wand's corners) collected.
template <int Mode, typename T, typename Trace>
void collect_outlines(const core::mat::ImageMat<T>& image,
                      core::mat::ImageMat<std::uint8_t>& visited, Wand<T>& wand,
                      OutlineCollector<Mode>& collector, Trace&& trace) {
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* visited_row = visited.data + static_cast<std::ptrdiff_t>(y) * visited.row_step;
        const T* row = image.data + static_cast<std::ptrdiff_t>(y) * image.row_step;
        for (int x = 0; x < image.width; ++x) {
            if (visited_row[static_cast<std::ptrdiff_t>(x) * visited.col_step] == 255) continue;
            if (!trace(row[static_cast<std::ptrdiff_t>(x) * image.col_step], x, y)) continue;
            collector.add(wand.points);
        }
    }
}

}  // namespace telv::image_proc::detail
