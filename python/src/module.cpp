// Module entry of _C_kelvora.
//
// The entry is written out instead of generated so that a module built for one interpreter
// refuses another with its own message, before anything is registered.

#include <cctype>
#include <cstring>
#include <exception>

#include <Python.h>

#include "bindings.h"

namespace py = pybind11;

namespace {

// "3.8.18 (default, ...)" matches "3.8"; "3.80" and "3.10" do not.
bool interpreter_matches(const char* compiled, const char* running) {
    const std::size_t n = std::strlen(compiled);
    return std::strncmp(running, compiled, n) == 0 &&
           !std::isdigit(static_cast<unsigned char>(running[n]));
}

PyModuleDef module_def;

}  // namespace

namespace telv::segmentation::python {

// Every enumeration and parameter class exists before the runner is registered: its
// signatures name them, and a default argument (RoundNearest) is converted at registration.
void bind_enums_and_params(py::module_& m) {
    bind_stain_type(m);
    bind_color_deconvolution_stains_type(m);
    bind_color_transform_type(m);
    bind_color_image_type(m);
    bind_stain_choice_type(m);
    bind_module_constants(m);
    bind_float_polygon_round_policy(m);
    bind_polygon_category(m);
    bind_watershed_running_params(m);
    bind_micron_pixel_size(m);
    bind_polygon_sizes_info(m);
    bind_image_color_space(m);
    bind_wrap_data_type(m);
    bind_error_code(m);
    bind_get_error_msg(m);
}

}  // namespace telv::segmentation::python

extern "C" PYBIND11_EXPORT PyObject* PyInit__C_kelvora() {
    const char* compiled = KELVORA_COMPILED_PYTHON_VERSION;
    const char* running = Py_GetVersion();
    if (!interpreter_matches(compiled, running)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the "
                     "interpreter version is incompatible: %s.",
                     compiled, running);
        return nullptr;
    }
    try {
        py::module_ m = py::module_::create_extension_module("_C_kelvora", nullptr, &module_def);
        telv::segmentation::python::bind_fallback_string(m);
        telv::segmentation::python::bind_enums_and_params(m);
        telv::segmentation::python::bind_runner_classes(m);
        telv::segmentation::python::bind_module_functions(m);
        return m.release().ptr();
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}
