// Mask export: the last run's nuclei or cells, filled, into a new or a caller's uint8 mask.

#include <algorithm>
#include <cstring>
#include <vector>

#include "image_proc/polygon_rasterizer.h"
#include "numpy_helpers.h"
#include "py_core.h"
#include "py_core_detail.h"
#include "utils/logger.h"

namespace telv::segmentation::python {

namespace py = pybind11;
using watershed_cell_detection::FloatPolygonRounPolicy;
using watershed_cell_detection::IntPoint;
using watershed_cell_detection::PmrFloatPolygon;
using watershed_cell_detection::PolygonCategory;

namespace {

constexpr std::size_t kTempPolygonSize = 128;

// Masks take anything but RoundLower and RoundNearest as RoundUpper.
FloatPolygonRounPolicy mask_policy(FloatPolygonRounPolicy policy) {
    return policy == FloatPolygonRounPolicy::RoundLower ||
                   policy == FloatPolygonRounPolicy::RoundNearest
               ? policy
               : FloatPolygonRounPolicy::RoundUpper;
}

// Rounds and fills one polygon into the view; the scratch keeps its capacity between polygons.
void fill_polygon(const PmrFloatPolygon& polygon, FloatPolygonRounPolicy policy,
                  std::vector<IntPoint>& scratch, image_proc::PolygonRasterizer& rasterizer,
                  core::mat::ImageMat<std::uint8_t>& view, std::uint8_t value) {
    scratch.resize(polygon.size());
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        (void)detail::round_coordinate(polygon[i].x, policy, scratch[i].x);
        (void)detail::round_coordinate(polygon[i].y, policy, scratch[i].y);
    }
    rasterizer.fill(scratch.data(), scratch.size(), view, value);
}

}  // namespace

bool PyParallelWatershedCellRunner::get_filled_mask_directly(py::array& mask, int fill_value,
                                                             bool is_initialized,
                                                             PolygonCategory polygon_category,
                                                             FloatPolygonRounPolicy round_policy) {
    const auto reading = read_state(__func__);
    if (!reading) return false;
    return get_filled_mask_impl(mask, fill_value, is_initialized, polygon_category, round_policy);
}

