// Small getters of the Python runner and the in-place transforms of its stored polygons.

#include <cmath>
#include <initializer_list>
#include <vector>

#include "py_core.h"
#include "utils/logger.h"

namespace telv::segmentation::python {

using watershed_cell_detection::PmrFloatPolygons;
using watershed_cell_detection::PolygonCategory;

namespace {

// Calls fn(vertex) for every vertex of every polygon of every chunk (const chunks: read only).
template <typename Chunks, typename Fn>
void for_each_vertex(Chunks& chunks, Fn&& fn) {
    for (auto& chunk : chunks)
        for (auto& polygon : chunk)
            for (auto& vertex : polygon) fn(vertex);
}

// Applies fn to every vertex of the nuclei, then of the cells, logging "apply {kind} transform
// for ..." as the caller's record before each list that has chunks.
template <typename Fn>
void transform_all(const char* kind, std::vector<PmrFloatPolygons>& nuclei,
                   std::vector<PmrFloatPolygons>& cells, Fn&& fn,
                   utils::log::LogSite site = utils::log::LogSite::here()) {
    if (!nuclei.empty()) {
        TELV_LOG_AT_SITE(site, spdlog::level::info, "apply {} transform for nuclei...", kind);
        for_each_vertex(nuclei, fn);
    }
    if (!cells.empty()) {
        TELV_LOG_AT_SITE(site, spdlog::level::info, "apply {} transform for cell...", kind);
        for_each_vertex(cells, fn);
    }
}

// The largest |x| or |y| of every vertex of the lists (NaN ones are passed over).
double largest_coordinate(const std::vector<PmrFloatPolygons>& nuclei,
                          const std::vector<PmrFloatPolygons>& cells) {
    double largest = 0.0;
    const auto widen = [&largest](const auto& vertex) {
        for (const float c : {vertex.x, vertex.y})
            if (std::fabs(c) > largest) largest = std::fabs(c);
    };
    for_each_vertex(nuclei, widen);
    for_each_vertex(cells, widen);
    return largest;
}

}  // namespace

bool PyParallelWatershedCellRunner::has_cell() const {
    const auto reading = read_state(__func__);
    return reading && !cell_polygons.empty();
}

bool PyParallelWatershedCellRunner::has_nuclei() const {
    const auto reading = read_state(__func__);
    return reading && !nuclei_polygons.empty();
}

std::uint32_t PyParallelWatershedCellRunner::get_n_chunks() const {
    const auto reading = read_state(__func__);
    if (!reading) return 0;
    return static_cast<std::uint32_t>(x_chunks) * static_cast<std::uint32_t>(y_chunks);
}

std::uint32_t PyParallelWatershedCellRunner::get_x_chunks() const {
    const auto reading = read_state(__func__);
    return reading ? static_cast<std::uint32_t>(x_chunks) : 0;
}

std::uint32_t PyParallelWatershedCellRunner::get_y_chunks() const {
    const auto reading = read_state(__func__);
    return reading ? static_cast<std::uint32_t>(y_chunks) : 0;
}

bool PyParallelWatershedCellRunner::is_finished() {
    const bool done = finished.load();
    // A finished run no longer needs the caller's array.
    if (done) release_input_array();
    return done;
}

std::int32_t PyParallelWatershedCellRunner::get_image_height() const {
    const auto reading = read_state(__func__);
    return reading ? input_image.height : 0;
}

std::int32_t PyParallelWatershedCellRunner::get_image_width() const {
    const auto reading = read_state(__func__);
    return reading ? input_image.width : 0;
}

std::size_t PyParallelWatershedCellRunner::get_polygon_size_by_chunk(
    std::size_t chunk_index, PolygonCategory polyogn_category) const {
    const auto reading = read_state(__func__);
    if (!reading) return 0;
    const auto& chunks = polygons_of(polyogn_category);
    if (chunk_index < chunks.size()) return chunks[chunk_index].size();
    TELV_LOG_ERROR("out of range,the chunk_index {} greater equal than polygon chunks",
                   chunk_index);
    return 0;
}

PreferChunkInfo PyParallelWatershedCellRunner::get_chunk_info(std::size_t index) const {
    PreferChunkInfo info;
    const auto reading = read_state(__func__);
    if (!reading) return info;
    const auto n = static_cast<std::uint32_t>(x_chunks) * static_cast<std::uint32_t>(y_chunks);
    if (index >= n || index >= chunk_rects.size() || index >= chunk_grid.size()) return info;
    const TileRect& rect = chunk_rects[index];
    info.chunk_idx = static_cast<std::uint32_t>(index);
    info.xi = static_cast<std::uint32_t>(chunk_grid[index].xi);
    info.yi = static_cast<std::uint32_t>(chunk_grid[index].yi);
    info.x1 = static_cast<std::uint32_t>(rect.x1);
    info.y1 = static_cast<std::uint32_t>(rect.y1);
    info.rw = static_cast<std::uint32_t>(rect.x2 - rect.x1);
    info.rh = static_cast<std::uint32_t>(rect.y2 - rect.y1);
    return info;
}

namespace {

template <typename Test>
std::vector<std::size_t> chunks_where(const std::vector<core::base::ErrorCode>& status,
                                      Test&& test) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < status.size(); ++k)
        if (test(status[k])) out.push_back(k);
    return out;
}

