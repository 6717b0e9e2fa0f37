#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "core/mat.h"
#include "core/status.h"
#include "segmentation/color_transform.h"
#include "segmentation/polygon_types.h"
#include "segmentation/watershed_running_params.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

// The detector: owns everything a run produces (per-chunk nuclei and cell polygons, alive flags,
// statuses) and the memory runs reuse (per-worker scratch, per-chunk polygon arenas). A chunk
// is one tile of a tiled run, or the whole image of a run in one piece; chunks are numbered row
// by row. A worker is one thread of a tiled run's pool, numbered by the index the pool passes.
//
// One run at a time: the state operations, the counters and the getters take no lock and must
// not overlap a run. The mutex only guards the chunk counter the tasks of a run share (a
// derived runner may guard its cancel flag with it too).
class ParallelWatershedCellRunnerBase {
public:
    using ErrorCode = core::base::Status::ErrorCode;
    using PolygonCategory = watershed_cell_detection::PolygonCategory;
    using PolygonsSizeInfo = watershed_cell_detection::PolygonsSizeInfo;
    using PolygonAliveStatus = internal::PolygonAliveStatus;
    using PmrFloatPolygons = watershed_cell_detection::PmrFloatPolygons;
    using WatershedRunningParams = watershed_cell_detection::WatershedRunningParams;

    // Bytes of per-worker scratch per pixel of the largest chunk, and of the outline pool.
    static constexpr std::size_t kRuntimeBytesPerPixel = 20;
    static constexpr std::size_t kTileImageBytesPerPixel = 4;
    static constexpr std::size_t kTempPolygonBufferSize = 2097152;
    // Images up to this many pixels (4096 x 4096) run in one piece on the calling thread.
    static constexpr std::int64_t kMaxSinglePiecePixels = 4096LL * 4096LL;
    static constexpr int kTileSize = 2048;

    ParallelWatershedCellRunnerBase() = default;
    // Releases polygons before the arenas that hold them, and those before their buffers.
    virtual ~ParallelWatershedCellRunnerBase();
    ParallelWatershedCellRunnerBase(const ParallelWatershedCellRunnerBase&) = delete;
    ParallelWatershedCellRunnerBase& operator=(const ParallelWatershedCellRunnerBase&) = delete;

    // --- state and resources ---------------------------------------------------------------

    // Forgets the last run's results (chunk counter, flags, alive indexes, polygons, cell arenas,
    // statuses); keeps every buffer and the nuclei arenas for the next run.
    void initialize_state();

    // Frees the polygons, the arenas, their buffers, the runtime and outline buffers (logged);
    // the tile image buffers, flags, alive indexes and statuses stay.
    void release_resource_and_buffer();

    // Sizes a run of one height x width chunk on the calling thread: one status (Unknown), one
    // runtime buffer of 20 bytes a pixel, one outline buffer, empty polygon lists and arena slots
    // (cell ones only with need_cells). release_allocate_buffer frees the last run's buffers
    // first; otherwise their storage is reused. Returns Ok, or InvalidbufferSize when the sizes
    // overflow.
    ErrorCode initialize_chunk_resource_st(std::size_t height, std::size_t width, bool need_cells,
                                           bool release_allocate_buffer);

    // Sizes a tiled run of task_num chunks of at most chunk_height x chunk_width on `parallel`
    // workers: per worker a runtime buffer (20 bytes a pixel), a tile image buffer (4 bytes a
    // pixel) and an outline buffer; per chunk a status (Unknown), a polygon list and an arena
    // slot. NonePositiveValueError, logged and nothing changed, when a size or count is 0;
    // InvalidbufferSize when the sizes overflow.
    ErrorCode initialize_chunk_resource_mt(std::size_t chunk_height, std::size_t chunk_width,
                                           std::size_t task_num, std::size_t parallel,
                                           bool need_cells, bool release_allocate_buffer);