bool PyParallelWatershedCellRunner::get_filled_mask_impl(py::array& mask, int fill_value,
                                                         bool is_initialized,
                                                         PolygonCategory polygon_category,
                                                         FloatPolygonRounPolicy round_policy) {
    const int height = input_image.height;
    const int width = input_image.width;
    if (height == 0 || width == 0 || input_image.channels == 0) {
        TELV_LOG_WARN("maybe forget run with image?");
        return false;
    }
    mask = py::array::ensure(mask);
    if (!mask) {
        TELV_LOG_WARN("can not convert the mask to array...");
        return false;
    }
    if (!mask.dtype().is(py::dtype("u1"))) {
        TELV_LOG_WARN("the mask's dtype not equal to uint8...");
        return false;
    }
    if (mask.ndim() != 2) {
        TELV_LOG_WARN("the mask should be 2-d array,but got {}", mask.ndim());
        return false;
    }
    // Written through its data pointer as dense rows: anything else would land elsewhere.
    if (!mask.writeable() || (mask.flags() & py::array::c_style) == 0 ||
        mask.shape(1) > core::mat::kInt32Max) {
        TELV_LOG_WARN("the mask must be a writeable C-contiguous array,we will not write it!");
        return false;
    }
    const py::ssize_t rows = mask.shape(0);
    const py::ssize_t columns = mask.shape(1);
    if (rows != height || columns != width) {
        TELV_LOG_WARN(
            "the shape of mask is ({},{}) which mismatch with last running image's shape ({},{}),"
            "maybe you invoke some transform funcs!be sure the given shape not less than the "
            "polygon coordinates,we will not check this!",
            rows, columns, height, width);
    }
    const auto& chunks = polygons_of(polygon_category);
    if (chunks.empty()) {
        TELV_LOG_WARN("there is not any detected polygons,maybe forget run or already release it?");
        return false;
    }
    Selection cells;
    const Selection& selection = export_selection(polygon_category, cells);
    if (chunks.size() >= 2 &&
        (nuclei_polygon_flags.size() != chunks.size() || selection.size() != chunks.size())) {
        TELV_LOG_WARN("the size of polygon and flags not equal,maybe got runtime error?");
        return false;
    }
    // Every painted vertex needs an int value; checked before anything is written.
    const auto paintable = [&](const PmrFloatPolygon& polygon) {
        return detail::has_int_vertices(polygon);
    };
    bool all_paintable = true;
    if (chunks.size() == 1) {
        all_paintable = std::all_of(chunks[0].begin(), chunks[0].end(), paintable);
    } else {
        for (std::size_t c = 0; c < chunks.size() && all_paintable; ++c)
            for (std::size_t j : selection[c])
                if (j >= chunks[c].size() || !paintable(chunks[c][j])) all_paintable = false;
    }
    if (!all_paintable) {
        TELV_LOG_WARN("a polygon vertex is not a number or not in its chunk,nothing is painted!");
        return false;
    }
    if (fill_value < 0 || fill_value > 255) {
        TELV_LOG_WARN("the fill value must be in [0,255],but got {},we will set it to 255",
                      fill_value);
        fill_value = 255;
    }
    TELV_LOG_INFO("init temp polygon with size {}", kTempPolygonSize);
    std::vector<IntPoint> scratch;
    scratch.reserve(kTempPolygonSize);
    // Only the part of the mask that overlaps the image is written, row by row with the mask's
    // own row length as the step.
    const int view_rows = static_cast<int>(std::min<py::ssize_t>(rows, height));
    const int view_columns = static_cast<int>(std::min<py::ssize_t>(columns, width));
    auto* data = static_cast<std::uint8_t*>(mask.mutable_data());
    if (is_initialized) {
        TELV_LOG_INFO("not specify initialize the mask,be sure your mask is all filled with zero!");
    } else {
        TELV_LOG_INFO("the mask is not initialized,we will fill it with zeros!");
        for (int y = 0; y < view_rows; ++y)
            std::memset(data + static_cast<std::ptrdiff_t>(y) * columns, 0,
                        static_cast<std::size_t>(view_columns));
    }
    core::mat::ImageMat<std::uint8_t> view(view_rows, view_columns, 1, data, core::mat::LayoutRight,
                                           false);
    if (!view.empty()) view.row_step = static_cast<std::int32_t>(columns);
    image_proc::PolygonRasterizer rasterizer;
    const auto value = static_cast<std::uint8_t>(fill_value);
    const FloatPolygonRounPolicy policy = mask_policy(round_policy);
    if (chunks.size() == 1) {
        for (const auto& polygon : chunks[0])
            fill_polygon(polygon, policy, scratch, rasterizer, view, value);
        return true;
    }
    if (policy == FloatPolygonRounPolicy::RoundLower) {
        TELV_LOG_INFO("the fill polygon will round with floor!");
    } else if (policy == FloatPolygonRounPolicy::RoundNearest) {
        TELV_LOG_INFO("the polygon will round with nearest!");
    } else {
        TELV_LOG_INFO("the polygon will round with ceil!");
    }
    for (std::size_t c = 0; c < chunks.size(); ++c)
        for (std::size_t j : selection[c])
            fill_polygon(chunks[c][j], policy, scratch, rasterizer, view, value);
    return true;
}

py::array PyParallelWatershedCellRunner::get_filled_mask(int fill_value,
                                                         PolygonCategory polygon_category,
                                                         FloatPolygonRounPolicy round_policy) {
    const auto reading = read_state(__func__);
    const py::array empty = new_array("u1", {0});
    if (!reading) return empty;
    TELV_LOG_WARN(
        "func '{}' will copy data from c++ to python,to avoid this,recommend use xx_directly "
        "func!",
        __PRETTY_FUNCTION__);
    if (input_image.height == 0 || input_image.width == 0 || input_image.channels == 0) {
        TELV_LOG_INFO("the image is empty,just return an empty mask!");
        return empty;
    }
    if (polygons_of(polygon_category).empty()) {
        TELV_LOG_INFO("maybe forget run?");
        return empty;
    }
    py::array mask = new_array("u1", {input_image.height, input_image.width});
    // A refused fill would hand out uninitialised memory: the empty array instead.
    if (!get_filled_mask_impl(mask, fill_value, false, polygon_category, round_policy))
        return empty;
    return mask;
}

}  // namespace telv::segmentation::python
