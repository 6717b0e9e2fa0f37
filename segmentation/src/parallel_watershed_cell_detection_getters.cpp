/*
 * Gives callers the run's selected nuclei or cell polygons, either one vector per polygon or
 * flattened into one vertex array plus (offset, count) segments, as float points or rounded to int
 * points. Two templates do the work. They check nuclei lists against their flags and, for int
 * output, ask int32_exportable about the selected polygons. They size the output from the counting
 * helpers, then walk the polygons with for_each_polygon_of, converting each vertex with a copy or
 * rounding lambda. A failed check yields an empty result in the nested form and leaves the outputs
 * untouched in the flattened form.
 */
#include <type_traits>

#include "segmentation/parallel_watershed_cell_detection.h"
#include "segmentation/polygon_rounding.h"
#include "utils/log_site.h"
#include "utils/logger.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

namespace {

using watershed_cell_detection::FloatPoint;
using watershed_cell_detection::FloatPolygonRounPolicy;
using watershed_cell_detection::IntPoint;

// Identity conversion for the float getters.
const auto kCopy = [](const FloatPoint& p) { return p; };

// The flattening int getters take only the three rounding policies; any other is refused with
// the caller's record.
bool flattens_with(FloatPolygonRounPolicy policy,
                   utils::log::LogSite site = utils::log::LogSite::here()) {
    if (watershed_cell_detection::is_round_policy(policy)) return true;
    TELV_LOG_AT_SITE(site, spdlog::level::err, "we only support round lower/upper/nearest.....");
    return false;
}

// Every value that names no policy rounds to nearest.
auto rounded_by(FloatPolygonRounPolicy policy) {
    // The policy is captured by value, so the lambda stands alone once returned.
    return
        [policy](const FloatPoint& p) { return watershed_cell_detection::round_point(p, policy); };
}

}  // namespace

bool ParallelWatershedCellRunner::selected_have_int_vertices(PolygonCategory category) const {
    // The visitor walks the same polygons the getters return, so the check covers exactly what
    // will be rounded.
    return watershed_cell_detection::int32_exportable(
        [&](const auto& visit) { for_each_polygon_of(category, visit); });
}

template <typename Point, typename Convert>
std::vector<std::vector<Point>> ParallelWatershedCellRunner::get_polygons_impl(
    PolygonCategory category, Convert convert) const {
    std::vector<std::vector<Point>> result;
    // Each polygon becomes a vector of its size, value-initialised and then overwritten by
    // converted vertices.
    const auto take = [&](const auto& polygon) {
        auto& out = result.emplace_back(polygon.size());
        for (std::size_t i = 0; i < polygon.size(); ++i) out[i] = convert(polygon[i]);
    };
    const bool nuclei = category == PolygonCategory::Nuclei;
    if (nuclei && !verify_size_of_nuclei_and_flag()) return result;
    // The condition is fixed at compile time; float output never runs the int range check.
    if (std::is_same_v<Point, IntPoint> && !selected_have_int_vertices(category)) return result;
    // The reserve uses the same counts as the walk, so the result does not reallocate.
    result.reserve(nuclei ? compute_valid_nuclei_size() : compute_valid_cell_size());
    for_each_polygon_of(category, take);
    return result;
}

template <typename Point, typename Convert>
void ParallelWatershedCellRunner::get_flatten_converted_polygon_impl(
    PolygonCategory category, std::vector<Point>& vertices,
    std::vector<PolygonSegmentInfo>& segments, Convert convert) const {
    const bool nuclei = category == PolygonCategory::Nuclei;
    // Returning here leaves vertices and segments as the caller passed them.
    if (nuclei && !verify_size_of_nuclei_and_flag()) return;
    if (std::is_same_v<Point, IntPoint> && !selected_have_int_vertices(category)) return;
    const PolygonsSizeInfo info =
        nuclei ? compute_valid_nuclei_and_vertex_size() : compute_valid_cell_and_vertex_size();
    // Sized to the exact totals: polygons of 4 and 3 vertices give 7 vertices and segments {0, 4},
    // {4, 3}.
    vertices.resize(info.vertex_size);
    segments.resize(info.polygon_size);
    std::size_t k = 0;
    std::size_t written = 0;
    const auto take = [&](const auto& polygon) {
        segments[k++] = {static_cast<std::int32_t>(written),
                         static_cast<std::int32_t>(polygon.size())};
        // An empty nucleus is logged but still gets a segment with count 0.
        if (nuclei && polygon.empty())
            TELV_LOG_FOR("get_flatten_converted_polygon_impl", spdlog::level::err,
                         "some magic occured!");
        for (const auto& p : polygon) vertices[written++] = convert(p);
    };
    for_each_polygon_of(category, take);
}

std::vector<std::vector<FloatPoint>> ParallelWatershedCellRunner::get_nuclei_polygons_f32() const {
    return get_polygons_impl<FloatPoint>(PolygonCategory::Nuclei, kCopy);
}

std::vector<std::vector<FloatPoint>> ParallelWatershedCellRunner::get_cell_polygons_f32() const {
    return get_polygons_impl<FloatPoint>(PolygonCategory::Cell, kCopy);
}

std::vector<std::vector<IntPoint>> ParallelWatershedCellRunner::get_nuclei_polygons_i32(
    FloatPolygonRounPolicy policy) const {
    // Unlike the flattened getters, there is no policy check here; any value goes straight to
    // rounded_by.
    return get_polygons_impl<IntPoint>(PolygonCategory::Nuclei, rounded_by(policy));
}

std::vector<std::vector<IntPoint>> ParallelWatershedCellRunner::get_cell_polygons_i32(
    FloatPolygonRounPolicy policy) const {
    return get_polygons_impl<IntPoint>(PolygonCategory::Cell, rounded_by(policy));
}

void ParallelWatershedCellRunner::get_flatten_nuclei_polygons_f32(
    std::vector<FloatPoint>& vertices, std::vector<PolygonSegmentInfo>& segments) const {
    get_flatten_converted_polygon_impl(PolygonCategory::Nuclei, vertices, segments, kCopy);
}

void ParallelWatershedCellRunner::get_flatten_cell_polygons_f32(
    std::vector<FloatPoint>& vertices, std::vector<PolygonSegmentInfo>& segments) const {
    get_flatten_converted_polygon_impl(PolygonCategory::Cell, vertices, segments, kCopy);
}

void ParallelWatershedCellRunner::get_flatten_nuclei_polygons_i32(
    std::vector<IntPoint>& vertices, std::vector<PolygonSegmentInfo>& segments,
    FloatPolygonRounPolicy policy) const {
    // A refused policy returns before the outputs are touched.
    if (!flattens_with(policy)) return;
    get_flatten_converted_polygon_impl(PolygonCategory::Nuclei, vertices, segments,
                                       rounded_by(policy));
}

void ParallelWatershedCellRunner::get_flatten_cell_polygons_i32(
    std::vector<IntPoint>& vertices, std::vector<PolygonSegmentInfo>& segments,
    FloatPolygonRounPolicy policy) const {
    if (!flattens_with(policy)) return;
    get_flatten_converted_polygon_impl(PolygonCategory::Cell, vertices, segments,
                                       rounded_by(policy));
}

}  // namespace telv::segmentation::parallel_watershed_cell_detection
