#include "core/status.h"
#include "python/bindings.h"

namespace telv::segmentation::python {

namespace py = pybind11;
using core::base::Status;

namespace {

void bind_error_code(py::module_& m) {
    py::enum_<Status::ErrorCode> codes(m, "ErrorCode", "the error code mostly function return");
#define TELV_BIND_ERROR_CODE(name, number, text) codes.value(#name, Status::ErrorCode::name);
    TELV_FOR_EACH_ERROR_CODE(TELV_BIND_ERROR_CODE)
#undef TELV_BIND_ERROR_CODE
}

}  // namespace

void bind_enums_and_params(py::module_& m) {
    bind_error_code(m);
    // A null text would become None; the table has a text for every code.
    m.def("get_error_msg", &core::base::get_error_msg, py::arg("err"),
          "got the message string of error code!");
}

}  // namespace telv::segmentation::python
