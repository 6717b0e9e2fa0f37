// Mask export: the last run's nuclei or cells, filled, into a new or a caller's uint8 mask.

#include <cstring>
#include <vector>

#include "image_proc/polygon_rasterizer.h"
#include "numpy_helpers.h"
#include "py_core.h"
#include "segmentation/polygon_rounding.h"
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

void log_mask_policy(FloatPolygonRounPolicy policy) {
    if (policy == FloatPolygonRounPolicy::RoundLower) {
        TELV_LOG_INFO("the fill polygon will round with floor!");
    } else if (policy == FloatPolygonRounPolicy::RoundNearest) {
        TELV_LOG_INFO("the polygon will round with nearest!");
    } else {
        TELV_LOG_INFO("the polygon will round with ceil!");
    }
}

// The caller's handle as a uint8 2-d array that can be written as dense rows through its data
// pointer, with extents a view can address; false (logged) otherwise. A shape other than the
// image's is only warned about: transforms may have moved the polygons beyond the image.
bool accept_mask_array(py::array& mask, int height, int width) {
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
    if (!is_writable_block(mask, 0) || mask.shape(0) > core::mat::kInt32Max ||
        mask.shape(1) > core::mat::kInt32Max) {
        TELV_LOG_WARN("the mask must be a writeable C-contiguous array,we will not write it!");
        return false;
    }
    if (mask.shape(0) != height || mask.shape(1) != width) {
        TELV_LOG_WARN(
            "the shape of mask is ({},{}) which mismatch with last running image's shape ({},{}),"
            "maybe you invoke some transform funcs!be sure the given shape not less than the "
            "polygon coordinates,we will not check this!",
            mask.shape(0), mask.shape(1), height, width);
    }
    return true;
}

// Rounds and fills one polygon into the view; the scratch keeps its capacity between polygons.
void fill_polygon(const PmrFloatPolygon& polygon, FloatPolygonRounPolicy policy,
                  std::vector<IntPoint>& scratch, image_proc::PolygonRasterizer& rasterizer,
                  core::mat::ImageMat<std::uint8_t>& view, std::uint8_t value) {
    scratch.resize(polygon.size());
    for (std::size_t i = 0; i < polygon.size(); ++i)
        scratch[i] = watershed_cell_detection::round_point(polygon[i], policy);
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
    std::vector<const PmrFloatPolygon*> targets;
    if (!checked_mask(mask, polygon_category, targets)) return false;
    if (fill_value < 0 || fill_value > 255) {
        TELV_LOG_WARN("the fill value must be in [0,255],but got {},we will set it to 255",
                      fill_value);
        fill_value = 255;
    }
    paint_selection(mask, targets, static_cast<std::uint8_t>(fill_value), is_initialized,
                    mask_policy(round_policy), polygons_of(polygon_category).size() >= 2);
    return true;
}

bool PyParallelWatershedCellRunner::checked_mask(
    py::array& mask, PolygonCategory polygon_category,
    std::vector<const PmrFloatPolygon*>& targets) const {
    if (input_image.height == 0 || input_image.width == 0 || input_image.channels == 0) {
        TELV_LOG_WARN("maybe forget run with image?");
        return false;
    }
    if (!accept_mask_array(mask, input_image.height, input_image.width)) return false;
    const auto& chunks = polygons_of(polygon_category);
    if (chunks.empty()) {
        TELV_LOG_WARN("there is not any detected polygons,maybe forget run or already release it?");
        return false;
    }
    Selection scratch;
    const Selection& selection = export_selection(polygon_category, scratch);
    // A tiled run's selection rests on every chunk's flags.
    if (chunks.size() >= 2 &&
        (nuclei_polygon_flags.size() != chunks.size() || selection.size() != chunks.size())) {
        TELV_LOG_WARN("the size of polygon and flags not equal,maybe got runtime error?");
        return false;
    }
    targets.clear();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        for (const std::size_t j : selection[c]) {
            if (j >= chunks[c].size()) {
                TELV_LOG_WARN("the polygon {} is not in its chunk {},nothing is painted!", j, c);
                return false;
            }
            targets.push_back(&chunks[c][j]);
        }
    }
    // Every painted vertex needs an int value; checked before anything is written.
    for (const PmrFloatPolygon* polygon : targets) {
        if (!watershed_cell_detection::has_int_vertices(*polygon)) {
            TELV_LOG_WARN("a polygon vertex is not a number,nothing is painted!");
            return false;
        }
    }
    return true;
}

void PyParallelWatershedCellRunner::paint_selection(
    py::array& mask, const std::vector<const PmrFloatPolygon*>& targets, std::uint8_t value,
    bool is_initialized, FloatPolygonRounPolicy policy, bool tiled) {
    // The mask's own extent (checked to fit int32): a transformed result may need a larger mask
    // than the image, and the rasterizer clips to the view.
    const auto rows = static_cast<int>(mask.shape(0));
    const auto columns = static_cast<int>(mask.shape(1));
    auto* data = static_cast<std::uint8_t*>(mask.mutable_data());
    TELV_LOG_INFO("init temp polygon with size {}", kTempPolygonSize);
    std::vector<IntPoint> scratch;
    scratch.reserve(kTempPolygonSize);
    if (is_initialized) {
        TELV_LOG_INFO("not specify initialize the mask,be sure your mask is all filled with zero!");
    } else {
        TELV_LOG_INFO("the mask is not initialized,we will fill it with zeros!");
        const std::size_t bytes =
            static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
        if (bytes != 0) std::memset(data, 0, bytes);
    }
    // Only a tiled run's painting names its rounding.
    if (tiled) log_mask_policy(policy);
    core::mat::ImageMat<std::uint8_t> view(rows, columns, 1, data, core::mat::LayoutRight, false);
    image_proc::PolygonRasterizer rasterizer;
    for (const PmrFloatPolygon* polygon : targets)
        fill_polygon(*polygon, policy, scratch, rasterizer, view, value);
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
