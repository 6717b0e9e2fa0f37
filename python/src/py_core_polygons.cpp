// Polygon export to numpy: new arrays, the caller's arrays, vertex counts and alive indexes.
//
// Every export takes, chunk by chunk, the polygons at the positions export_selection gives (the
// one rule it shares with the masks). A run in one piece and a tiled one differ only in the
// checks and records of their export routines: the list form for the one chunk, the range form
// for tiles.

#include <cstring>
#include <numeric>
#include <vector>

#include "numpy_helpers.h"
#include "py_core.h"
#include "segmentation/polygon_rounding.h"
#include "utils/logger.h"

namespace telv::segmentation::python {

namespace py = pybind11;
using watershed_cell_detection::FloatPolygonRounPolicy;
using watershed_cell_detection::int32_exportable;
using watershed_cell_detection::IntPoint;
using watershed_cell_detection::is_round_policy;
using watershed_cell_detection::PmrFloatPolygon;
using watershed_cell_detection::PmrFloatPolygons;
using watershed_cell_detection::PolygonCategory;
using watershed_cell_detection::round_point;

namespace {

using Chunks = std::vector<PmrFloatPolygons>;
using utils::log::LogSite;
using Indexes = std::vector<std::vector<std::size_t>>;
// The polygons an export writes, in export order.
using Targets = std::vector<const PmrFloatPolygon*>;

// Each exported vertex takes two 4-byte values in either dtype, so n vertices need n * 8 bytes: a
// 10-vertex polygon needs 80 bytes. The float32 path copies stored points with memcpy at this
// size, so it relies on each stored point being exactly two packed float32 values.
constexpr std::size_t kBytesPerVertex = 2 * 4;  // (x, y) as float32 or int32

// The records the copying and the direct exports start with, naming the method's signature.
void log_copy_notice(const char* signature, LogSite site = LogSite::here()) {
    // Logged at info level and attributed to `site` rather than to this helper, so the record
    // points at the exporting method.
    TELV_LOG_AT_SITE(site, spdlog::level::info,
                     "func [{}] will copy data from c++ to python,if you want to avoid this,"
                     "recommend use xxx_directly api to avoid this",
                     signature);
}

void log_direct_notice(const char* signature, LogSite site = LogSite::here()) {
    TELV_LOG_AT_SITE(site, spdlog::level::info,
                     "func [{}] is unsafe api,make sure that you allocate the memory in Python for "
                     "numpy array,so we reduce one memory copy,for large image,this can improve "
                     "the performence!",
                     signature);
}

// Writes the polygon's vertices as n dense rows (x, y): float32 as stored, or int32 rounded by a
// policy the caller has checked, from vertices the caller has checked for NaN.
void write_vertices(const PmrFloatPolygon& polygon, bool convert_to_i32,
                    FloatPolygonRounPolicy policy, void* destination) {
    // A polygon without vertices fills a (0, 2) array with nothing, and an empty vector's data
    // may be null, which memcpy must not get even for zero bytes.
    if (polygon.empty()) return;
    // The float32 path copies the stored bytes as they are, one (x, y) row per vertex, with no
    // rounding and no use of the policy.
    if (!convert_to_i32) {
        std::memcpy(destination, polygon.data(), polygon.size() * kBytesPerVertex);
        return;
    }
    // The int32 path rounds each point with round_point and writes its two coordinates, so n
    // vertices fill 2n int32 values in row order; destination must hold at least that many.
    auto* out = static_cast<std::int32_t*>(destination);
    for (const auto& p : polygon) {
        const IntPoint q = round_point(p, policy);
        out[0] = q.x;
        out[1] = q.y;
        out += 2;
    }
}

// Numpy type codes for 4-byte int and float, chosen by the export mode.
py::dtype vertex_dtype(bool convert_to_i32) { return py::dtype(convert_to_i32 ? "i4" : "f4"); }

py::array new_polygon_array(const PmrFloatPolygon& polygon, const py::dtype& dtype,
                            bool convert_to_i32, FloatPolygonRounPolicy policy) {
    // The array is (n, 2) with n the vertex count. A 5-vertex polygon gets a 5 x 2 array of 40
    // bytes, and an empty polygon gets a 0 x 2 array that write_vertices leaves unwritten.
    py::array array(dtype, {static_cast<py::ssize_t>(polygon.size()), py::ssize_t{2}});
    write_vertices(polygon, convert_to_i32, policy, array.mutable_data());
    return array;
}

// True when every index of the chunks [begin, end) addresses a polygon of its chunk.
bool indexes_in_range(const Chunks& chunks, const Indexes& alive, std::size_t begin,
                      std::size_t end) {
    // An empty range [begin, begin) passes with nothing checked. The callers check begin < end and
    // end <= chunk count themselves, since alive[c] and chunks[c] are indexed here without bounds
    // checks.
    for (std::size_t c = begin; c < end; ++c)
        for (std::size_t index : alive[c])
            if (index >= chunks[c].size()) return false;
    return true;
}

// The count of selected polygons, which is the number of arrays an export makes or expects: with
// alive {{0, 2}, {1}} over chunks [0, 2) it is 3.
std::size_t selected_count(const Indexes& alive, std::size_t begin, std::size_t end) {
    std::size_t total = 0;
    for (std::size_t c = begin; c < end; ++c) total += alive[c].size();
    return total;
}

// Calls fn(polygon, export position) for the selected polygons of chunks [begin, end).
template <typename Fn>
void for_each_selected(const Chunks& chunks, const Indexes& alive, std::size_t begin,
                       std::size_t end, Fn&& fn) {
    // k runs on across chunk borders, so positions are global and in export order. With alive {{0,
    // 2}, {1}}, chunk 0 polygon 0 gets 0, chunk 0 polygon 2 gets 1 and chunk 1 polygon 1 gets 2.
    // Indexes must already be checked, since chunks[c][index] is not.
    std::size_t k = 0;
    for (std::size_t c = begin; c < end; ++c)
        for (std::size_t index : alive[c]) fn(chunks[c][index], k++);
}

// Calls visit(polygon) for every target in order: how targets meet int32_exportable.
auto each_of(const Targets& targets) {
    // The lambda holds targets by reference, so it must be used while targets lives; the callers
    // here pass it straight into int32_exportable within one expression.
    return [&targets](auto&& visit) {
        for (const PmrFloatPolygon* polygon : targets) visit(*polygon);
    };
}

// The caller's array k must take target k's rows: else false (logged for `site`) with nothing
// written.
bool writable_targets(const Targets& targets, const std::vector<py::array>& arrays,
                      const LogSite& site) {
    // Walks arrays.size() entries and reads targets[k] for each, so it relies on the caller having
    // made the two counts equal.
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        // The size needed is the target's vertex count times 8 bytes, whichever dtype is exported.
        if (!is_writable_block(arrays[k], targets[k]->size() * kBytesPerVertex)) {
            TELV_LOG_AT_SITE(site, spdlog::level::err,
                             "the array {} is not a writeable C-contiguous block of {} vertices,"
                             "so will not copy any data to python...",
                             k, targets[k]->size());
            // Returns at the first bad array, before write_targets writes anything.
            return false;
        }
    }
    return true;
}

// The selected polygons of chunks [begin, end), in export order.
Targets selected(const Chunks& chunks, const Indexes& alive, std::size_t begin, std::size_t end) {
    // Pointers into chunks, valid only while the chunk vectors are left unchanged.
    Targets out;
    out.reserve(selected_count(alive, begin, end));
    for_each_selected(chunks, alive, begin, end, [&](const PmrFloatPolygon& polygon, std::size_t) {
        out.push_back(&polygon);
    });
    return out;
}

// Target k becomes a new (n, 2) array at out[k], which has room for every target; int32 with a
// policy and vertices the caller has checked.
void fill_new_arrays(const Targets& targets, std::vector<py::array>& out, bool convert_to_i32,
                     FloatPolygonRounPolicy round_policy) {
    // One dtype object shared by every new array of the export.
    const py::dtype dtype = vertex_dtype(convert_to_i32);
    for (std::size_t k = 0; k < targets.size(); ++k)
        out[k] = new_polygon_array(*targets[k], dtype, convert_to_i32, round_policy);
}

// Writes each target into the caller's array at its position, once every array is a block large
// enough and, for int32, every vertex has an int value; otherwise false (logged for `site`) with
// nothing written. The arrays are as many as the targets and the policy has been checked.
bool write_targets(const Targets& targets, std::vector<py::array>& arrays, bool convert_to_i32,
                   FloatPolygonRounPolicy round_policy, LogSite site = LogSite::here()) {
    // Every check runs before the first write, so a failure leaves all the caller's arrays as they
    // were. The int32 range check only runs when converting.
    if (!writable_targets(targets, arrays, site) ||
        (convert_to_i32 && !int32_exportable(each_of(targets), site)))
        return false;
    for (std::size_t k = 0; k < targets.size(); ++k)
        write_vertices(*targets[k], convert_to_i32, round_policy, arrays[k].mutable_data());
    return true;
}

// The list form: the exported polygons of the one chunk of a run in one piece.
bool convert_polygon_list_2_npy_array(const Targets& polygons, std::vector<py::array>& out,
                                      bool convert_to_i32, FloatPolygonRounPolicy round_policy) {
    // out is sized before any check, so on failure it holds that many empty handles; the getters
    // clear it then.
    out.resize(polygons.size());
    // The policy is checked before the vertices, so an unknown policy fails without scanning any
    // polygon.
    if (convert_to_i32 && !is_round_policy(round_policy)) return false;
    if (convert_to_i32 && !int32_exportable(each_of(polygons))) return false;
    // Reached only when every check passed, so each polygon becomes exactly one new array at its
    // export position.
    fill_new_arrays(polygons, out, convert_to_i32, round_policy);
    return true;
}

// Range form for new arrays. It validates the chunk range, the agreement of chunks and index lists
// and every index before allocating. Then it checks the policy and the int32 range, and only then
// builds the arrays.
bool convert_polygon_2_npy_array_impl(const Chunks& chunks, const Indexes& alive,
                                      std::size_t chunk_begin, std::size_t chunk_end,
                                      std::vector<py::array>& out, bool convert_to_i32,
                                      FloatPolygonRounPolicy round_policy) {
    // An empty or reversed range is refused: [2, 2) and [3, 2) both fail here.
    if (chunk_begin >= chunk_end) {
        TELV_LOG_INFO("the chunk start:{} is not less than chunk_end {},which is unexpected!",
                      chunk_begin, chunk_end);
        return false;
    }
    // alive[c] is read for every chunk of the range, so each chunk needs its own index list.
    if (chunks.size() != alive.size()) {
        TELV_LOG_INFO(
            "the chunks of polygons:{} and alive indexes size:{} mismatch which is invalid!",
            chunks.size(), alive.size());
        return false;
    }
    if (chunk_end > chunks.size()) {
        TELV_LOG_INFO("the chunk end:{} is out of range,the n_chunks is {}", chunk_end,
                      chunks.size());
        return false;
    }
    std::size_t total = 0;
    for (std::size_t c = chunk_begin; c < chunk_end; ++c) {
        // A chunk with more selected indexes than polygons is refused at once, without a record,
        // before the per-index check.
        if (alive[c].size() > chunks[c].size()) return false;
        total += alive[c].size();
    }
    if (!indexes_in_range(chunks, alive, chunk_begin, chunk_end)) {
        TELV_LOG_ERROR("an alive index is out of the range of its chunk's polygons!");
        return false;
    }
    TELV_LOG_INFO("the size of polygon is {}", total);
    // out gets one slot per selected polygon across the whole range; with alive {{0, 2}, {1}} over
    // [0, 2) that is 3.
    out.resize(total);
    const Targets targets = selected(chunks, alive, chunk_begin, chunk_end);
    if (convert_to_i32) {
        // Only the three named policies are accepted; any other value is logged and refused before
        // the vertices are scanned.
        switch (round_policy) {
            case FloatPolygonRounPolicy::RoundLower:
                for (std::size_t c = chunk_begin; c < chunk_end; ++c)
                    TELV_LOG_INFO("convert float -> int with round lower policy...");
                break;
            case FloatPolygonRounPolicy::RoundUpper:
                TELV_LOG_INFO("convert float -> int with round upper policy...");
                break;
            case FloatPolygonRounPolicy::RoundNearest:
                TELV_LOG_INFO("convert float -> int with round nearest policy...");
                break;
            default: TELV_LOG_INFO("unknown round policy...."); return false;
        }
        // Checked over the targets of the whole range, so one vertex out of int32 reach anywhere
        // fails the export and nothing is filled.
        if (!int32_exportable(each_of(targets))) return false;
    } else {
        // In float32 mode the policy is never looked at, so any value passes.
        TELV_LOG_INFO(
            "return the array with dtype float32,so the round policy will never be used!");
    }
    fill_new_arrays(targets, out, convert_to_i32, round_policy);
    return true;
}

// True when the array has exactly the dtype object `dtype` and the shape (n, 2).
bool is_vertex_array(const py::array& array, const py::dtype& dtype, std::size_t n) {
    // A 0-vertex polygon matches a (0, 2) array. A flat array or an (n, 3) array holding the same
    // number of values does not match.
    return array.dtype().is(dtype) && array.ndim() == 2 &&
           static_cast<std::size_t>(array.shape(0)) == n && array.shape(1) == 2;
}

// The list form: the exported polygons of the one chunk of a run in one piece into the caller's
// arrays.
bool copy_polygon_2_npy_array_impl(const Targets& polygons, std::vector<py::array>& arrays,
                                   bool convert_to_i32, FloatPolygonRounPolicy round_policy,
                                   bool check_npy) {
    // The list form needs exactly one caller array per polygon; a count mismatch fails without any
    // record.
    if (arrays.size() != polygons.size()) return false;
    if (convert_to_i32) {
        TELV_LOG_INFO("the expected array dtype is int32");
    } else {
        TELV_LOG_INFO("the expected array dtype is float");
    }
    const py::dtype dtype = vertex_dtype(convert_to_i32);
    // With check_npy, every array is checked before any write, so one wrong shape or dtype leaves
    // all arrays untouched.
    if (check_npy) {
        TELV_LOG_INFO(
            "we will check the dtype and shape from python array,if shape mismatch,will return "
            "false!");
        for (std::size_t i = 0; i < polygons.size(); ++i) {
            if (!is_vertex_array(arrays[i], dtype, polygons[i]->size())) {
                TELV_LOG_ERROR(
                    "the shape/dtype is not satisfy our requires,so will not copy any data to "
                    "python...");
                return false;
            }
        }
    } else {
        TELV_LOG_INFO(
            "not check the dtype and shape from numpy,and we will copy data to the numpy "
            "pointer,this is unsafe!");
    }
    // In int32 mode the policy is checked here; write_targets then checks each array's block and
    // the int32 range.
    if (convert_to_i32 && !is_round_policy(round_policy)) return false;
    return write_targets(polygons, arrays, convert_to_i32, round_policy);
}

// The range form: the selected polygons of chunks [chunk_begin, chunk_end) into the caller's
// arrays, in export order.
bool copy_polygon_2_npy_array_impl(const Chunks& chunks, const Indexes& alive,
                                   std::size_t chunk_begin, std::size_t chunk_end,
                                   std::vector<py::array>& arrays, bool convert_to_i32,
                                   FloatPolygonRounPolicy round_policy, bool check_npy) {
    // Reversed or empty ranges are refused without a record.
    if (chunk_begin >= chunk_end) return false;
    if (chunk_end > chunks.size()) {
        TELV_LOG_INFO("the chunk_end:{} is out of range,the total n chunks is {}", chunk_end,
                      chunks.size());
        return false;
    }
    // Checked after the end bound, so a range past the chunks is named in the log even when the
    // index lists disagree too.
    if (chunks.size() != alive.size()) return false;
    // The caller must have allocated exactly one array per selected polygon of the range, neither
    // more nor fewer.
    if (arrays.size() != selected_count(alive, chunk_begin, chunk_end)) {
        TELV_LOG_INFO("the out npy polygons did not allocate enough size....");
        return false;
    }
    if (!indexes_in_range(chunks, alive, chunk_begin, chunk_end)) {
        TELV_LOG_ERROR("an alive index is out of the range of its chunk's polygons!");
        return false;
    }
    const py::dtype dtype = vertex_dtype(convert_to_i32);
    const Targets targets = selected(chunks, alive, chunk_begin, chunk_end);
    if (check_npy) {
        TELV_LOG_INFO(
            "check the dtype and shape from the numpy array,if checi failed,just return false!");
        for (std::size_t k = 0; k < targets.size(); ++k) {
            if (!is_vertex_array(arrays[k], dtype, targets[k]->size())) {
                TELV_LOG_INFO("the dtype/shape is not expected!");
                return false;
            }
        }
    } else {
        TELV_LOG_INFO(
            "not check the numpy array's buffer,make sure it is always correct!this is unsafe!");
    }
    // In float32 mode the dtype is checked even without check_npy, since the bytes are copied
    // unchanged. In int32 mode only check_npy checks the dtype.
    if (!convert_to_i32) {
        for (const py::array& array : arrays) {
            if (!array.dtype().is(dtype)) {
                TELV_LOG_INFO("we expected numpy array has dtype float32,but got others...");
                return false;
            }
        }
    } else if (!is_round_policy(round_policy)) {
        return false;
    }
    return write_targets(targets, arrays, convert_to_i32, round_policy);
}

// The exported polygons of chunks [chunk_begin, chunk_end) by `selection`, as new arrays: the
// list form on the one chunk of a run in one piece (the range [0, 1)), the range form after a
// tiled run.
bool export_new_arrays(const Chunks& chunks, const Indexes& selection, std::size_t chunk_begin,
                       std::size_t chunk_end, std::vector<py::array>& out, bool convert_to_i32,
                       FloatPolygonRounPolicy round_policy) {
    // A run in one piece takes the list form. Only chunk_begin 0 is accepted and chunk_end is
    // never read, since the one chunk is always the whole range.
    if (chunks.size() == 1)
        return chunk_begin == 0 &&
               convert_polygon_list_2_npy_array(selected(chunks, selection, 0, 1), out,
                                                convert_to_i32, round_policy);
    return convert_polygon_2_npy_array_impl(chunks, selection, chunk_begin, chunk_end, out,
                                            convert_to_i32, round_policy);
}

// The same into the caller's arrays.
bool export_into_arrays(const Chunks& chunks, const Indexes& selection, std::size_t chunk_begin,
                        std::size_t chunk_end, std::vector<py::array>& arrays, bool convert_to_i32,
                        FloatPolygonRounPolicy round_policy, bool check_npy) {
    // Same dispatch as export_new_arrays: one chunk means the list form with chunk_begin 0
    // required, otherwise the range form.
    if (chunks.size() == 1)
        return chunk_begin == 0 &&
               copy_polygon_2_npy_array_impl(selected(chunks, selection, 0, 1), arrays,
                                             convert_to_i32, round_policy, check_npy);
    return copy_polygon_2_npy_array_impl(chunks, selection, chunk_begin, chunk_end, arrays,
                                         convert_to_i32, round_policy, check_npy);
}

// A one-dimensional uint64 array of length 0, the answer of the shape and index getters to any
// refused request.
py::array empty_u8_array() { return new_array("u8", {0}); }

// Copies values into a new one-dimensional uint64 array of the same length. The copy is skipped
// when values is empty, so a null data pointer never reaches memcpy.
py::array u8_array(const std::vector<std::uint64_t>& values) {
    py::array array = new_array("u8", {static_cast<py::ssize_t>(values.size())});
    if (!values.empty())
        std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(std::uint64_t));
    return array;
}