    // Installs a fresh arena for one chunk and category, whose first block is the chunk's buffer
    // resized to vertex_count x 4 bytes (further blocks come from the heap). The chunk's list of
    // that category is emptied first, so no polygon outlives its arena. Codes: Ok (also for
    // cells in a run without cells: nothing created), UninitializedResource,
    // BufferMismatchResourceHandler, IndxOutofRange, InvalidbufferSize,
    // UnknwonPolygonCategory.
    ErrorCode initialize_polygon_resource(std::size_t chunk_index, std::size_t vertex_count,
                                          PolygonCategory category);

    // --- counters and statuses of a finished run ---------------------------------------------

    // True when the flags have one entry per nucleus of every chunk (logged otherwise).
    bool verify_size_of_nuclei_and_flag() const;
    // Alive nuclei, and with their vertices; 0 when the flags are out of step.
    std::size_t compute_valid_nuclei_size() const;
    PolygonsSizeInfo compute_valid_nuclei_and_vertex_size() const;
    // Cells whose nucleus is alive (each cell knows its nucleus), and with their vertices.
    std::size_t compute_valid_cell_size() const;
    PolygonsSizeInfo compute_valid_cell_and_vertex_size() const;
    // Fills the per-chunk increasing indexes of the alive nuclei from the flags.
    void fetch_alive_polygon_indexes();
    // True when every chunk's status is Ok (also with no chunk).
    bool is_success() const;
    std::vector<ErrorCode> get_chunk_running_flags() const;

    // --- runs ----------------------------------------------------------------------------------

    using ColorImageType = color_transform::ColorImageType;
    using ImageColorSpaceType = color_transform::ImageColorSpaceType;
    using StainChoiceType = color_transform::StainChoiceType;

    // Detects nuclei (and cells) in an 8-bit image: image_preprocess turns the whole image into
    // the float plane to segment (the colour arguments choose how), then run_impl. A conversion
    // that fails is logged and recorded as the run's one status; the result is then false.
    bool run(const core::mat::ImageMat<std::uint8_t>& image, bool is_brightfield,
             ColorImageType image_type, ImageColorSpaceType color_space_type,
             StainChoiceType stain_choice, bool exclude_DAB, int candidate_channel,
             const WatershedRunningParams& watershed_params, double downsample_factor,
             std::size_t overlap, std::size_t parallel, int numa_node = -1);

    // Reading an image file is not offered: logs and returns false.
    bool run(const std::string& file, bool is_brightfield, ColorImageType image_type,
             ImageColorSpaceType color_space_type, StainChoiceType stain_choice, bool exclude_DAB,
             int candidate_channel, const WatershedRunningParams& watershed_params,
             std::size_t overlap, int numa_node = -1);

    // Detects nuclei (and cells when cell_expansion_radius > 0) in a single-channel float image.
    // Up to 4096 x 4096 pixels it runs in one piece on the calling thread; larger images are cut
    // into tiles of at most 2048 a side plus `overlap` on each side, run on min(tiles, parallel,
    // hardware threads) workers, shifted into image coordinates and resolved so that a nucleus
    // seen by two tiles is kept once. The runner is reset first. Returns false when the run
    // cannot be set up (logged, one status recording why: InvalidMatShape, InvalidMatChannel,
    // InvalidTileError or InitializeChunkResourceError); true when the chunks ran, whatever
    // their own statuses.
    bool run_impl(const core::mat::ImageMat<float>& image,
                  const WatershedRunningParams& watershed_params, double downsample_factor,
                  std::size_t overlap, std::size_t parallel, int numa_node = -1);

    // The per-chunk pipeline: turns one single-channel float chunk (layout right) into nuclei
    // and, with cell_expansion_radius > 0, cell polygons appended to the chunk's lists, in chunk
    // coordinates. All scratch comes from shared_buffer (at least 20 bytes a pixel) and
    // temp_polygon_buffer (grown to 2 MiB). Returns Ok, or the code of the first failing step.
    ErrorCode watershed_cell_detection_impl(
        const core::mat::ImageMat<float>& chunk, double background_radius, double max_background,
        double median_radius, double guassian_sigma, double brightness_threshold,
        double polygon_min_area, double polygon_max_area, bool merge_all,
        bool apply_watershed_postprocess, double cell_expansion_radius, bool smooth_boundaries,
        bool background_by_reconstruction, bool refine_boundary, double downsample_factor,
        std::vector<char>& shared_buffer, std::vector<char>& temp_polygon_buffer,
        std::size_t chunk_index);

protected:
    using Arena = std::pmr::monotonic_buffer_resource;
    using ByteBuffer = std::vector<char>;

