/*
 * Registers three parameter records as Python classes on the module it is given, one function per
 * record. Each attribute is bound by member pointer, so reading or assigning it in Python reads or
 * writes the field of the wrapped C++ object itself. The Python attribute names are the field
 * names exactly as spelled.
 */
#include "bindings.h"
#include "segmentation/polygon_types.h"
#include "segmentation/watershed_running_params.h"

namespace telv::segmentation::python {

namespace py = pybind11;
using namespace watershed_cell_detection;

// Plain records: a constructor without arguments (all fields 0 and false) and one read-write
// attribute per field, in field order; nothing else.

void bind_watershed_running_params(py::module_& m) {
    using P = WatershedRunningParams;
    // The type the runner's run entries take as watershed_params, so an instance built and filled
    // in Python passes straight into them.
    py::class_<P>(m, "WatershedRunningParams")
        .def(py::init<>())
        .def_readwrite("background_radius", &P::background_radius)
        .def_readwrite("max_background", &P::max_background)
        .def_readwrite("median_radius", &P::median_radius)
        .def_readwrite("guassian_sigma", &P::guassian_sigma)
        .def_readwrite("brightness_threshold", &P::brightness_threshold)
        .def_readwrite("polygon_min_area", &P::polygon_min_area)
        .def_readwrite("polygon_max_area", &P::polygon_max_area)
        .def_readwrite("cell_expansion_radius", &P::cell_expansion_radius)
        .def_readwrite("merge_all", &P::merge_all)
        .def_readwrite("apply_watershed_postprocess", &P::apply_watershed_postprocess)
        .def_readwrite("exclude_DAB", &P::exclude_DAB)
        .def_readwrite("smooth_boundaries", &P::smooth_boundaries)
        .def_readwrite("make_measurements", &P::make_measurements)
        .def_readwrite("background_by_reconstruction", &P::background_by_reconstruction)
        .def_readwrite("refine_boundary", &P::refine_boundary);
}

void bind_micron_pixel_size(py::module_& m) {
    using P = MicronPixelSize;
    // Python sees this class as MiconPixelSize, the name scripts must use, not the C++ type name.
    py::class_<P>(m, "MiconPixelSize")
        .def(py::init<>())
        .def_readwrite("requested_pixel_size", &P::requested_pixel_size)
        .def_readwrite("height_pixel_size", &P::height_pixel_size)
        .def_readwrite("width_pixel_size", &P::width_pixel_size);
}

void bind_polygon_sizes_info(py::module_& m) {
    // No constructor: Python code cannot make one.
    using P = PolygonsSizeInfo;
    // Exposed as PolygonSizesInfo; any instance Python holds was made by C++ code and handed over.
    py::class_<P>(m, "PolygonSizesInfo")
        .def_readwrite("polygon_size", &P::polygon_size)
        .def_readwrite("vertex_size", &P::vertex_size);
}

}  // namespace telv::segmentation::python
