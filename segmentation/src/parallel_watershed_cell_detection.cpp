/*
 * Manages the memory and bookkeeping of a chunked watershed run: per-worker scratch buffers,
 * per-chunk byte buffers that back the arenas nuclei and cell polygons take their vertices from,
 * one status code per chunk, and a shared counter that hands out chunk indexes. A run first calls
 * initialize_chunk_resource_st or initialize_chunk_resource_mt, which size the status, the worker
 * buffers and the per-chunk lists. Then, for each chunk, initialize_polygon_resource puts a fresh
 * arena over that chunk's buffer before polygons are added. The release paths empty polygon lists,
 * then their resource handlers, then the byte buffers behind them. chunk_mutex guards chunk_status
 * and next_chunk_index only.
 */
#include "segmentation/parallel_watershed_cell_detection.h"

#include <limits>

#include "utils/logger.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

namespace {

using ErrorCode = core::base::Status::ErrorCode;

// a * b * c bytes, or false when the product does not fit a size_t.
bool checked_bytes(std::size_t a, std::size_t b, std::size_t c, std::size_t& out) {
    // Each factor is divided out of the maximum before multiplying, so no product is formed that
    // could wrap. On a 64-bit size_t, a = b = 2^32 fails because b exceeds max / a = 2^32 - 1. A
    // zero factor always passes with 0.
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if ((a != 0 && b > kMax / a) || (a * b != 0 && c > kMax / (a * b))) return false;
    out = a * b * c;
    return true;
}

template <typename T>
void free_all(std::vector<T>& v) {
    // Swapping with an empty temporary gives the capacity back; clear() would keep it allocated.
    std::vector<T>().swap(v);
}

}  // namespace

// Frees everything in the polygon, handler, buffer order, so no arena outlives its buffer.
ParallelWatershedCellRunnerBase::~ParallelWatershedCellRunnerBase() {
    release_resource_and_buffer();
}

// Any category other than Nuclei takes the cell branch. Lists go before their handlers because the
// polygons' vertices live in those arenas; the byte buffers themselves are kept.
void ParallelWatershedCellRunnerBase::release_polygons(PolygonCategory category) {
    if (category == PolygonCategory::Nuclei) {
        free_all(nuclei_polygons);
        free_all(nuclei_resources);
    } else {
        free_all(cell_polygons);
        free_all(cell_nuclei_indexes);
        free_all(cell_resources);
    }
}

// Frees only the per-worker scratch; the chunk buffers, arenas and polygon lists are left as they
// are.
void ParallelWatershedCellRunnerBase::release_worker_buffers() {
    free_all(runtime_buffers);
    free_all(temp_polygon_buffers);
    free_all(tile_image_buffers);
}

void ParallelWatershedCellRunnerBase::release_resource_and_buffer() {
    TELV_LOG_INFO(
        "*********Attention,the resource chain is polygon -> resource handler -> buffer*********");
    TELV_LOG_INFO("release runtime memory of resource!");
    // Runtime scratch is independent of the arenas, so it can go first; each polygon category is
    // then freed before its byte buffers.
    free_all(runtime_buffers);
    TELV_LOG_INFO("release chunk nuclei resource!");
    release_polygons(PolygonCategory::Nuclei);
    free_all(nuclei_polygon_buffers);
    TELV_LOG_INFO("release chunk cell resource!");
    release_polygons(PolygonCategory::Cell);
    free_all(cell_polygon_buffers);
    TELV_LOG_INFO("release the temporary polygon resource");
    free_all(temp_polygon_buffers);
}

// Resets the bookkeeping of a run; nuclei_polygons.clear() destroys the lists while
// nuclei_resources and their buffers survive.
void ParallelWatershedCellRunnerBase::initialize_state() {
    next_chunk_index = 0;
    nuclei_polygon_flags.clear();
    alive_polygon_indexes.clear();
    nuclei_polygons.clear();
    // The nuclei arenas stay for the next run's initialiser; the cell ones go now.
    release_polygons(PolygonCategory::Cell);
    // With no entries left, is_success reports true until a run sizes the status again.
    resize_chunk_status(0);
}

void ParallelWatershedCellRunnerBase::resize_chunk_status(std::size_t n, ErrorCode fill) {
    const std::lock_guard<std::mutex> lock(chunk_mutex);
    // Existing entries keep their codes; only added entries take `fill`.
    chunk_status.resize(n, fill);
}

