/*
 * Publishes the seven size constants as Python integer attributes of the module, under the very
 * names Python code reads. Each is converted once, while the module is set up.
 */
#include "bindings.h"
#include "module_constants.h"

namespace telv::segmentation::python {

void bind_module_constants(pybind11::module_& m) {
    using namespace constants;
    m.attr("SAMLL_TILE_SIZE") = SAMLL_TILE_SIZE;
    m.attr("TILE_SIZE") = TILE_SIZE;
    m.attr("LARGE_TILE_SIZE") = LARGE_TILE_SIZE;
    m.attr("SMALL_POLYGON_SHSRED_BUFFER_SIZE") = SMALL_POLYGON_SHSRED_BUFFER_SIZE;
    m.attr("POLYOGN_SHARED_BUFFER_SIZE") = POLYOGN_SHARED_BUFFER_SIZE;
    m.attr("LARGE_POLYGON_SHARED_BUFFER_SIZE") = LARGE_POLYGON_SHARED_BUFFER_SIZE;
    m.attr("ENABLE_PARALEL_MINIMUM_IMAGE_SIZE") = ENABLE_PARALEL_MINIMUM_IMAGE_SIZE;
}

}  // namespace telv::segmentation::python