// Gives the vertex count of each selected polygon in export order, so entry k is the row count of
// export array k. With selection {{0, 2}} and polygons of 4, 7 and 5 vertices, the result is [4,
// 5].
py::array get_alive_polygon_shapes_impl(const Chunks& chunks, const Indexes& alive,
                                        std::size_t chunk_begin, std::size_t chunk_end) {
    // begin == end is allowed here and yields an empty array, unlike in the exports.
    const bool range_ok = chunk_begin <= chunk_end && chunk_end <= chunks.size();
    // With one chunk, the selection holds every index of it, so no index check is needed. With no
    // chunks, only the range [0, 0) gets past the range check, and it then gets an empty result
    // with a record.
    if (chunks.size() <= 1) {
        if (!range_ok) return empty_u8_array();
        if (chunks.empty()) {
            TELV_LOG_INFO("maybe not invoke run() func?");
            return empty_u8_array();
        }
        TELV_LOG_INFO("every polygon is valid while the chunk is 1");
    } else {
        // With several chunks, the selection must hold a list for every chunk before any chunk of
        // the range is read.
        if (alive.size() != chunks.size()) {
            TELV_LOG_INFO(
                "maybe not collect the alive polygon indexes,the size of it {} not equal to "
                "n_chunks {} ",
                alive.size(), chunks.size());
            return empty_u8_array();
        }
        if (!range_ok || !indexes_in_range(chunks, alive, chunk_begin, chunk_end))
            return empty_u8_array();
    }
    // Reserved once by the selection count, then filled in export order.
    std::vector<std::uint64_t> shapes;
    shapes.reserve(selected_count(alive, chunk_begin, chunk_end));
    for_each_selected(
        chunks, alive, chunk_begin, chunk_end,
        [&](const PmrFloatPolygon& polygon, std::size_t) { shapes.push_back(polygon.size()); });
    return u8_array(shapes);
}

