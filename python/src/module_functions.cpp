#include <stdexcept>
#include <string>

#include "bindings.h"
#include "core/status.h"
#include "utils/logger.h"

namespace telv::segmentation::python {

namespace py = pybind11;

namespace {

// Always throws: shows a caller how a native exception reaches Python.
[[noreturn]] void test_throw_exception() { throw std::runtime_error("test for runtime error!"); }

}  // namespace

void bind_get_error_msg(py::module_& m) {
    // A null text would become None; the list of codes gives every code its text.
    m.def("get_error_msg", &core::base::get_error_msg, py::arg("err"),
          "got the message string of error code!");
}

void bind_module_functions(py::module_& m) {
    m.def("set_logger", &utils::log::set_logger, py::arg("output_2_terminal"),
          py::arg("output_2_file"), py::arg("log_file"), py::arg("max_keep_days") = 3,
          "\nset the logger,this func is thread safe!\nArgs:\n    output_2_terminal:bool,if true "
          "will print to stdout!\n    output_2_file:bool,if true will add a file to write log\n   "
          " log_file:str,the path of log file!\n    max_keep_days:int,the keep days of the log "
          "file,default is 3 \n");
    m.def("flush_logger", &utils::log::flush_logger, "flush the logger");
    m.def("test_throw_exception", &test_throw_exception, "a simple test for exception transfer!");
}

}  // namespace telv::segmentation::python
