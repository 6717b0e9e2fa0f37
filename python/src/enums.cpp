#include "bindings.h"
#include "core/status.h"

namespace telv::segmentation::python {

namespace py = pybind11;
using core::base::Status;

void bind_error_code(py::module_& m) {
    py::enum_<Status::ErrorCode> codes(m, "ErrorCode", "the error code mostly function return");
#define TELV_BIND_ERROR_CODE(name, number, text) codes.value(#name, Status::ErrorCode::name);
    TELV_FOR_EACH_ERROR_CODE(TELV_BIND_ERROR_CODE)
#undef TELV_BIND_ERROR_CODE
}

}  // namespace telv::segmentation::python