// Gives the raw alive indexes of chunks [chunk_begin, chunk_end), concatenated. Each value is a
// position within its own chunk, not a global one, so {{0, 2}, {1}} gives [0, 2, 1].
py::array get_alive_polygon_indexes_impl(const Indexes& alive, std::size_t chunk_begin,
                                         std::size_t chunk_end) {
    // The range is checked against alive itself; the values are not checked against any chunk.
    if (chunk_begin > chunk_end || chunk_end > alive.size()) return empty_u8_array();
    // Only an empty alive with the range [0, 0) reaches here.
    if (alive.empty()) {
        TELV_LOG_INFO("maybe not invoke run()?");
        return empty_u8_array();
    }
    std::vector<std::uint64_t> indexes;
    indexes.reserve(selected_count(alive, chunk_begin, chunk_end));
    for (std::size_t c = chunk_begin; c < chunk_end; ++c)
        indexes.insert(indexes.end(), alive[c].begin(), alive[c].end());
    return u8_array(indexes);
}

}  // namespace

// Any category other than Nuclei selects the cell polygons.
const std::vector<PmrFloatPolygons>& PyParallelWatershedCellRunner::polygons_of(
    PolygonCategory category) const {
    return category == PolygonCategory::Nuclei ? nuclei_polygons : cell_polygons;
}

