#pragma once

#include <pybind11/pybind11.h>

// Registration steps of the module, called once by the module entry in this order. Each file
// under python/src registers one concern; none holds an algorithm.
namespace telv::segmentation::python {

// The FallbackString class (module-local).
void bind_fallback_string(pybind11::module_& m);

// Enumerations, module constants, parameter classes, then get_error_msg.
void bind_enums_and_params(pybind11::module_& m);

// The module functions that configure logging and show how native errors reach Python.
void bind_module_functions(pybind11::module_& m);

}  // namespace telv::segmentation::python
