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
void bind_error_code(pybind11::module_& m);

// module_functions.cpp: get_error_msg (registered with the enumerations), then the module
// functions that configure logging and show how native errors reach Python.
void bind_get_error_msg(pybind11::module_& m);
void bind_module_functions(pybind11::module_& m);

}  // namespace telv::segmentation::python