// The result is either scratch or the member alive_polygon_indexes, so the caller must keep
// scratch alive while it uses the reference.
const PyParallelWatershedCellRunner::Selection& PyParallelWatershedCellRunner::export_selection(
    PolygonCategory category, Selection& scratch) const {
    const auto& chunks = polygons_of(category);
    // One piece overlaps nothing: every polygon of it is kept, whatever the flags say.
    if (chunks.size() == 1) {
        // One list of positions 0..n-1 for the single chunk: a chunk of 4 polygons gives {{0, 1,
        // 2, 3}}.
        scratch.assign(1, std::vector<std::size_t>(chunks[0].size()));
        std::iota(scratch[0].begin(), scratch[0].end(), std::size_t{0});
        return scratch;
    }
    // Tiled nuclei export the stored alive indexes as they are, with no copy.
    if (category == PolygonCategory::Nuclei) return alive_polygon_indexes;
    // Tiled cells rebuild one list per entry of alive_polygon_indexes from the cell positions.
    scratch.assign(alive_polygon_indexes.size(), {});
    for_each_selected_cell_position([&scratch](std::size_t c, std::size_t j) {
        // Positions naming a chunk beyond that count are dropped.
        if (c < scratch.size()) scratch[c].push_back(j);
    });
    return scratch;
}

