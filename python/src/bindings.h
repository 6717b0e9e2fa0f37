#pragma once

#include <pybind11/pybind11.h>

// Registration steps of the module, one file per concern; none holds an algorithm. The module
// entry (module.cpp) calls them in the module's registration order.
namespace telv::segmentation::python {

// fallback_string.cpp: the FallbackString class (module-local).
void bind_fallback_string(pybind11::module_& m);

// module.cpp: the enumerations, module constants and parameter classes, then get_error_msg,
// interleaved in the module's order.
void bind_enums_and_params(pybind11::module_& m);

// enums.cpp: one function per enumeration.
void bind_stain_type(pybind11::module_& m);
void bind_color_deconvolution_stains_type(pybind11::module_& m);
void bind_color_transform_type(pybind11::module_& m);
void bind_color_image_type(pybind11::module_& m);
void bind_stain_choice_type(pybind11::module_& m);
void bind_float_polygon_round_policy(pybind11::module_& m);
void bind_polygon_category(pybind11::module_& m);
void bind_image_color_space(pybind11::module_& m);
void bind_wrap_data_type(pybind11::module_& m);
void bind_error_code(pybind11::module_& m);

// constants.cpp: the seven size constants.
void bind_module_constants(pybind11::module_& m);

// parameter_classes.cpp: the plain parameter records.
void bind_watershed_running_params(pybind11::module_& m);
void bind_micron_pixel_size(pybind11::module_& m);
void bind_polygon_sizes_info(pybind11::module_& m);

// py_core_binding.cpp: PreferChunkInfo and PyParallelWatershedCellRunner.
void bind_runner_classes(pybind11::module_& m);

// module_functions.cpp: get_error_msg (registered with the enumerations), then the run
// preparation helpers, the logging functions and the exception test.
void bind_get_error_msg(pybind11::module_& m);
void bind_module_functions(pybind11::module_& m);

}  // namespace telv::segmentation::python
