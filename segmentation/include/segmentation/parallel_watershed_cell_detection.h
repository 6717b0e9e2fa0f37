#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "core/mat.h"
#include "core/status.h"
#include "segmentation/color_transform.h"
#include "segmentation/parallel_watershed_cell_detection_roads.h"
#include "segmentation/polygon_types.h"
#include "segmentation/tile_util.h"
#include "segmentation/watershed_running_params.h"
#include "utils/log_site.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

// The detector: owns everything a run produces (per-chunk nuclei and cell polygons, alive flags,
// statuses) and the memory runs reuse (per-worker scratch, per-chunk polygon arenas). A chunk
// is one tile of a tiled run, or the whole image of a run in one piece; chunks are numbered row
// by row. A worker is one thread of a tiled run's pool, numbered by the index the pool passes.
//
// One run at a time: the state operations, the counters and the getters take no lock and must
// not overlap a run. The mutex guards the chunk counter the tasks of a run share and the chunk
// statuses, which change under it only, so that a caller may follow a run's progress (a derived
// runner may guard its cancel flag with it too). It is never held while memory is allocated.
class ParallelWatershedCellRunnerBase {
public:
    using ErrorCode = core::base::Status::ErrorCode;
    using PolygonCategory = watershed_cell_detection::PolygonCategory;
    using PolygonsSizeInfo = watershed_cell_detection::PolygonsSizeInfo;
    using PolygonAliveStatus = internal::PolygonAliveStatus;
    using PmrFloatPolygons = watershed_cell_detection::PmrFloatPolygons;
    using WatershedRunningParams = watershed_cell_detection::WatershedRunningParams;

    // Bytes of per-worker scratch per pixel of the largest chunk (the pipeline carves them into
    // its tile planes), and of the outline pool.
    static constexpr std::size_t kRuntimeBytesPerPixel = 20;
    static constexpr std::size_t kTileImageBytesPerPixel = 4;
    static constexpr std::size_t kTempPolygonBufferSize = 2097152;
    // Images up to kSinglePieceSide x kSinglePieceSide pixels run in one piece on the calling
    // thread; larger ones in tiles of kTileSize a side (plus the overlap).
    static constexpr std::int64_t kSinglePieceSide = 4096;
    static constexpr std::int64_t kMaxSinglePiecePixels = kSinglePieceSide * kSinglePieceSide;
    static constexpr int kTileSize = 2048;

    // True when a height x width image runs in one piece (the product taken in 64 bits).
    static bool runs_in_one_piece(int height, int width) {
        return static_cast<std::int64_t>(height) * width <= kMaxSinglePiecePixels;
    }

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
    // runtime buffer of kRuntimeBytesPerPixel bytes a pixel, one outline buffer, empty polygon
    // lists and arena slots (cell ones only with need_cells). release_allocate_buffer frees the
    // last run's buffers first; otherwise their storage is reused. Returns Ok, or
    // InvalidbufferSize when the sizes overflow.
    ErrorCode initialize_chunk_resource_st(std::size_t height, std::size_t width, bool need_cells,
                                           bool release_allocate_buffer);

    // Sizes a tiled run of task_num chunks of at most chunk_height x chunk_width on `parallel`
    // workers: per worker a runtime buffer (kRuntimeBytesPerPixel), a tile image buffer (4 bytes a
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
    // True when every chunk's status is Ok (also with no chunk); read under chunk_mutex.
    bool is_success() const;
    // A copy of the chunk statuses, one per chunk in chunk order; read under chunk_mutex, so
    // that it also answers during a run (a chunk not yet run is Unknown).
    std::vector<ErrorCode> get_chunk_running_flags() const;

    // --- runs ----------------------------------------------------------------------------------

    using ColorImageType = color_transform::ColorImageType;
    using ImageColorSpaceType = color_transform::ImageColorSpaceType;
    using StainChoiceType = color_transform::StainChoiceType;

