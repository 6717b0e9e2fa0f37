/*
 * Registers the module's free functions. get_error_msg is registered on its own, so it can follow
 * the ErrorCode enumeration, and the rest are registered together. The run-preparation helpers
 * each take plain arguments, release the interpreter lock through without_gil and call the native
 * helper, so other Python threads can run meanwhile. The logger functions are bound directly and
 * run with the lock held. test_throw_exception lets a caller see a native std::runtime_error
 * arrive as Python's RuntimeError, through pybind11's default translation.
 */
#include <cstddef>
#include <stdexcept>
#include <string>

#include "bindings.h"
#include "core/status.h"
#include "numpy_helpers.h"
#include "segmentation/watershed_cell_detection_utils.h"
#include "utils/logger.h"

namespace telv::segmentation::python {

namespace py = pybind11;
using namespace watershed_cell_detection;

namespace {

// Always throws: shows a caller how a native exception reaches Python.
[[noreturn]] void test_throw_exception() { throw std::runtime_error("test for runtime error!"); }

}  // namespace

// Registered after bind_error_code, so the signature pybind11 builds now can name the ErrorCode
// type for the err argument.
void bind_get_error_msg(py::module_& m) {
    // A null text would become None; the list of codes gives every code its text.
    m.def("get_error_msg", &core::base::get_error_msg, py::arg("err"),
          "got the message string of error code!");
}

void bind_module_functions(py::module_& m) {
    // The run-preparation helpers compute without the interpreter lock.
    m.def(
        "compute_averaged_micron_pixel_size",
        [](double h, double w) {
            // h and w are C++ doubles captured by reference, so the work done with the lock
            // released reads no Python object.
            return without_gil([&] { return compute_averaged_micron_pixel_size(h, w); });
        },
        py::arg("h_pixel_size"), py::arg("w_pixel_size"),
        "compute the micron pixel size with h_pixel and w_pixle!");
    m.def(
        "compute_downsample_factor",
        [](double micron, double preferred, bool apply_log2) {
            return without_gil(
                [&] { return compute_downsample_factor(micron, preferred, apply_log2); });
        },
        py::arg("micron_pixel_size"), py::arg("preferred_micon_pixel_size"), py::arg("apply_log2"),
        "\nto compute the downsample factor of the image which have micron pixel size!\nArgs:\n    "
        "micron_pixel_size:double,the micron pixel size of image,for normal image,just trait as "
        "1(pixel)\n    preferred_micron_pixel_size:double,the preferred_micron_pixel_size,will "
        "use it to compute scale!\n    bool apply_log2:whether compute with log!\nReturns:\n    "
        "downsample_factor:double,a value > 1.0f\n");
    // The division lands in the caller's own object.
    m.def(
        "divide_micron_pixel_size",
        [](WatershedRunningParams& params, double pixel_size) {
            // Nothing is returned: Python gets None and reads the divided sizes from the params
            // object it passed.
            without_gil([&] { divide_micron_pixel_size(params, pixel_size); });
        },
        py::arg("watershed_params"), py::arg("pixel_size"));
    m.def(
        "compute_overlap",
        [](bool have_size, double size, double radius) {
            return without_gil([&] { return compute_overlap(have_size, size, radius); });
        },
        py::arg("have_micron_pixel_size"), py::arg("micon_pixel_size"),
        py::arg("cell_expansion_radius"),
        "\ncompute the overlap of large image\nArgs:\n    have_micron_pixel_size:bool,if true,"
        "means the image has micron pixel size!\n    physical_pixel_sizes:the micron size "
        "info...\n    cell_expansion_radius:double,the expansion radius value\nReturns:\n    "
        "overlap:int,the overlap value\n");
    // The size_t parameters refuse negative Python ints before the lambda runs, so the estimate
    // never sees a wrapped value.
    m.def(
        "estimate_min_required_memory",
        [](std::size_t height, std::size_t width, std::size_t chunk_size, std::size_t parallel,
           bool is_fixed) {
            return without_gil([&] {
                return estimate_min_required_memory(height, width, chunk_size, parallel, is_fixed);
            });
        },
        py::arg("height"), py::arg("width"), py::arg("chunk_size"), py::arg("parallel"),
        py::arg("is_fixed"),
        "\n    a simple function to estimate the required memory!\n    Args:\n        height:int,"
        "the height of image\n        width:int,the wdith of image\n        chunk_size:int,the "
        "chunk_size you specify,like 2048,4096...\n        parallel:int,the parallel level\n      "
        "  is_fixed:bool,whether use fixed size for each chunk!\n    Returns:\n        int:the "
        "memory will used!\n");
    // Bound without a wrapper: set_logger runs with the interpreter lock held, and max_keep_days
    // falls back to 3 only when the Python caller leaves it out.
    m.def("set_logger", &utils::log::set_logger, py::arg("output_2_terminal"),
          py::arg("output_2_file"), py::arg("log_file"), py::arg("max_keep_days") = 3,
          "\nset the logger,this func is thread safe!\nArgs:\n    output_2_terminal:bool,if true "
          "will print to stdout!\n    output_2_file:bool,if true will add a file to write log\n   "
          " log_file:str,the path of log file!\n    max_keep_days:int,the keep days of the log "
          "file,default is 3 \n");
    m.def("flush_logger", &utils::log::flush_logger, "flush the logger");
    // pybind11 turns the thrown std::runtime_error into a Python RuntimeError carrying the same
    // message.
    m.def("test_throw_exception", &test_throw_exception, "a simple test for exception transfer!");
}

}  // namespace telv::segmentation::python