// Copying export of one chunk: each selected polygon of chunk chunk_index becomes a new array, and
// an empty vector means refusal or failure.
std::vector<py::array> PyParallelWatershedCellRunner::get_chunk_npy_polygon(
    std::size_t chunk_index, PolygonCategory polygon_category, bool convert_to_i32,
    FloatPolygonRounPolicy round_policy) const {
    // The result stays alive to the end of the call; when refused, the getter answers an empty
    // vector without touching the polygons.
    const auto reading = read_state(__func__);
    if (!reading) return {};
    log_copy_notice(__PRETTY_FUNCTION__);
    const auto& chunks = polygons_of(polygon_category);
    std::vector<py::array> out;
    // With no chunks for the category there is nothing to export, so the call answers empty with
    // an info record.
    if (chunks.empty()) {
        TELV_LOG_INFO("the sizeof chunk nuclei polygons is 0,maybe not do cell segmentation?");
        return out;
    }
    // A single chunk has only chunk 0. Other indexes are refused here with a record; the list form
    // would refuse them without one.
    if (chunks.size() == 1 && chunk_index != 0) {
        TELV_LOG_INFO("the n_chunks is 1,but specify chunk_index:{} which is out of range!",
                      chunk_index);
        return out;
    }
    // scratch backs the selection for the whole export, since export_selection may return a
    // reference into it.
    Selection scratch;
    if (!export_new_arrays(chunks, export_selection(polygon_category, scratch), chunk_index,
                           chunk_index + 1, out, convert_to_i32, round_policy)) {
        // Only a tiled run's failure is named.
        if (chunks.size() > 1)
            TELV_LOG_ERROR("fail to get the npy polygon of chunk {}", chunk_index);
        // Cleared so that a failed export never returns the empty handles out was sized with.
        out.clear();
    }
    return out;
}

