#include <string>

#include "bindings.h"

namespace telv::segmentation::python {

// Holds the text it was built from; nothing reads it back.
struct FallbackString {
    std::string text;
};

void bind_fallback_string(pybind11::module_& m) {
    namespace py = pybind11;
    py::class_<FallbackString>(m, "FallbackString", py::module_local())
        // str (as UTF-8), bytes or bytearray, taken as they are.
        .def(py::init([](const std::string& text) { return FallbackString{text}; }))
        // str only; an unencodable str raises the interpreter's encoding error.
        .def(py::init(
            [](const py::str& text) { return FallbackString{static_cast<std::string>(text)}; }));
}

}  // namespace telv::segmentation::python
