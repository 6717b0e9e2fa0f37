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
#include "utils/log_site.h"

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
// interpreter lock held and the gate free: the caller's code its last reference may run (a
// finalizer of the image) can call the runner back.
//
// The base's run entries and driver (run over an ImageMat, run_impl over a float plane) are
// hidden on purpose by the Python ones of the same names: they would bypass the gate that keeps
// a run and the getters apart.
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
    // ExceedMaxSupportedSize for a dimension beyond int32 or a downsample factor that is not
    // finite as a float, InvalidMatShape, InvalidDtype, InvalidTileError,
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
    // Lets go of the numpy array of the last run once no run is in progress, after leaving the
    // gate (see take_input). Needs the interpreter lock.
    void release_input_array();

    // --- run driver --------------------------------------------------------------------------

    // Called once begin_run has accepted the run and reset the results. Detects over the image
    // that input_image borrows and leaves polygons, alive flags and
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
    // fill_value (255 when outside 0..255) inside. Vertices are rounded by round_policy
    // (RoundLower, RoundNearest; anything else as RoundUpper); pixels are filled when their
    // centre lies inside. An empty (0,) array when nothing can be painted.
    pybind11::array get_filled_mask(int fill_value, PolygonCategory polygon_category,
                                    FloatPolygonRounPolicy round_policy);
    // The same painted into the caller's 2-d uint8 mask (writeable, C-contiguous), all of whose
    // rows x columns bytes are cleared first unless is_initialized. A mask of another shape than
    // the image is accepted with a warning (after apply_scale or apply_transilation the
    // polygons may need a larger one) and painted over its own extent, clipped to it. False,
    // with the mask untouched, on a refusal (no run, not uint8, not 2-d, not writeable or not
    // C-contiguous, no polygons, flags out of step, a NaN vertex).
    bool get_filled_mask_directly(pybind11::array& mask, int fill_value, bool is_initialized,
                                  PolygonCategory polygon_category,
                                  FloatPolygonRounPolicy round_policy);

    // --- small getters and transforms --------------------------------------------------------

    // Whether the last run left cell (nuclei) polygon lists: false on a fresh or cleared runner,
    // while a run is in progress (refused, logged) and, for cells, after a run without
    // cell_expansion_radius > 0.
    bool has_cell() const;
    bool has_nuclei() const;
    // Chunks of the last run: tiles along the width x along the height (1 x 1 for a run in one
    // piece or a refused run, 0 x 0 before any run, after clear and, refused and logged, while
    // a run is in progress).
    std::uint32_t get_n_chunks() const;
    std::uint32_t get_x_chunks() const;
    std::uint32_t get_y_chunks() const;
    // Whether the last run has ended, however it ended; never refused, takes no lock, so it is
    // the member to poll during an asynchronous run. Lets go of a finished run's array.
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
    std::vector<std::size_t> get_successful_chunks() const;
    std::vector<std::size_t> get_failed_chunks() const;
    std::vector<std::size_t> get_cancelled_chunks() const;
    std::vector<std::size_t> get_finished_chunks() const;
    // Adds non-negative offsets to / multiplies by a finite positive scale every stored vertex,
    // in single precision; anything else, and a scale that would carry a vertex beyond float
    // range, is logged and changes nothing. They write what every getter reads, so they take
    // owner rights, not reading rights: they wait for the getters in and are refused (logged)
    // while a run or a clear owns the runner.
    void apply_transilation(int offset_x, int offset_y);
    void apply_scale(float scale_value);
    // The base's is_success, and false while a run is in progress: its statuses are not final
    // (and right after its start there are none, which would read as success).
    bool last_run_succeeded() const;