    // Detects nuclei (and cells) in an 8-bit image: image_preprocess turns the whole image into
    // the float plane to segment (the colour arguments choose how), then run_impl. A downsample
    // factor that is not finite as a float (check_downsample_factor) is refused before the
    // conversion, and so before any code of the image's own, which only the conversion finds; a
    // refusal, or a conversion that fails, is logged and recorded as the run's one status, and
    // the result is then false.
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
    // ExceedMaxSupportedSize for a downsample factor that is not finite as a float,
    // InvalidTileError or InitializeChunkResourceError); true when the chunks ran, whatever
    // their own statuses.
    bool run_impl(const core::mat::ImageMat<float>& image,
                  const WatershedRunningParams& watershed_params, double downsample_factor,
                  std::size_t overlap, std::size_t parallel, int numa_node = -1);

    // The per-chunk pipeline: turns one single-channel float chunk (layout right) into nuclei
    // and, when the parameters want cells, cell polygons appended to the chunk's lists, in chunk
    // coordinates. All scratch comes from shared_buffer (kRuntimeBytesPerPixel a pixel) and
    // temp_polygon_buffer (grown to 2 MiB). Returns Ok, or the code of the first failing step.
    ErrorCode watershed_cell_detection_impl(const core::mat::ImageMat<float>& chunk,
                                            const WatershedRunningParams& params,
                                            double downsample_factor,
                                            std::vector<char>& shared_buffer,
                                            std::vector<char>& temp_polygon_buffer,
                                            std::size_t chunk_index);
    // The same with the parameters one by one, packed into the record above (exclude_DAB and
    // make_measurements, which the pipeline does not read, stay false).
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
    // Per worker, the pipeline's scratch (kRuntimeBytesPerPixel a pixel of the largest chunk).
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
    // Mutable: the const status readers take it too.
    mutable std::mutex chunk_mutex;
    // Per chunk, Unknown until it ran, then the pipeline's result. Changed under chunk_mutex
    // only, through the three operations below.
    std::vector<ErrorCode> chunk_status;

    // chunk_status gets n entries; added ones read `fill`, existing ones keep their codes.
    void resize_chunk_status(std::size_t n, ErrorCode fill = ErrorCode::Unknown);
    // Stores one chunk's code. A chunk the status list does not have is a driver fault: it is
    // logged and the list does not grow (a grown list would pass for a larger run).
    void store_status(std::size_t chunk, ErrorCode code);
    // Leaves a refused run's one status.
    void record_setup_failure(ErrorCode code);
    // Ok for a downsample factor that stays finite narrowed to float, as the Python road's tiles
    // take it; otherwise ExceedMaxSupportedSize, logged as the site's error record. Half the
    // factor is the smoothing's tolerance: NaN or +infinity there cuts every outline down to a
    // triangle and -infinity leaves them unsimplified, so the run would pass with outlines no
    // factor gives. (A large finite factor is a coarse tolerance, which stays the caller's to
    // choose.) The runners check it; the per-tile watershed_cell_detection_impl takes the
    // factor as it comes.
    static ErrorCode check_downsample_factor(
        double downsample_factor, utils::log::LogSite site = utils::log::LogSite::here());

    // Calls fn(polygon) for every alive nucleus, chunk by chunk; the flags must be in step
    // (verify_size_of_nuclei_and_flag).
    template <typename Fn>
    void for_each_alive_nucleus(Fn&& fn) const {
        for (std::size_t c = 0; c < nuclei_polygons.size(); ++c)
            for (std::size_t i = 0; i < nuclei_polygons[c].size(); ++i)
                if (nuclei_polygon_flags[c][i] == PolygonAliveStatus::Alive)
                    fn(nuclei_polygons[c][i]);
    }
    // The one rule that selects cells: calls fn(chunk, position) for every cell whose nucleus
    // is alive, chunk by chunk, positions increasing. A tile's cells come out in the raster order
    // of the cell regions, not in the order of their nuclei, so the cell-to-nucleus record names
    // the nucleus. Every index is checked: a cell without a record, or whose nucleus has no flag,
    // is not taken.
    template <typename Fn>
    void for_each_selected_cell_position(Fn&& fn) const {
        const std::size_t chunks =
            std::min(cell_polygons.size(),
                     std::min(cell_nuclei_indexes.size(), nuclei_polygon_flags.size()));
        for (std::size_t c = 0; c < chunks; ++c) {
            const auto& nucleus_of = cell_nuclei_indexes[c];
            const auto& flags = nuclei_polygon_flags[c];
            const std::size_t cells = std::min(cell_polygons[c].size(), nucleus_of.size());
            for (std::size_t j = 0; j < cells; ++j)
                if (nucleus_of[j] < flags.size() &&
                    flags[nucleus_of[j]] == PolygonAliveStatus::Alive)
                    fn(c, j);
        }
    }
    // Calls fn(polygon) for the same cells.
    template <typename Fn>
    void for_each_selected_cell(Fn&& fn) const {
        for_each_selected_cell_position(
            [&](std::size_t c, std::size_t j) { fn(cell_polygons[c][j]); });
    }