// Copying export of every chunk of the category, as the range [0, chunk count).
std::vector<py::array> PyParallelWatershedCellRunner::get_npy_polygon(
    PolygonCategory polygon_category, bool convert_to_i32,
    FloatPolygonRounPolicy round_policy) const {
    const auto reading = read_state(__func__);
    if (!reading) return {};
    log_copy_notice(__PRETTY_FUNCTION__);
    const auto& chunks = polygons_of(polygon_category);
    std::vector<py::array> out;
    // The record names the likely cause: no cell polygons for Cell, or no run for Nuclei.
    if (chunks.empty()) {
        if (polygon_category == PolygonCategory::Cell) {
            TELV_LOG_INFO("maybe not specify cell expansion radius > 0.0?");
        } else {
            TELV_LOG_INFO("maybe not invoke run func?");
        }
        return out;
    }
    Selection scratch;
    // One chunk goes to the list form and more go to the range form over all chunks; out then has
    // one array per selected polygon.
    if (!export_new_arrays(chunks, export_selection(polygon_category, scratch), 0, chunks.size(),
                           out, convert_to_i32, round_policy)) {
        // Only a tiled run's failure is named.
        if (chunks.size() > 1)
            TELV_LOG_ERROR("fail to get the {} polygon",
                           polygon_category == PolygonCategory::Nuclei ? "nuclei" : "cell");
        out.clear();
    }
    return out;
}