void ParallelWatershedCellRunnerBase::store_status(std::size_t chunk, ErrorCode code) {
    const std::lock_guard<std::mutex> lock(chunk_mutex);
    // An index past the run's chunks is logged and dropped instead of growing the vector.
    if (chunk >= chunk_status.size()) {
        TELV_LOG_ERROR("the chunk {} has no status,the run has {} chunks", chunk,
                       chunk_status.size());
        return;
    }
    chunk_status[chunk] = code;
}

void ParallelWatershedCellRunnerBase::record_setup_failure(ErrorCode code) {
    const std::lock_guard<std::mutex> lock(chunk_mutex);
    // One entry holding the failure makes is_success false and get_chunk_running_flags return just
    // that code.
    chunk_status.assign(1, code);
}

// `caller` only labels the log lines. Without release_allocate_buffer the existing byte vectors
// survive with their capacity, so the later buffer.resize in initialize_polygon_resource can reuse
// it.
ErrorCode ParallelWatershedCellRunnerBase::size_chunk_polygons(const char* caller,
                                                               std::size_t chunk_count,
                                                               bool need_cells,
                                                               bool release_allocate_buffer) {
    TELV_LOG_FOR(caller, spdlog::level::info, "initialize chunk nuclei resource...");
    // Every list is emptied before the arenas its vertices came from are destroyed.
    release_polygons(PolygonCategory::Nuclei);
    // After the release these are chunk_count empty lists and empty handlers; each chunk's arena
    // is built later by initialize_polygon_resource.
    nuclei_polygons.resize(chunk_count);
    nuclei_resources.resize(chunk_count);
    if (release_allocate_buffer) free_all(nuclei_polygon_buffers);
    nuclei_polygon_buffers.resize(chunk_count);

    TELV_LOG_FOR(caller, spdlog::level::info, "initialize chunk cell resource!");
    release_polygons(PolygonCategory::Cell);
    if (need_cells) {
        cell_polygons.resize(chunk_count);
        cell_nuclei_indexes.resize(chunk_count);
        cell_resources.resize(chunk_count);
        if (release_allocate_buffer) free_all(cell_polygon_buffers);
        cell_polygon_buffers.resize(chunk_count);
    } else {
        // Leaving the cell buffers empty is what makes initialize_polygon_resource treat Cell as
        // not requested and return Ok.
        free_all(cell_polygon_buffers);
    }
    return ErrorCode::Ok;
}

// One chunk and one worker, with no tile image buffer and no zero-size check; a zero dimension
// gives an empty runtime buffer.
ErrorCode ParallelWatershedCellRunnerBase::initialize_chunk_resource_st(
    std::size_t height, std::size_t width, bool need_cells, bool release_allocate_buffer) {
    std::size_t runtime_bytes = 0;
    if (!checked_bytes(height, width, kRuntimeBytesPerPixel, runtime_bytes)) {
        TELV_LOG_ERROR("the chunk {}x{} needs more buffer than can be addressed", height, width);
        return ErrorCode::InvalidbufferSize;
    }
    // The size check comes first, so an overflow leaves the previous run's buffers in place.
    if (release_allocate_buffer) {
        TELV_LOG_INFO("we will release the buffer allocated by last running!");
        release_worker_buffers();
    }
    resize_chunk_status(1);
    runtime_buffers.resize(1);
    temp_polygon_buffers.resize(1);
    runtime_buffers[0].resize(runtime_bytes);
    temp_polygon_buffers[0].resize(kTempPolygonBufferSize);
    return size_chunk_polygons(__func__, 1, need_cells, release_allocate_buffer);
}