private:
    // Per chunk, the positions of the polygons an export takes (see export_selection).
    using Selection = std::vector<std::vector<std::size_t>>;

    // Leaves the one-tile result of a run that stopped before its tiles: one status `code`, one
    // empty nuclei list (and one empty cell list with need_cells), a 1 x 1 grid.
    void record_run_failure(ErrorCode code, bool need_cells);
    // Lets input_image borrow the array's pixels (interpreter lock held); false after
    // record_run_failure with the reason.
    bool check_and_convert_py_image(pybind11::array& image, bool has_cell);
    // Takes the borrowed array out and drops the pointer into its pixels; the image's shape
    // stays for the getters. Interpreter lock held, no run in progress. The caller drops the
    // array only once it holds no right on the gate: the last reference may run Python code (a
    // finalizer of the image) that calls this runner and would wait for the gate forever.
    pybind11::object take_input() noexcept;
    // Owns the gate once the run in progress, if any, is over, with no array of an earlier run
    // left: each is taken out and dropped with the gate free, then owning starts over, since the
    // code the drop ran may have started a run. Interpreter lock held.
    void own_without_input();
    // Empties the results and the tile layout and lowers the cancel flag; no run in progress.
    void reset_results();
    // False after record_run_failure(NotSupportedColorSpace) when the colour space is not RGB,
    // BGR or GrayScale (logged for `caller`).
    bool accept_color_space(ImageColorSpaceType color_space_type, bool need_cells,
                            const char* caller);
    // The entry half both run forms share, on the caller's thread with the interpreter lock
    // held: waits for a run in progress, lets go of the last run's array, resets, checks the
    // colour space and the array, and marks the run in progress. False (the run ended with its
    // failure result) on a refusal.
    bool begin_run(pybind11::array& image, ImageColorSpaceType color_space_type, bool need_cells,
                   const char* caller, bool log_lock);
    // Reading rights on the state for one getter; refused (with a warning naming `caller`)
    // while a run or a clear owns it.
    RunGate::Reader read_state(const char* caller) const;
    // Owner rights for one transform, once the readers are out; refused (the same warning)
    // while a run or a clear owns the runner. Interpreter lock held: the readers it waits for
    // never need it to finish.
    RunGate::Owner change_state(const char* caller);
    // The polygon lists of a category (Nuclei, or the cells for every other value).
    const std::vector<watershed_cell_detection::PmrFloatPolygons>& polygons_of(
        PolygonCategory category) const;
    // The one rule for which polygons of `category` every export, shape list and mask covers,
    // as positions per chunk (the stored alive indexes, or built in `scratch`): after a run in
    // one piece every polygon of its one chunk; after a tiled run the alive nuclei, or the cells
    // whose nucleus is alive (by the cell-to-nucleus record).
    const Selection& export_selection(PolygonCategory category, Selection& scratch) const;
    // The _directly exports of chunks [chunk_begin, chunk_end) of `polygon_category` into the
    // caller's arrays, after their gate and notice: false, with `no_chunks_text` logged as the
    // caller's record, when the category has no chunks.
    bool export_directly(std::vector<pybind11::array>& npy_polygons,
                         PolygonCategory polygon_category, std::size_t chunk_begin,
                         std::size_t chunk_end, const char* no_chunks_text, bool convert_to_i32,
                         FloatPolygonRounPolicy round_policy, bool check_npy,
                         utils::log::LogSite site = utils::log::LogSite::here()) const;
    // Paints into `mask` (checked here) the polygons an export of `category` takes.
    bool get_filled_mask_impl(pybind11::array& mask, int fill_value, bool is_initialized,
                              PolygonCategory polygon_category,
                              FloatPolygonRounPolicy round_policy);
    // Every refusal of a mask export, before anything is written (each logged): no image, an
    // array that is not a writeable C-contiguous 2-d uint8 one with int32 extents, no polygons,
    // flags out of step, a selected position outside its chunk, a NaN vertex. `mask` becomes
    // the array numpy made of it; `targets` the polygons to paint, in painting order.
    bool checked_mask(pybind11::array& mask, PolygonCategory polygon_category,
                      std::vector<const watershed_cell_detection::PmrFloatPolygon*>& targets) const;
    // Clears the mask's own rows x columns bytes unless is_initialized, then fills every target
    // with `value` into a view of the mask's own shape (clipped to it), vertices rounded by
    // `policy`. A tiled run's painting logs the policy.
    static void paint_selection(
        pybind11::array& mask,
        const std::vector<const watershed_cell_detection::PmrFloatPolygon*>& targets,
        std::uint8_t value, bool is_initialized, FloatPolygonRounPolicy policy, bool tiled);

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