// Direct export of one chunk into the caller's arrays, which must number exactly the chunk's
// selected polygons.
bool PyParallelWatershedCellRunner::get_chunk_npy_polygon_directly(
    std::vector<py::array>& npy_polygons, std::size_t chunk_index, PolygonCategory polygon_category,
    bool convert_to_i32, FloatPolygonRounPolicy round_policy, bool check_npy) const {
    const auto reading = read_state(__func__);
    if (!reading) return false;
    log_direct_notice(__PRETTY_FUNCTION__);
    return export_directly(npy_polygons, polygon_category, chunk_index, chunk_index + 1,
                           "maybe not invoke run func?the chunk data is empty!", convert_to_i32,
                           round_policy, check_npy);
}

// Direct export of all chunks, as the range [0, chunk count).
bool PyParallelWatershedCellRunner::get_npy_polygon_directly(std::vector<py::array>& npy_polygons,
                                                             PolygonCategory polygon_category,
                                                             bool convert_to_i32,
                                                             FloatPolygonRounPolicy round_policy,
                                                             bool check_npy) const {
    const auto reading = read_state(__func__);
    if (!reading) return false;
    log_direct_notice(__PRETTY_FUNCTION__);
    return export_directly(npy_polygons, polygon_category, 0, polygons_of(polygon_category).size(),
                           "maybe not invoke run() func?", convert_to_i32, round_policy, check_npy);
}