using Code = core::base::ErrorCode;

}  // namespace

// The statuses are read under the mutex with which the tiles store them, so that a caller may
// follow a run in progress.

std::vector<std::size_t> PyParallelWatershedCellRunner::get_successful_chunks() const {
    return chunks_where(get_chunk_running_flags(), [](Code c) { return c == Code::Ok; });
}

std::vector<std::size_t> PyParallelWatershedCellRunner::get_failed_chunks() const {
    return chunks_where(get_chunk_running_flags(), [](Code c) {
        return c != Code::Ok && c != Code::TaskIsCancelled && c != Code::Unknown;
    });
}

std::vector<std::size_t> PyParallelWatershedCellRunner::get_cancelled_chunks() const {
    // A tile is marked cancelled only while the flag is raised.
    if (!cancel_flag.load()) return {};
    return chunks_where(get_chunk_running_flags(),
                        [](Code c) { return c == Code::TaskIsCancelled; });
}

std::vector<std::size_t> PyParallelWatershedCellRunner::get_finished_chunks() const {
    return chunks_where(get_chunk_running_flags(), [](Code c) { return c != Code::Unknown; });
}

bool PyParallelWatershedCellRunner::last_run_succeeded() const {
    // Not refused with a warning like the other getters: "not yet" is the answer.
    const RunGate::Reader reading = gate.try_read();
    return reading && is_success();
}

void PyParallelWatershedCellRunner::apply_transilation(int offset_x, int offset_y) {
    const auto owning = change_state(__func__);
    if (!owning) return;
    if (offset_x < 0 || offset_y < 0) {
        TELV_LOG_INFO("the given offset_x:{} offset_y:{} is negative which is not expected!",
                      offset_x, offset_y);
        return;
    }
    const auto dx = static_cast<float>(offset_x);
    const auto dy = static_cast<float>(offset_y);
    transform_all("transilation", nuclei_polygons, cell_polygons, [dx, dy](auto& v) {
        v.x += dx;
        v.y += dy;
    });
}

void PyParallelWatershedCellRunner::apply_scale(float scale_value) {
    const auto owning = change_state(__func__);
    if (!owning) return;
    // NaN and infinity would leave vertices without an int value, and so would a product that
    // leaves float range. A float product is exact in double and rounding is monotone: the
    // largest coordinate's rounded product overflows exactly when some vertex's would.
    if (!(scale_value > 0.0f) || !std::isfinite(scale_value) ||
        std::isinf(static_cast<float>(largest_coordinate(nuclei_polygons, cell_polygons) *
                                      static_cast<double>(scale_value)))) {
        TELV_LOG_ERROR("invalid scale value {}", scale_value);
        return;
    }
    if (scale_value < 1.0f)
        TELV_LOG_WARN("the scale value {} should be greater > 1.0", scale_value);
    if (scale_value > 5.0f) TELV_LOG_WARN("the scale value {} maybe to large?", scale_value);
    transform_all("scale", nuclei_polygons, cell_polygons, [scale_value](auto& v) {
        v.x *= scale_value;
        v.y *= scale_value;
    });
}

}  // namespace telv::segmentation::python