// task_num chunks share `parallel` sets of worker buffers, each sized for one chunk: for 512 x 512
// chunks and parallel 4, four runtime buffers of 262144 * kRuntimeBytesPerPixel bytes.
ErrorCode ParallelWatershedCellRunnerBase::initialize_chunk_resource_mt(
    std::size_t chunk_height, std::size_t chunk_width, std::size_t task_num, std::size_t parallel,
    bool need_cells, bool release_allocate_buffer) {
    // Rejected before anything is released, so the previous state is kept.
    if (chunk_height == 0 || chunk_width == 0 || task_num == 0 || parallel == 0) {
        TELV_LOG_INFO("invalid param,chunk_height:{} chunk_width:{} task_num:{} parallel:{}",
                      chunk_height, chunk_width, task_num, parallel);
        return ErrorCode::NonePositiveValueError;
    }
    std::size_t runtime_bytes = 0;
    std::size_t tile_bytes = 0;
    if (!checked_bytes(chunk_height, chunk_width, kRuntimeBytesPerPixel, runtime_bytes) ||
        !checked_bytes(chunk_height, chunk_width, kTileImageBytesPerPixel, tile_bytes)) {
        TELV_LOG_ERROR("the chunk {}x{} needs more buffer than can be addressed", chunk_height,
                       chunk_width);
        return ErrorCode::InvalidbufferSize;
    }
    if (release_allocate_buffer) {
        TELV_LOG_INFO("we will release the buffer allocated by last running!");
        release_worker_buffers();
    }
    // Status is per chunk (task_num), while the scratch below is per worker (parallel).
    resize_chunk_status(task_num);
    runtime_buffers.resize(parallel);
    temp_polygon_buffers.resize(parallel);
    tile_image_buffers.resize(parallel);
    for (std::size_t w = 0; w < parallel; ++w) {
        runtime_buffers[w].resize(runtime_bytes);
        temp_polygon_buffers[w].resize(kTempPolygonBufferSize);
        tile_image_buffers[w].resize(tile_bytes);
    }
    return size_chunk_polygons(__func__, task_num, need_cells, release_allocate_buffer);
}

ErrorCode ParallelWatershedCellRunnerBase::initialize_polygon_resource(std::size_t chunk_index,
                                                                       std::size_t vertex_count,
                                                                       PolygonCategory category) {
    const bool nuclei = category == PolygonCategory::Nuclei;
    if (!nuclei && category != PolygonCategory::Cell) {
        TELV_LOG_ERROR("expected nuclei or cell category value!");
        return ErrorCode::UnknwonPolygonCategory;
    }
    auto& buffers = nuclei ? nuclei_polygon_buffers : cell_polygon_buffers;
    auto& resources = nuclei ? nuclei_resources : cell_resources;
    auto& lists = nuclei ? nuclei_polygons : cell_polygons;
    // Empty nuclei buffers mean no run was sized; empty cell buffers mean the run was sized
    // without cells.
    if (buffers.empty()) {
        if (nuclei) {
            TELV_LOG_ERROR("not specify solve nuclei polygon....");
            return ErrorCode::UninitializedResource;
        }
        TELV_LOG_INFO(
            "not speicfy compute the cell,so no need to do any initialize for cell resource!");
        return ErrorCode::Ok;
    }
    const std::size_t count = buffers.size();
    if (count != resources.size()) {
        if (nuclei) {
            TELV_LOG_ERROR("the nuclei buffer and resource handler mismatch!");
        } else {
            TELV_LOG_ERROR("the cell buffer and resource handler mismatch!");
        }
        return ErrorCode::BufferMismatchResourceHandler;
    }
    if (chunk_index >= count) {
        if (nuclei) {
            TELV_LOG_ERROR("the chunk_index {} is out of range,the chunks is {}", chunk_index,
                           count);
        } else {
            TELV_LOG_ERROR("the chunk_index {} is out of range,the chunk is {}", chunk_index,
                           count);
        }
        return ErrorCode::IndxOutofRange;
    }
    std::size_t bytes = 0;
    // 4 bytes a vertex: 1000 vertices ask for a 4000-byte buffer.
    if (!checked_bytes(vertex_count, 4, 1, bytes)) {
        TELV_LOG_ERROR("the chunk_index {} asks for {} vertices, more than can be addressed",
                       chunk_index, vertex_count);
        return ErrorCode::InvalidbufferSize;
    }
    // No polygon may outlive the arena its vertices came from.
    if (chunk_index < lists.size()) lists[chunk_index].clear();
    if (!nuclei && chunk_index < cell_nuclei_indexes.size())
        cell_nuclei_indexes[chunk_index].clear();
    // 4 bytes a vertex: smoothed polygons keep far fewer vertices than the traced outlines
    // counted here; the rest comes from the upstream resource.
    auto& buffer = buffers[chunk_index];
    // Resizing a vector that kept its capacity reallocates only when the new size is larger.
    buffer.resize(bytes);
    auto arena =
        std::make_unique<Arena>(buffer.data(), buffer.size(), std::pmr::get_default_resource());
    // The new arena goes in first; the old one, now held by `arena`, is destroyed on return, after
    // the lists that used it were cleared above.
    resources[chunk_index].swap(arena);
    return ErrorCode::Ok;
}

