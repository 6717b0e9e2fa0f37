// Run entries of the Python runner: the numpy input check, the synchronous and asynchronous
// starts, waiting, cancelling, clearing and destruction.

#include <utility>

#include "numpy_helpers.h"
#include "py_core.h"
#include "utils/logger.h"

namespace telv::segmentation::python {

namespace py = pybind11;
using watershed_cell_detection::wants_cells;
using watershed_cell_detection::WatershedRunningParams;

PyParallelWatershedCellRunner::~PyParallelWatershedCellRunner() {
    {
        std::lock_guard<std::mutex> lock(async_mutex);
        if (async_task.valid()) async_task.wait();
    }
    chunk_grid.clear();
    chunk_rects.clear();
}

void PyParallelWatershedCellRunner::record_run_failure(ErrorCode code, bool need_cells) {
    x_chunks = 1;
    y_chunks = 1;
    // Polygons go before the arenas that served them.
    nuclei_polygons.clear();
    nuclei_polygons.resize(1);
    release_polygons(PolygonCategory::Cell);
    if (need_cells) {
        cell_polygons.resize(1);
        cell_nuclei_indexes.resize(1);
    }
    record_setup_failure(code);
}

bool PyParallelWatershedCellRunner::accept_color_space(ImageColorSpaceType color_space_type,
                                                       bool need_cells, const char* caller) {
    if (color_space_type == ImageColorSpaceType::RGB ||
        color_space_type == ImageColorSpaceType::BGR ||
        color_space_type == ImageColorSpaceType::GrayScale)
        return true;
    TELV_LOG_FOR(caller, spdlog::level::info, "given color space type is not supported!");
    record_run_failure(ErrorCode::NotSupportedColorSpace, need_cells);
    return false;
}

void PyParallelWatershedCellRunner::reset_results() {
    initialize_state();
    chunk_rects.clear();
    chunk_grid.clear();
    cancel_flag.store(false);
}

bool PyParallelWatershedCellRunner::check_and_convert_py_image(py::array& image, bool has_cell) {
    const ErrorCode code = borrow_image_array(image, input_image);
    if (code != ErrorCode::Ok) {
        record_run_failure(code, has_cell);
        return false;
    }
    // The pixels are read until the run is over: the array must live that long, whatever the
    // caller does with it meanwhile.
    input_array = image;
    return true;
}

bool PyParallelWatershedCellRunner::begin_run(py::array& image,
                                              ImageColorSpaceType color_space_type, bool need_cells,
                                              const char* caller, bool log_lock) {
    own_without_input();
    // The cancel flag is lowered here, on the caller's thread, so that a set_cancle() right after
    // an asynchronous start cancels that run instead of being lowered by the run's own thread.
    reset_results();
    finished.store(false);
    bool accepted = false;
    try {
        if (accept_color_space(color_space_type, need_cells, caller)) {
            if (log_lock)
                TELV_LOG_FOR(caller, spdlog::level::info,
                             "hold the python gil to process python object!");
            accepted = check_and_convert_py_image(image, need_cells);
        }
    } catch (...) {
        // A buffer numpy refuses reaches the caller as its exception; the run is over, and
        // failed: without a status the reset state would read as a success.
        const RunGate::Handover run_over(gate, finished);
        record_run_failure(ErrorCode::RuntimeError, need_cells);
        throw;
    }
    if (!accepted) gate.disown(&finished);
    return accepted;
}

void PyParallelWatershedCellRunner::run(
    py::array& image, bool is_brightfield, ImageColorSpaceType color_space_type,
    ColorImageType image_type, StainChoiceType stain_choice, bool exclude_DAB,
    int candidate_channel, const WatershedRunningParams& watershed_params, double downsample_factor,
    std::size_t overlap, std::size_t parallel, bool release_allocate_buffer, int numa_node) {
    // Another Python thread may change the caller's object while the lock is released.
    const WatershedRunningParams params = watershed_params;
    if (!begin_run(image, color_space_type, wants_cells(params), __func__, true)) return;
    TELV_LOG_INFO("release the gil...");
    without_gil([&] {
        const RunGate::Handover run_over(gate, finished);
        run_impl(is_brightfield, color_space_type, image_type, stain_choice, exclude_DAB,
                 candidate_channel, params, downsample_factor, overlap, parallel,
                 release_allocate_buffer, numa_node);
    });
    release_input_array();
}

void PyParallelWatershedCellRunner::run_with_async(
    py::array& image, bool is_brightfield, ImageColorSpaceType color_space_type,
    ColorImageType image_type, StainChoiceType stain_choice, bool exclude_DAB,
    int candidate_channel, const WatershedRunningParams& watershed_params, double downsample_factor,
    std::size_t overlap, std::size_t parallel, bool release_allocate_buffer, int numa_node) {
    TELV_LOG_INFO("run with async,please invoke wait or use is_finished to sync the task!");
    const WatershedRunningParams params = watershed_params;
    if (!begin_run(image, color_space_type, wants_cells(params), __func__, false)) return;
    TELV_LOG_INFO("release the gil,so other python can use mt to run...");
    without_gil([&] {
        std::lock_guard<std::mutex> lock(async_mutex);
        try {
            // The previous run's thread has ended its run (begin_run waited for it); dropping
            // its future only joins it.
            async_task =
                std::async(std::launch::async,
                           [this, is_brightfield, color_space_type, image_type, stain_choice,
                            exclude_DAB, candidate_channel, params, downsample_factor, overlap,
                            parallel, release_allocate_buffer, numa_node] {
                               const RunGate::Handover run_over(gate, finished);
                               run_impl(is_brightfield, color_space_type, image_type, stain_choice,
                                        exclude_DAB, candidate_channel, params, downsample_factor,
                                        overlap, parallel, release_allocate_buffer, numa_node);
                           });
        } catch (...) {
            // No thread: the run ends here, failed.
            const RunGate::Handover run_over(gate, finished);
            record_run_failure(ErrorCode::RuntimeError, wants_cells(params));
            throw;
        }
    });
}

void PyParallelWatershedCellRunner::wait() {
    std::lock_guard<std::mutex> lock(async_mutex);
    if (!async_task.valid()) {
        TELV_LOG_INFO("there is not any async task,so no need to wait!");
        return;
    }
    TELV_LOG_INFO("wait the async task....");
    async_task.wait();
}

void PyParallelWatershedCellRunner::set_cancle() {
    TELV_LOG_INFO(
        "set early stop with true,we will waiting the running task,and not run the remain "
        "tasks...");
    std::lock_guard<std::mutex> lock(chunk_mutex);
    cancel_flag.store(true);
}

void PyParallelWatershedCellRunner::clear(bool release_memory) {
    gate.own();
    reset_results();
    x_chunks = 0;
    y_chunks = 0;
    if (release_memory) ParallelWatershedCellRunnerBase::release_resource_and_buffer();
    gate.disown();
}

py::object PyParallelWatershedCellRunner::take_input() noexcept {
    // The pixels are no longer ours to read; the shape stays for the getters.
    input_image.data = nullptr;
    return std::move(input_array);
}

void PyParallelWatershedCellRunner::own_without_input() {
    for (;;) {
        // A run in progress (asynchronous, or started by another Python thread) ends before
        // this one touches anything; it needs no interpreter lock to get there.
        without_gil([this] { gate.own(); });
        py::object last_array = take_input();
        if (!last_array) return;
        gate.disown();
        // last_array goes here, with the gate free.
    }
}

void PyParallelWatershedCellRunner::release_input_array() {
    py::object last_array;
    // Reading rights suffice to take it: they keep a run, the only reader of the pixels, out,
    // and the two fields take_input changes are touched only with the interpreter lock held.
    if (const RunGate::Reader reading = gate.try_read()) last_array = take_input();
    // last_array goes here, once the reading rights are given back.
}

namespace {

void log_run_in_progress(const char* caller) {
    TELV_LOG_FOR(caller, spdlog::level::warn,
                 "a run is in progress,wait for it before reading or changing its results!");
}

}  // namespace

RunGate::Reader PyParallelWatershedCellRunner::read_state(const char* caller) const {
    RunGate::Reader reading = gate.try_read();
    if (!reading) log_run_in_progress(caller);
    return reading;
}

RunGate::Owner PyParallelWatershedCellRunner::change_state(const char* caller) {
    RunGate::Owner owning = gate.try_own();
    if (!owning) log_run_in_progress(caller);
    return owning;
}

}  // namespace telv::segmentation::python
