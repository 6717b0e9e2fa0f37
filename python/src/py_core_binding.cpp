/*
 * Defines the Python classes PreferChunkInfo and PyParallelWatershedCellRunner on a module, with a
 * docstring, keyword names and defaults for each bound method. Most methods bind the runner's
 * members directly. clear, release_resource_and_buffer, wait and the two image size getters go
 * through wrappers that call the member inside without_gil, matching the header's rule that these
 * are called without the interpreter lock; clear and wait then let go of the last run's numpy
 * array once the call returns. Both run entries are registered through def_run so they share one
 * argument list. pybind11/stl.h turns the std::vector results and the list of arrays the _directly
 * exports take into Python lists and back.
 */
#include <vector>

#include <pybind11/stl.h>

#include "bindings.h"
#include "numpy_helpers.h"
#include "py_core.h"

namespace telv::segmentation::python {

namespace py = pybind11;
using Runner = PyParallelWatershedCellRunner;
using watershed_cell_detection::FloatPolygonRounPolicy;
using watershed_cell_detection::PolygonCategory;

namespace {

// The docstrings Python users read, one per method.
namespace doc {
// Shown by help() as the docstring of PyParallelWatershedCellRunner.
constexpr const char* kClass =
    "\n"
    "    this is the implementation of watershed for python,\n"
    "    using numpy.ndarray as input/out\n";
// Attached to both registrations of clear and to release_resource_and_buffer.
constexpr const char* clear =
    "\n"
    "clear the source of last watershed segmentation\n"
    "Args:\n"
    "    release_memory:bool,if true,will release the memory of last time!include some image"
    " buffer\n"
    "        this can help you to releae the memory immediately!\n";
constexpr const char* apply_transilation =
    "\n"
    "apply transilation for the detected polygons,like x = x + offset_x,y = y+offset\n"
    "Args:\n"
    "    offset_x:int,should >=0\n"
    "    offset_y:int,should >=0\n"
    "Returns:\n"
    "    bool:if false,means fail to apply transilation\n"
    "    \n";
constexpr const char* apply_scale =
    "\n"
    "apply scale for the deteced polygons, x *= scale y*= scale\n"
    "Args:\n"
    "    scale_vaue:float,should >=1.0\n";
constexpr const char* set_cancle =
    "\n"
    "set cancel for parallle running mode,then will wating the running task,and the remains"
    " task will never be run,\n"
    "the status will be set to TaskIsCancled!the function is thread safe\n";
constexpr const char* has_cell = "whether specify detect cell";
constexpr const char* has_nuclei = "whether specify detect nuclei,this is always true!";
constexpr const char* wait = "wait for async task...";
constexpr const char* get_chunk_npy_polygon =
    "\n"
    "get the detected polygon with chunk index\n"
    "Args:\n"
    "    chunk_index:int,which chunk you want to get\n"
    "    polygon_category:PolygonCategory enum,can be nuclei or cell\n"
    "    convert_to_i32:bool,if true,return int32,else return float polygon\n"
    "    round_policy:if specify convert_to_i32,we will round the float,support round"
    " lower,round upper,round nearest!\n"
    "Returns:\n"
    "    bool:if true,means success!\n";
constexpr const char* get_chunk_npy_polygon_directly =
    "\n"
    "get the detected polygon with chunk index\n"
    "Args:\n"
    "    npy_polygons:a list of arrays,if requires convert_to_i32,dtype is int32,else,dtype is"
    " float\n"
    "        the memory is allocated by python,so can reduce one memory copy,but the shape"
    " should be match with c++\n"
    "        this is low level api,if you do not know the detail,recommend use simple api!\n"
    "    polygon_category:PolygonCategory enum,can be nuclei or cell\n"
    "    chunk_index:int,which chunk you want to get\n"
    "    convert_to_i32:bool,if true,return int32,else return float polygon\n"
    "    round_policy:if specify convert_to_i32,we will round the float,support round"
    " lower,round upper,round nearest!\n"
    "    check_npy:bool,if True,we will check the dtype and shape from the numpy,recommend"
    " True for you,False is faster but unsafe!\n"
    "Returns:\n"
    "    bool:if true,means success!\n";
// Also attached to get_npy_polygon_directly.
constexpr const char* get_npy_polygon =
    "\n"
    "get the detected polygon of all chunks\n"
    "Args:\n"
    "    polygon_category:PolygonCategory enum,can be nuclei or cell!\n"
    "    convert_to_i32:bool,if true,return int32,else return float polygon\n"
    "    round_policy:if specify convert_to_i32,we will round the float,support round"
    " lower,round upper,round nearest!\n"
    "Returns:\n"
    "    bool:if true,means success!\n";
constexpr const char* get_successful_chunks =
    "\n"
    "get the finished chunks\n"
    "Returns:\n"
    "    a list of chunk_index,the index is finished chunk index!\n";
constexpr const char* get_failed_chunks =
    "\n"
    "get the failed chunks\n"
    "Returns:\n"
    "    a list of failed chunk index...\n";
constexpr const char* get_cancelled_chunks =
    "\n"
    "get the cancelled chunks\n"
    "Returns:\n"
    "    a list of failed chunks\n";
constexpr const char* get_finished_chunks =
    "\n"
    "get the finished chunks;\n"
    "Returns:\n"
    "    a list of finished chunks...\n";
constexpr const char* get_polygon_size_by_chunk =
    "\n"
    "get the polygon size by specify chunk\n"
    "Args:\n"
    "    chunk_index:if chunk_index >=n_chunks,return 0\n"
    "    polygon_category:enum nuclei or cell!\n"
    "Returns:\n"
    "    the polygon size of the chunk!\n";
constexpr const char* get_chunk_info =
    "\n"
    "get the chunk info with specify chunk index!\n"
    "Args:\n"
    "    chunk_index:int,the index of chunk,be sure < n_chunks\n"
    "Returns:\n"
    "    a chunk info struct!\n"
    "    the define of ChunkInfo is:\n"
    "    ChunkIno {\n"
    "        uint32_t chunk_index;\n"
    "        uint32_t xi;\n"
    "        uint32_t yi;\n"
    "        uint32_t x1;\n"
    "        uint32_t y1;\n"
    "        uint32_t rw;\n"
    "        uint32_t rh;\n"
    "        }\n";
constexpr const char* run =
    "\n"
    "run the cell watershed cell segmentation\n"
    "Args:\n"
    "    image:anythin which can convert to numpy.ndarray,should have dtype=np.uint8\n"
    "    is_brightfield:bool,whether a brightfield image\n"
    "    color_space_type:enum,the color space of image,like rgb,bgr,grayscal.etc...\n"
    "    image_type:enum,H&E or others...\n"
    "    stain_choice:enum,the statin choice of image...\n"
    "    exclude_DAB:bool,wheter to exclude the pixel from DAB stain\n"
    "    candidate_channel:if fail to apply color transform,use the candidate channel to"
    " detect!\n"
    "    watershed_params:the packed param of watershed....\n"
    "    downsample_factor:double,the downsample factor of image,default is 1.0\n"
    "    overlap:int,the overlap of tile\n"
    "    parallel:int,determin how many thread used for large image\n"
    "    numa_node:int,for unix like,to improve the mem access...\n"
    "Returns:\n"
    "    bool:if true,means success\n";
constexpr const char* run_with_async =
    "\n"
    "same as run func,but run in another thread,will return immediately\n"
    "you should invoke .wait to sync the task!\n";
// The docstring of get_chunk_running_flags, which is bound from the runner like the other getters.
constexpr const char* get_chunk_running_flags =
    "\n"
    "get the running status of each chunk,this is ordered,0,1,2,3 same as the chunk index...\n";
constexpr const char* get_chunk_alive_polygon_indexes =
    "get the alived indexes for specify chunk,this is not needed if running with single thread!";
constexpr const char* get_alive_polygon_indexes = "get all the alive polygon indexes....";
constexpr const char* get_chunk_polygon_shapes =
    "get the shape of polygons,then you can allocate the buffer with python,and not need  copy"
    " data from c++ to python,\n"
    "for large datas,this can imporve the performence!\n"
    "Args:\n"
    "    chunk_index:int,which chunk you want to get\n";
constexpr const char* get_polygon_shapes =
    "get the shape of polygons,then you can allocate the buffer with python,and not need  copy"
    " data from c++ to python,\n"
    "for large datas,this can imporve the performence!";
constexpr const char* get_n_chunks = "get the n_chunks of current running image...";
constexpr const char* get_x_chunks = "\"get the x_chunks(chunk along the width)\"";
constexpr const char* get_y_chunks = "\"get the y_chunks(chunk along the height)\"";
// Shown for is_success, which is bound to last_run_succeeded, so it also answers false while a run
// is in progress.
constexpr const char* is_success =
    "\n"
    "whether the running is success,if not run,will also return false\n"
    "    if exist failed chunk,also return false!\n";
// The member to poll during run_with_async, since is_finished takes no lock and is never refused.
constexpr const char* is_finished = "whether the run func finished,usually used in mt!";
constexpr const char* get_image_height =
    "\n"
    "get the height of current detect image!\n";
constexpr const char* get_image_width =
    "\n"
    "get the width of current detect image!\n";
constexpr const char* get_filled_mask =
    "\n"
    "get the filled mask,but this function will copy data from c++ -> python!\n"
    "Args:\n"
    "    fill_value:int,must be in 0~255,if not in this range,we will set it -> 255\n"
    "    polygon_category:nuceli or cell\n"
    "    round_policy:can be floor,round or ceil,default value is round!\n"
    "Retrusn:\n"
    "    filled_mask:a ndarray with uint8 dtype!\n";
constexpr const char* get_filled_mask_directly =
    "\n"
    "get the filled mask,the python must have the right shape,if not match,we will return"
    " false\n"
    "    you can use get_image_height/width to get the right shape of current detected image!\n"
    "Args:\n"
    "    mask:a ndarray with uint8\n"
    "    fill_value:int,should be between 0~255\n"
    "    is_initialized:bool,if false,we will fill zero with given array!\n"
    "    polygon_category:nuceli or cell!\n"
    "    round_policy:floor/round/ceil!\n"
    "Returns:\n"
    "    bool:if true means ok else means have some error!\n";
}  // namespace doc

// The run entries take the same thirteen arguments.
template <typename Method>
void def_run(py::class_<Runner>& runner, const char* name, Method method, const char* text) {
    // pybind11 pairs the py::arg names with the C++ parameters by position, so this list must keep
    // the order of run and run_with_async. The last two have defaults: a call passing the first
    // eleven arguments runs with release_allocate_buffer True and numa_node -1. The docstring text
    // goes last, after the arguments.
    runner.def(name, method, py::arg("image"), py::arg("is_brightfield"),
               py::arg("color_space_type"), py::arg("image_type"), py::arg("stain_choice"),
               py::arg("exclude_DAB"), py::arg("candidate_channel"), py::arg("watershed_params"),
               py::arg("downsample_factor"), py::arg("overlap"), py::arg("parallel"),
               py::arg("release_allocate_buffer") = true, py::arg("numa_node") = -1, text);
}

// clear, made without the interpreter lock; the last image's array goes once it is taken back.
void clear_without_gil(Runner& runner, bool release_memory) {
    // clear may wait for a run in progress, so it is made inside without_gil, as the header
    // requires; holding the lock there would also block any Python thread meanwhile.
    without_gil([&] { runner.clear(release_memory); });
    // Runs after without_gil has returned, so the interpreter lock is held again, as
    // release_input_array needs. Dropping the array may run Python code such as a finalizer, and
    // that code must find the runner's gate free.
    runner.release_input_array();
}

}  // namespace

void bind_runner_classes(py::module_& m) {
    // module_local keeps this registration private to this extension module, so another module
    // binding a type of the same name does not clash with it.
    py::class_<PreferChunkInfo>(m, "PreferChunkInfo", "", py::module_local())
        .def(py::init<>())
        .def(py::init([](std::uint32_t chunk_idx, std::uint32_t xi, std::uint32_t yi,
                         std::uint32_t x1, std::uint32_t y1, std::uint32_t rw, std::uint32_t rh) {
            // Aggregate initialisation follows the struct's field order, so the seven arguments
            // must stay in the order chunk_idx, xi, yi, x1, y1, rw, rh.
            return PreferChunkInfo{chunk_idx, xi, yi, x1, y1, rw, rh};
        }))
        .def_readwrite("chunk_idx", &PreferChunkInfo::chunk_idx)
        .def_readwrite("xi", &PreferChunkInfo::xi)
        .def_readwrite("yi", &PreferChunkInfo::yi)
        .def_readwrite("x1", &PreferChunkInfo::x1)
        .def_readwrite("y1", &PreferChunkInfo::y1)
        .def_readwrite("rw", &PreferChunkInfo::rw)
        .def_readwrite("rh", &PreferChunkInfo::rh);

    // Kept in a variable so that def_run can add the two run entries between the chains of .def
    // calls.
    py::class_<Runner> runner(m, "PyParallelWatershedCellRunner", doc::kClass, py::module_local());
    // pybind11 binds a free function whose first parameter is Runner& like a method, so
    // clear_without_gil is called with the Python object as that first argument.
    runner.def(py::init<>())
        .def("clear", &clear_without_gil, py::arg("release_memory"), doc::clear)
        .def("apply_transilation", &Runner::apply_transilation, py::arg("offset_x"),
             py::arg("offset_y"), doc::apply_transilation)
        .def("apply_scale", &Runner::apply_scale, py::arg("scale_value"), doc::apply_scale)
        .def("set_cancle", &Runner::set_cancle, doc::set_cancle)
        .def("has_cell", &Runner::has_cell, doc::has_cell)
        .def("has_nuclei", &Runner::has_nuclei, doc::has_nuclei)
        .def(
            "wait",
            [](Runner& r) {
                // wait blocks until the asynchronous run ends, so it is called inside without_gil,
                // as the header requires, letting other Python threads go on while it waits.
                without_gil([&] { r.wait(); });
                // With the lock held again and the run over, the run's array is dropped here
                // rather than left until the next run or clear.
                r.release_input_array();
            },
            doc::wait)
        .def("get_chunk_npy_polygon", &Runner::get_chunk_npy_polygon, py::arg("chunk_index"),
             py::arg("polygon_category"), py::arg("convert_to_i32"), py::arg("round_policy"),
             doc::get_chunk_npy_polygon)
        .def("get_chunk_npy_polygon_directly", &Runner::get_chunk_npy_polygon_directly,
             py::arg("npy_polygons"), py::arg("chunk_index"), py::arg("polygon_category"),
             py::arg("convert_to_i32"), py::arg("round_policy"), py::arg("check_npy") = true,
             doc::get_chunk_npy_polygon_directly)
        .def("get_npy_polygon", &Runner::get_npy_polygon, py::arg("polygon_category"),
             py::arg("convert_to_i32"), py::arg("round_policy"), doc::get_npy_polygon)
        .def("get_npy_polygon_directly", &Runner::get_npy_polygon_directly, py::arg("npy_polygons"),
             py::arg("polygon_category"), py::arg("convert_to_i32"), py::arg("round_policy"),
             py::arg("check_npy") = true, doc::get_npy_polygon)
        .def("get_successful_chunks", &Runner::get_successful_chunks, doc::get_successful_chunks)
        .def("get_failed_chunks", &Runner::get_failed_chunks, doc::get_failed_chunks)
        .def("get_cancelled_chunks", &Runner::get_cancelled_chunks, doc::get_cancelled_chunks)
        .def("get_finished_chunks", &Runner::get_finished_chunks, doc::get_finished_chunks)
        .def("get_polygon_size_by_chunk", &Runner::get_polygon_size_by_chunk,
             py::arg("chunk_index"), py::arg("polyogn_category"), doc::get_polygon_size_by_chunk)
        .def("get_chunk_info", &Runner::get_chunk_info, doc::get_chunk_info);
    // Registered through def_run so both entries take the same keyword names and defaults; run
    // returns only after the detection, run_with_async at once.
    def_run(runner, "run", &Runner::run, doc::run);
    def_run(runner, "run_with_async", &Runner::run_with_async, doc::run_with_async);
    // is_success is bound to last_run_succeeded, not to the base's check, so Python sees false
    // while a run is in progress. get_image_height and get_image_width are wrapped in without_gil
    // because the header calls for them without the interpreter lock. get_filled_mask defaults
    // round_policy to RoundNearest, while get_filled_mask_directly takes it explicitly.
    // release_resource_and_buffer is clear with release_memory defaulting to true.
    runner
        .def("get_chunk_running_flags", &Runner::get_chunk_running_flags,
             doc::get_chunk_running_flags)
        .def("get_chunk_alive_polygon_indexes", &Runner::get_chunk_alive_polygon_indexes,
             py::arg("chunk_index"), doc::get_chunk_alive_polygon_indexes)
        .def("get_alive_polygon_indexes", &Runner::get_alive_polygon_indexes,
             doc::get_alive_polygon_indexes)
        .def("get_chunk_polygon_shapes", &Runner::get_chunk_polygon_shapes, py::arg("chunk_index"),
             py::arg("polygon_category"), doc::get_chunk_polygon_shapes)
        .def("get_polygon_shapes", &Runner::get_polygon_shapes, py::arg("polygon_category"),
             doc::get_polygon_shapes)
        .def("get_n_chunks", &Runner::get_n_chunks, doc::get_n_chunks)
        .def("get_x_chunks", &Runner::get_x_chunks, doc::get_x_chunks)
        .def("get_y_chunks", &Runner::get_y_chunks, doc::get_y_chunks)
        .def("is_success", &Runner::last_run_succeeded, doc::is_success)
        .def("is_finished", &Runner::is_finished, doc::is_finished)
        // Registered a second time on purpose: callers read two identical overloads in the help
        // text, and the first one always wins.
        .def("clear", &clear_without_gil, py::arg("release_memory"), doc::clear)
        .def("release_resource_and_buffer", &clear_without_gil, py::arg("release_memory") = true,
             doc::clear)
        .def(
            "get_image_height",
            [](const Runner& r) { return without_gil([&] { return r.get_image_height(); }); },
            doc::get_image_height)
        .def(
            "get_image_width",
            [](const Runner& r) { return without_gil([&] { return r.get_image_width(); }); },
            doc::get_image_width)
        .def("get_filled_mask", &Runner::get_filled_mask, py::arg("fill_value"),
             py::arg("polygon_category"),
             py::arg("round_policy") = FloatPolygonRounPolicy::RoundNearest, doc::get_filled_mask)
        .def("get_filled_mask_directly", &Runner::get_filled_mask_directly, py::arg("mask"),
             py::arg("fill_value"), py::arg("is_initialized"), py::arg("polygon_category"),
             py::arg("round_policy"), doc::get_filled_mask_directly);
}

}  // namespace telv::segmentation::python