// Checks both the chunk count and each chunk's polygon count against the flags.
bool ParallelWatershedCellRunnerBase::verify_size_of_nuclei_and_flag() const {
    if (nuclei_polygons.size() != nuclei_polygon_flags.size()) {
        TELV_LOG_ERROR("nuclei size {} mismatch with polygon flag size {}", nuclei_polygons.size(),
                       nuclei_polygon_flags.size());
        return false;
    }
    for (std::size_t c = 0; c < nuclei_polygons.size(); ++c) {
        if (nuclei_polygons[c].size() != nuclei_polygon_flags[c].size()) {
            TELV_LOG_ERROR("nuclei size {} mismatch with polygon flag size {}",
                           nuclei_polygons[c].size(), nuclei_polygon_flags[c].size());
            return false;
        }
    }
    return true;
}

std::size_t ParallelWatershedCellRunnerBase::compute_valid_nuclei_size() const {
    return compute_valid_nuclei_and_vertex_size().polygon_size;
}

ParallelWatershedCellRunnerBase::PolygonsSizeInfo
ParallelWatershedCellRunnerBase::compute_valid_nuclei_and_vertex_size() const {
    PolygonsSizeInfo info;
    // A mismatch gives zero polygons and zero vertices rather than walking flags out of range.
    if (!verify_size_of_nuclei_and_flag()) return info;
    for_each_alive_nucleus([&](const auto& polygon) {
        ++info.polygon_size;
        info.vertex_size += polygon.size();
    });
    return info;
}

std::size_t ParallelWatershedCellRunnerBase::compute_valid_cell_size() const {
    return compute_valid_cell_and_vertex_size().polygon_size;
}

ParallelWatershedCellRunnerBase::PolygonsSizeInfo
ParallelWatershedCellRunnerBase::compute_valid_cell_and_vertex_size() const {
    // Cells have no flags, so there is no size check before the walk.
    PolygonsSizeInfo info;
    for_each_selected_cell([&](const auto& polygon) {
        ++info.polygon_size;
        info.vertex_size += polygon.size();
    });
    return info;
}

void ParallelWatershedCellRunnerBase::fetch_alive_polygon_indexes() {
    // The outer size follows the flags; each chunk's list holds the positions flagged Alive, in
    // increasing order: flags [Alive, other, Alive] give {0, 2}.
    alive_polygon_indexes.resize(nuclei_polygon_flags.size());
    for (std::size_t c = 0; c < nuclei_polygon_flags.size(); ++c) {
        auto& indexes = alive_polygon_indexes[c];
        indexes.clear();
        indexes.reserve(nuclei_polygon_flags[c].size());
        for (std::size_t j = 0; j < nuclei_polygon_flags[c].size(); ++j)
            if (nuclei_polygon_flags[c][j] == PolygonAliveStatus::Alive) indexes.push_back(j);
    }
    TELV_LOG_INFO("collect all the keep polygon indexes to list....");
}

bool ParallelWatershedCellRunnerBase::is_success() const {
    const std::lock_guard<std::mutex> lock(chunk_mutex);
    // An empty status vector counts as success.
    for (const ErrorCode code : chunk_status)
        if (code != ErrorCode::Ok) return false;
    return true;
}

std::vector<ErrorCode> ParallelWatershedCellRunnerBase::get_chunk_running_flags() const {
    const std::lock_guard<std::mutex> lock(chunk_mutex);
    // Returns a copy taken under the lock, so later stores do not change it.
    return chunk_status;
}

bool ParallelWatershedCellRunnerBase::take_next_chunk(std::size_t chunk_count,
                                                      std::size_t& chunk_index) {
    std::lock_guard<std::mutex> lock(chunk_mutex);
    // The lock makes each index go to exactly one caller: with chunk_count 3, calls return 0, 1, 2
    // and then false. The counter is reset only by initialize_state.
    if (next_chunk_index >= chunk_count) return false;
    chunk_index = next_chunk_index++;
    return true;
}

}  // namespace telv::segmentation::parallel_watershed_cell_detection