// Shared body of the direct exports. It refuses an empty category, logging the caller's text for
// `site`, and otherwise writes through export_into_arrays with a selection backed by a local
// scratch.
bool PyParallelWatershedCellRunner::export_directly(
    std::vector<py::array>& npy_polygons, PolygonCategory polygon_category, std::size_t chunk_begin,
    std::size_t chunk_end, const char* no_chunks_text, bool convert_to_i32,
    FloatPolygonRounPolicy round_policy, bool check_npy, utils::log::LogSite site) const {
    const auto& chunks = polygons_of(polygon_category);
    if (chunks.empty()) {
        TELV_LOG_AT_SITE(site, spdlog::level::info, "{}", no_chunks_text);
        return false;
    }
    Selection scratch;
    return export_into_arrays(chunks, export_selection(polygon_category, scratch), chunk_begin,
                              chunk_end, npy_polygons, convert_to_i32, round_policy, check_npy);
}

// Gives the row counts of the arrays a chunk export makes, so a caller can allocate arrays for the
// direct export: entry k is the vertex count of array k.
py::array PyParallelWatershedCellRunner::get_chunk_polygon_shapes(
    std::size_t chunk_index, PolygonCategory polygon_category) const {
    const auto reading = read_state(__func__);
    if (!reading) return empty_u8_array();
    Selection scratch;
    // The range checks happen in get_alive_polygon_shapes_impl, which answers an empty array for a
    // chunk index out of range.
    return get_alive_polygon_shapes_impl(polygons_of(polygon_category),
                                         export_selection(polygon_category, scratch), chunk_index,
                                         chunk_index + 1);
}

// The same over every chunk, in the global export order.
py::array PyParallelWatershedCellRunner::get_polygon_shapes(
    PolygonCategory polygon_category) const {
    const auto reading = read_state(__func__);
    if (!reading) return empty_u8_array();
    const auto& chunks = polygons_of(polygon_category);
    Selection scratch;
    return get_alive_polygon_shapes_impl(chunks, export_selection(polygon_category, scratch), 0,
                                         chunks.size());
}

// Taken from alive_polygon_indexes itself, not from export_selection, so it reports the stored
// nuclei selection whatever the chunk count.
py::array PyParallelWatershedCellRunner::get_chunk_alive_polygon_indexes(
    std::size_t chunk_index) const {
    const auto reading = read_state(__func__);
    if (!reading) return empty_u8_array();
    return get_alive_polygon_indexes_impl(alive_polygon_indexes, chunk_index, chunk_index + 1);
}

py::array PyParallelWatershedCellRunner::get_alive_polygon_indexes() const {
    const auto reading = read_state(__func__);
    if (!reading) return empty_u8_array();
    // All index lists are given only while there is one list per nuclei chunk; any other count
    // answers an empty array.
    if (nuclei_polygons.size() != alive_polygon_indexes.size()) return empty_u8_array();
    return get_alive_polygon_indexes_impl(alive_polygon_indexes, 0, alive_polygon_indexes.size());
}

}  // namespace telv::segmentation::python