    // Takes the next chunk under the mutex; false when none is left.
    bool take_next_chunk(std::size_t chunk_count, std::size_t& chunk_index);
    // Lets the polygons go before the arenas that served them: empties every list of a category
    // (and the cell-to-nucleus record with the cells), then destroys its arenas.
    void release_polygons(PolygonCategory category);
    // One flag per nucleus, every one Alive: the result of a run in one piece, and what a run
    // keeps when the overlap resolution fails.
    void mark_all_nuclei_alive();
    // The pipeline on one chunk with the run's parameters and the worker's buffers.
    ErrorCode run_chunk(const core::mat::ImageMat<float>& chunk,
                        const WatershedRunningParams& params, double downsample_factor,
                        std::size_t worker, std::size_t chunk_index);

    // --- the run driver both runners share -----------------------------------------------------

    // What a run asks for.
    struct RunRequest {
        const WatershedRunningParams& params;
        double downsample_factor;
        std::size_t overlap;
        std::size_t parallel;
        bool release_allocate_buffer;
        int numa_node;
    };
    // Where a run leaves its tile layout: the rectangles and grid indexes in tile order, and the
    // tiles along the width and the height (one rectangle {0, 0, width, height} in one piece).
    struct TileLayoutSink {
        std::vector<tile_util::TileRect>& rects;
        std::vector<tile_util::TileIndex>& indexes;
        std::int32_t& tiles_x;
        std::int32_t& tiles_y;
    };
    // Detects over the road's image on a runner whose last results the caller has reset: up to
    // 4096 x 4096 pixels in one piece on this thread, larger images in tiles of at most 2048 a
    // side plus the overlap, on min(tiles, parallel, hardware threads) workers, whose polygons
    // are shifted into image coordinates and whose nuclei found twice are resolved. Returns Ok
    // when the chunks ran, whatever their own statuses; otherwise, before any chunk ran, the
    // code that refuses the run (logged; the caller records it): ExceedMaxSupportedSize
    // (check_downsample_factor), InitializeChunkResourceError, InvalidTileError or the road's
    // own.
    ErrorCode drive_run(const RunRoad& road, const RunRequest& request, TileLayoutSink layout);

private:
    // --- building blocks of the tiled road (every record names run_impl) ----------------------

