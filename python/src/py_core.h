#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/mat.h"
#include "core/status.h"
#include "run_gate.h"
#include "segmentation/color_transform.h"
#include "segmentation/parallel_watershed_cell_detection.h"
#include "segmentation/polygon_types.h"
#include "segmentation/tile_util.h"
#include "segmentation/watershed_running_params.h"

namespace telv::segmentation::python {

// Where one chunk of the last run lies: its index (chunks are numbered row by row), its column
// and row in the tile grid, and its rectangle in image pixels, overlap included.
struct PreferChunkInfo {
    std::uint32_t chunk_idx = 0;
    std::uint32_t xi = 0;
    std::uint32_t yi = 0;
    std::uint32_t x1 = 0;
    std::uint32_t y1 = 0;
    std::uint32_t rw = 0;
    std::uint32_t rh = 0;
};

// The detector as Python drives it: numpy images in, numpy polygons, indexes, shapes and masks
// out. Adds to the base runner the borrowed input image, its own run driver (synchronous or on
// a thread of its own, cancellable between tiles) and the exports.
//
// One run at a time. A run, a clear or a release waits for the run in progress; while a run is
// in progress every getter, export and transform refuses (logged, with an empty result) except
// the chunk statuses, which show the run's progress, and set_cancle, is_finished and wait. The
// numpy array a run reads is kept alive by the runner until the run is over and let go with the
// interpreter lock held.
//
// Threads: the caller's (entries, getters: interpreter lock held unless stated), at most one
// asynchronous run thread, and the tiled runs' pool workers. Neither of the last two touches a
// Python object.
class PyParallelWatershedCellRunner
    : public parallel_watershed_cell_detection::ParallelWatershedCellRunnerBase {
public:
    using ImageColorSpaceType = color_transform::ImageColorSpaceType;
    using ColorImageType = color_transform::ColorImageType;
    using StainChoiceType = color_transform::StainChoiceType;
    using FloatPolygonRounPolicy = watershed_cell_detection::FloatPolygonRounPolicy;
    using TileRect = tile_util::TileRect;
    using TileIndex = tile_util::TileIndex;

    PyParallelWatershedCellRunner() = default;
    // Waits for a run in progress, then frees everything. Called with the interpreter lock held
    // (the run never takes it).
    ~PyParallelWatershedCellRunner() override;

    // --- run entries, waiting, cancelling, clearing -----------------------------------------

    // Detects nuclei (and cells when watershed_params.cell_expansion_radius > 0) in `image`, a
    // C-contiguous uint8 numpy array of shape (height, width) or (height, width, channels),
    // borrowed without a copy. Images up to 4096 x 4096 pixels run in one piece on this thread;
    // larger ones in tiles of 2048 plus `overlap` on min(tiles, parallel, hardware threads)
    // workers. Never raises for bad input: a refused input or a failed set-up leaves one status
    // (NotSupportedColorSpace, ConvertNumpyError, UnexpectedMatLayout, InvalidMatDimension,
    // ExceedMaxSupportedSize, InvalidMatShape, InvalidDtype, InvalidTileError,
    // InitializeChunkResourceError, or the conversion's code); otherwise one status per tile.
    // Called with the interpreter lock held; releases it for the run itself.
    void run(pybind11::array& image, bool is_brightfield, ImageColorSpaceType color_space_type,
             ColorImageType image_type, StainChoiceType stain_choice, bool exclude_DAB,
             int candidate_channel,
             const watershed_cell_detection::WatershedRunningParams& watershed_params,
             double downsample_factor, std::size_t overlap, std::size_t parallel,
             bool release_allocate_buffer, int numa_node);
    // The same checks, then the run on a thread of its own; returns at once. The parameters are
    // copied, so the caller's objects may change meanwhile.
    void run_with_async(pybind11::array& image, bool is_brightfield,
                        ImageColorSpaceType color_space_type, ColorImageType image_type,
                        StainChoiceType stain_choice, bool exclude_DAB, int candidate_channel,
                        const watershed_cell_detection::WatershedRunningParams& watershed_params,
                        double downsample_factor, std::size_t overlap, std::size_t parallel,
                        bool release_allocate_buffer, int numa_node);
    // Blocks until the last asynchronous run has ended. Called without the interpreter lock.
    void wait();
    // Tiles taken after this call are marked TaskIsCancelled; safe from any thread.
    void set_cancle();
    // Forgets the last run's results (waiting for a run in progress first) and, with
    // release_memory, frees the work buffers, polygon stores and outline buffers. Called without
    // the interpreter lock.
    void clear(bool release_memory);
    // Lets go of the numpy array of the last run once no run is in progress. Needs the
    // interpreter lock.
    void release_input_array();

    // --- run driver --------------------------------------------------------------------------

    // Detects over the image that input_image borrows and leaves polygons, alive flags and
    // indexes, the tile layout and one status per tile. Never throws a std::exception: one that
    // escapes is logged and leaves RuntimeError for the tiles it kept from running. The thread
    // that calls it raises `finished` when it returns, together with the end of the run.
    void run_impl(bool is_brightfield, ImageColorSpaceType color_space_type,
                  ColorImageType image_type, StainChoiceType stain_choice, bool exclude_DAB,
                  int candidate_channel,
                  const watershed_cell_detection::WatershedRunningParams& watershed_params,
                  double downsample_factor, std::size_t overlap, std::size_t parallel,
                  bool release_allocate_buffer, int numa_node);

    // --- polygon export (alive nuclei; cells whose nucleus is alive) ---------------------------

    // New arrays: one (n, 2) array per polygon of one chunk or of all chunks, float32 or, with
    // convert_to_i32, int32 rounded by round_policy (RoundUpper, RoundLower or RoundNearest;
    // anything else, or a NaN vertex, exports nothing). An empty list on any failure.
    std::vector<pybind11::array> get_chunk_npy_polygon(std::size_t chunk_index,
                                                       PolygonCategory polygon_category,
                                                       bool convert_to_i32,
                                                       FloatPolygonRounPolicy round_policy) const;
    std::vector<pybind11::array> get_npy_polygon(PolygonCategory polygon_category,
                                                 bool convert_to_i32,
                                                 FloatPolygonRounPolicy round_policy) const;
    // The same written into the caller's arrays, one per polygon in export order. Every array
    // must be writeable, C-contiguous and hold the polygon's rows; check_npy also demands the
    // exact dtype and shape (n, 2). False, with every array untouched, on any refusal.
    bool get_chunk_npy_polygon_directly(std::vector<pybind11::array>& npy_polygons,
                                        std::size_t chunk_index, PolygonCategory polygon_category,
                                        bool convert_to_i32, FloatPolygonRounPolicy round_policy,
                                        bool check_npy) const;
    bool get_npy_polygon_directly(std::vector<pybind11::array>& npy_polygons,
                                  PolygonCategory polygon_category, bool convert_to_i32,
                                  FloatPolygonRounPolicy round_policy, bool check_npy) const;
    // uint64 vertex counts of the exported polygons; shape (0,) when there are none.
    pybind11::array get_chunk_polygon_shapes(std::size_t chunk_index,
                                             PolygonCategory polygon_category) const;
    pybind11::array get_polygon_shapes(PolygonCategory polygon_category) const;
    // uint64 indexes of the alive nuclei, each a position in its own chunk's list.
    pybind11::array get_chunk_alive_polygon_indexes(std::size_t chunk_index) const;
    pybind11::array get_alive_polygon_indexes() const;

    // --- masks -----------------------------------------------------------------------------

    // A new (height, width) uint8 mask of the last image, 0 outside the exported polygons and
    // fill_value (255 when outside 0..255) inside; an empty (0,) array when nothing can be
    // painted.
    pybind11::array get_filled_mask(int fill_value, PolygonCategory polygon_category,
                                    FloatPolygonRounPolicy round_policy);
    // The same painted into the caller's 2-d uint8 mask (writeable, C-contiguous), cleared first
    // unless is_initialized. A mask of another shape is painted where it overlaps the image.
    bool get_filled_mask_directly(pybind11::array& mask, int fill_value, bool is_initialized,
                                  PolygonCategory polygon_category,
                                  FloatPolygonRounPolicy round_policy);

    // --- small getters and transforms --------------------------------------------------------

    bool has_cell() const;
    bool has_nuclei() const;
    std::uint32_t get_n_chunks() const;
    std::uint32_t get_x_chunks() const;
    std::uint32_t get_y_chunks() const;
    bool is_finished();
    // Size of the last borrowed image; 0 before any run. Called without the interpreter lock.
    std::int32_t get_image_height() const;
    std::int32_t get_image_width() const;
    // Every polygon of one chunk, alive or not; 0 (logged) for a chunk that does not exist.
    std::size_t get_polygon_size_by_chunk(std::size_t chunk_index,
                                          PolygonCategory polyogn_category) const;
    // All fields 0 for a chunk the last run does not have.
    PreferChunkInfo get_chunk_info(std::size_t index) const;
    // Chunk indexes by status: Ok; anything but Ok, TaskIsCancelled and Unknown;
    // TaskIsCancelled (only when a cancel was requested); anything but Unknown. These and the
    // two below also answer while a run is in progress, from the statuses stored so far (a
    // chunk not yet run is Unknown), so that a caller can follow its progress.
    std::vector<std::size_t> get_successful_chunks();
    std::vector<std::size_t> get_failed_chunks();
    std::vector<std::size_t> get_cancelled_chunks();
    std::vector<std::size_t> get_finished_chunks();
    // Adds non-negative offsets to / multiplies by a finite positive scale every stored vertex,
    // in single precision; anything else is logged and changes nothing.
    void apply_transilation(int offset_x, int offset_y);
    void apply_scale(float scale_value);
    // The base's answers, read under chunk_mutex.
    bool is_success();
    std::vector<ErrorCode> get_chunk_running_flags();

private:
    // The conversion arguments every tile task of a run reads.
    struct ChunkPreprocessArgs {
        bool exclude_DAB;
        bool is_brightfield;
        ImageColorSpaceType color_space_type;
        ColorImageType image_type;
        StainChoiceType stain_choice;
        std::int32_t candidate_channel;
    };
    // Per chunk, the positions of the polygons an export takes (see export_selection).
    using Selection = std::vector<std::vector<std::size_t>>;

    // chunk_status may be read while a run is in progress: it is changed under chunk_mutex only.
    void store_status(std::size_t chunk, ErrorCode code);
    void reset_state();
    // Leaves the one-tile result of a run that stopped before its tiles: one status `code`, one
    // empty nuclei list (and one empty cell list with need_cells), a 1 x 1 grid.
    void record_run_failure(ErrorCode code, bool need_cells);
    // Lets input_image borrow the array's pixels (interpreter lock held); false after
    // record_run_failure with the reason.
    bool check_and_convert_py_image(pybind11::array& image, bool has_cell);
    // The entry half both run forms share, on the caller's thread with the interpreter lock
    // held: waits for a run in progress, resets, checks the colour space and the array, and
    // marks the run in progress. False (the run ended with its failure result) on a refusal.
    bool begin_run(pybind11::array& image, ImageColorSpaceType color_space_type, bool need_cells,
                   const char* caller, bool log_lock);
    void run_single_piece(const ChunkPreprocessArgs& args,
                          const watershed_cell_detection::WatershedRunningParams& params,
                          double downsample_factor, bool need_cells, bool release_allocate_buffer);
    void run_tiles(const ChunkPreprocessArgs& args,
                   const watershed_cell_detection::WatershedRunningParams& params,
                   double downsample_factor, std::size_t overlap, std::size_t parallel,
                   bool need_cells, bool release_allocate_buffer, int numa_node,
                   std::size_t& status_count);
    // One pool task: takes the next tile, converts it into the worker's tile buffer and runs the
    // pipeline on it.
    void range_task_impl(const watershed_cell_detection::WatershedRunningParams& params,
                         bool is_brightfield, ImageColorSpaceType color_space_type,
                         ColorImageType image_type, StainChoiceType stain_choice, bool exclude_DAB,
                         int candidate_channel, float downsample_factor, std::size_t worker_index);

    // Reading rights on the state for one getter; refused (with a warning naming `caller`)
    // while a run or a clear owns it.
    RunGate::Reader read_state(const char* caller) const;
    // The polygon lists of a category (Nuclei, or the cells for every other value).
    const std::vector<watershed_cell_detection::PmrFloatPolygons>& polygons_of(
        PolygonCategory category) const;
    // Per chunk, the positions an export of `category` takes after a tiled run: the alive
    // nuclei, or the cells whose nucleus is alive (by the cell-to-nucleus record).
    const Selection& export_selection(PolygonCategory category, Selection& cells) const;
    // Paints into `mask` (checked here) the polygons an export of `category` takes.
    bool get_filled_mask_impl(pybind11::array& mask, int fill_value, bool is_initialized,
                              PolygonCategory polygon_category,
                              FloatPolygonRounPolicy round_policy);

    // Fields the Python runner adds to the base.
    core::mat::ImageMat<std::uint8_t> input_image;
    std::future<void> async_task;
    std::vector<TileRect> chunk_rects;
    std::vector<TileIndex> chunk_grid;
    std::int32_t x_chunks = 0;
    std::int32_t y_chunks = 0;
    std::atomic<bool> cancel_flag{false};
    std::atomic<bool> finished{false};

    // The array input_image borrows from, kept until the run is over.
    pybind11::object input_array;
    // Guards async_task, which wait() and a new asynchronous entry may reach from two threads.
    std::mutex async_mutex;
    // Owned by a run from its entry's checks to its last write, and by clear; read by getters.
    mutable RunGate gate;
};

}  // namespace telv::segmentation::python