    // Per chunk, one flag per nucleus: Removed when a neighbouring chunk's copy was kept.
    std::vector<std::vector<PolygonAliveStatus>> nuclei_polygon_flags;
    // Per chunk, the increasing indexes of its alive nuclei.
    std::vector<std::vector<std::size_t>> alive_polygon_indexes;
    // Per chunk, its polygons; vertices live in the chunk's arena.
    std::vector<PmrFloatPolygons> nuclei_polygons;
    std::vector<PmrFloatPolygons> cell_polygons;
    // Per chunk, for each cell polygon, the index of its nucleus in the chunk's nuclei list.
    std::vector<std::vector<std::size_t>> cell_nuclei_indexes;
    // Per worker, the pipeline's scratch (20 bytes a pixel of the largest chunk).
    std::vector<ByteBuffer> runtime_buffers;
    // Per chunk, the first block of its arenas.
    std::vector<ByteBuffer> nuclei_polygon_buffers;
    std::vector<ByteBuffer> cell_polygon_buffers;
    // Per chunk, the arenas its polygons are allocated from (a slot may be empty).
    std::vector<std::unique_ptr<Arena>> nuclei_resources;
    std::vector<std::unique_ptr<Arena>> cell_resources;
    // Per worker, the float copy of the tile it is processing (tiled runs only).
    std::vector<ByteBuffer> tile_image_buffers;
    // Per worker, the pool of traced outlines.
    std::vector<ByteBuffer> temp_polygon_buffers;
    // The next chunk a task takes; guarded by chunk_mutex.
    std::size_t next_chunk_index = 0;
    std::mutex chunk_mutex;
    // Per chunk, Unknown until it ran, then the pipeline's result.
    std::vector<ErrorCode> chunk_status;

    // Calls fn(polygon) for every alive nucleus, chunk by chunk; the flags must be in step
    // (verify_size_of_nuclei_and_flag).
    template <typename Fn>
    void for_each_alive_nucleus(Fn&& fn) const {
        for (std::size_t c = 0; c < nuclei_polygons.size(); ++c)
            for (std::size_t i = 0; i < nuclei_polygons[c].size(); ++i)
                if (nuclei_polygon_flags[c][i] == PolygonAliveStatus::Alive)
                    fn(nuclei_polygons[c][i]);
    }
    // Calls fn(polygon) for every cell whose nucleus is alive, chunk by chunk. Every index is
    // checked: a cell without a record, or whose nucleus has no flag, is not taken.
    template <typename Fn>
    void for_each_selected_cell(Fn&& fn) const {
        for (std::size_t c = 0; c < cell_polygons.size(); ++c) {
            if (c >= cell_nuclei_indexes.size() || c >= nuclei_polygon_flags.size()) break;
            const auto& nuclei = cell_nuclei_indexes[c];
            const auto& flags = nuclei_polygon_flags[c];
            for (std::size_t j = 0; j < cell_polygons[c].size() && j < nuclei.size(); ++j)
                if (nuclei[j] < flags.size() && flags[nuclei[j]] == PolygonAliveStatus::Alive)
                    fn(cell_polygons[c][j]);
        }
    }

    // Takes the next chunk under the mutex; false when none is left.
    bool take_next_chunk(std::size_t chunk_count, std::size_t& chunk_index);
    // Lets the polygons go before the arenas that served them: empties every list of a category
    // (and the cell-to-nucleus record with the cells), then destroys its arenas.
    void release_polygons(PolygonCategory category);
    // Leaves a refused run's one status.
    void record_setup_failure(ErrorCode code);
    // One flag per nucleus, every one Alive: the result of a run in one piece, and what a run
    // keeps when the overlap resolution fails.
    void mark_all_nuclei_alive();
    // The pipeline on one chunk with the run's parameters and the worker's buffers.
    ErrorCode run_chunk(const core::mat::ImageMat<float>& chunk,
                        const WatershedRunningParams& params, double downsample_factor,
                        std::size_t worker, std::size_t chunk_index);

private:
    struct TiledRun;
    struct TileParams;
    struct TilePipeline;