    // What the end of a tiled run needs of its layout besides the tile rectangles.
    struct TilePlan {
        // Per overlap region, the tiles that share it.
        std::vector<std::vector<tile_util::RelatedTile>> region_members;
        tile_util::TileLayout layout{};
    };
    // Lays tiles of kTileSize, grown by `overlap` on every side and clipped to the image, over a
    // height x width image: rects and indexes row by row (as compute_tile_infos leaves them),
    // and the plan. InvalidTileError, logged, when the overlap is outside 1 .. a tile side, when
    // the layout gives no tile or not tile_nx x tile_ny of them, or when the overlap exceeds
    // what the overlap resolution handles (max_resolvable_overlap; rects and indexes emptied).
    ErrorCode plan_tiles(int height, int width, std::size_t overlap,
                         std::vector<tile_util::TileRect>& rects,
                         std::vector<tile_util::TileIndex>& indexes, TilePlan& plan);
    // Sizes the resources of the plan's tile_count tiles (the largest tile grown by the overlap)
    // for min(tile_count, parallel, hardware threads) workers, at least one hardware thread
    // counted; `threads` gets that number (logged). InitializeChunkResourceError when the
    // initialiser refuses (it has logged why; parallel 0 is one reason).
    ErrorCode size_tiles(const TilePlan& plan, std::size_t tile_count, std::size_t overlap,
                         std::size_t parallel, bool need_cells, bool release_allocate_buffer,
                         std::size_t& threads);
    // Runs `count` copies of task(worker index) on a pool of `threads` workers bound to
    // numa_node and waits for every one. The pool is gone when this returns, also when an
    // exception leaves it: running tasks finish, queued ones are dropped.
    static void run_tile_tasks(std::size_t threads, int numa_node, std::size_t count,
                               const std::function<void(std::size_t)>& task);
    // Lays a height x width float view over the worker's tile buffer; InvalidbufferSize (logged
    // with `block`) when the buffer cannot hold it.
    ErrorCode tile_view(std::size_t worker, int height, int width, const std::string& block,
                        core::mat::ImageMat<float>& view);
    // Moves every tile's nuclei (and, with need_cells, cells) by its rectangle's left-top corner
    // into image coordinates.
    void shift_tiles_to_image(const std::vector<tile_util::TileRect>& rects, bool need_cells);
    // One alive flag per nucleus: a nucleus that two tiles found is kept once. Should the
    // resolution fail, every nucleus is kept (logged): without flags every reader would refuse.
    void resolve_tile_overlaps(const std::vector<tile_util::TileRect>& rects, const TilePlan& plan,
                               int width, int height);

    struct TiledRun;
    struct TilePipeline;

    // The per-chunk half of both initialisers; records carry the caller's name.
    ErrorCode size_chunk_polygons(const char* caller, std::size_t chunk_count, bool need_cells,
                                  bool release_allocate_buffer);
    void release_worker_buffers();
    // The two roads of drive_run.
    ErrorCode drive_single_piece(const RunRoad& road, const RunRequest& request,
                                 TileLayoutSink layout, bool need_cells);
    ErrorCode drive_tiles(const RunRoad& road, const RunRequest& request, TileLayoutSink layout,
                          bool need_cells);
    // The one pool task of both roads: takes the next tile, lets the road refuse it, stops on a
    // cancel, lets the road fill the worker's tile buffer and runs the pipeline on it.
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
    // of step with the nuclei (logged). The int getters round x and y by `policy` (a value that
    // names no policy rounds as RoundNearest), saturating at the int32 range; they return
    // nothing (logged) when a vertex to round is NaN.
    std::vector<std::vector<FloatPoint>> get_nuclei_polygons_f32() const;
    std::vector<std::vector<FloatPoint>> get_cell_polygons_f32() const;
    std::vector<std::vector<IntPoint>> get_nuclei_polygons_i32(FloatPolygonRounPolicy policy) const;
    std::vector<std::vector<IntPoint>> get_cell_polygons_i32(FloatPolygonRounPolicy policy) const;

    // One flat vertex array and one segment {start_index, vertex_count} per polygon; both
    // vectors are overwritten. They are left untouched when the nuclei flags are out of step or
    // (int forms) the policy is not RoundUpper, RoundLower or RoundNearest or a vertex is NaN
    // (logged). Int vertices saturate at the int32 range. An alive nucleus without vertices is
    // logged and gets an empty segment.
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
    // fn(polygon) for the polygons the getters of `category` take: the alive nuclei, or (any
    // other category) the cells whose nucleus is alive.
    template <typename Fn>
    void for_each_polygon_of(PolygonCategory category, Fn&& fn) const {
        if (category == PolygonCategory::Nuclei) {
            for_each_alive_nucleus(fn);
        } else {
            for_each_selected_cell(fn);
        }
    }
    // False (logged) when an int export of `category` would meet a NaN vertex; the nuclei flags
    // must be in step.
    bool selected_have_int_vertices(PolygonCategory category) const;
    template <typename Point, typename Convert>
    void get_flatten_converted_polygon_impl(PolygonCategory category, std::vector<Point>& vertices,
                                            std::vector<PolygonSegmentInfo>& segments,
                                            Convert convert) const;
    template <typename Point, typename Convert>
    std::vector<std::vector<Point>> get_polygons_impl(PolygonCategory category,
                                                      Convert convert) const;
};

}  // namespace telv::segmentation::parallel_watershed_cell_detection