    // The per-chunk half of both initialisers; records carry the caller's name.
    ErrorCode size_chunk_polygons(const char* caller, std::size_t chunk_count, bool need_cells,
                                  bool release_allocate_buffer);
    void release_worker_buffers();
    bool run_single_piece(const core::mat::ImageMat<float>& image,
                          const WatershedRunningParams& params, double downsample_factor,
                          bool need_cells);
    bool run_tiles(const core::mat::ImageMat<float>& image, const WatershedRunningParams& params,
                   double downsample_factor, std::size_t overlap, std::size_t parallel,
                   int numa_node, bool need_cells);
    // One pool task: takes the next tile, copies it into the worker's tile buffer and runs the
    // pipeline on it.
    void process_chunk_task(const TiledRun& run, std::size_t worker);
};

// The base runner with result getters for native callers: they copy the polygons of the last
// run into vectors the caller owns. Nuclei are those whose flag is Alive; cells those whose
// nucleus is alive. Order: chunks in index order, polygons in their chunk's order, vertices as
// stored.
class ParallelWatershedCellRunner : public ParallelWatershedCellRunnerBase {
public:
    using FloatPoint = watershed_cell_detection::FloatPoint;
    using IntPoint = watershed_cell_detection::IntPoint;
    using FloatPolygonRounPolicy = watershed_cell_detection::FloatPolygonRounPolicy;
    using PolygonSegmentInfo = watershed_cell_detection::PolygonSegmentInfo;

    // One vertex vector per polygon. The nuclei getters return nothing when the flags are out
    // of step with the nuclei (logged). The int getters round x and y by `policy`; a value that
    // names no policy rounds as RoundNearest.
    std::vector<std::vector<FloatPoint>> get_nuclei_polygons_f32() const;
    std::vector<std::vector<FloatPoint>> get_cell_polygons_f32() const;
    std::vector<std::vector<IntPoint>> get_nuclei_polygons_i32(FloatPolygonRounPolicy policy) const;
    std::vector<std::vector<IntPoint>> get_cell_polygons_i32(FloatPolygonRounPolicy policy) const;

    // One flat vertex array and one segment {start_index, vertex_count} per polygon; both
    // vectors are overwritten. They are left untouched when the nuclei flags are out of step or
    // (int forms) the policy is not RoundUpper, RoundLower or RoundNearest (logged). An alive
    // nucleus without vertices is logged and gets an empty segment.
    void get_flatten_nuclei_polygons_f32(std::vector<FloatPoint>& vertices,
                                         std::vector<PolygonSegmentInfo>& segments) const;
    void get_flatten_cell_polygons_f32(std::vector<FloatPoint>& vertices,
                                       std::vector<PolygonSegmentInfo>& segments) const;
    void get_flatten_nuclei_polygons_i32(std::vector<IntPoint>& vertices,
                                         std::vector<PolygonSegmentInfo>& segments,
                                         FloatPolygonRounPolicy policy) const;
    void get_flatten_cell_polygons_i32(std::vector<IntPoint>& vertices,
                                       std::vector<PolygonSegmentInfo>& segments,
                                       FloatPolygonRounPolicy policy) const;

private:
    template <typename Point, typename Convert>
    void get_flatten_converted_polygon_impl(PolygonCategory category, std::vector<Point>& vertices,
                                            std::vector<PolygonSegmentInfo>& segments,
                                            Convert convert) const;
    template <typename Point, typename Convert>
    std::vector<std::vector<Point>> get_polygons_impl(PolygonCategory category,
                                                      Convert convert) const;
};

}  // namespace telv::segmentation::parallel_watershed_cell_detection
