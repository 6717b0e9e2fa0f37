#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <optional>
#include <vector>

#include "core/mat_ops.h"
#include "image_proc/convolution.h"
#include "image_proc/distance_map.h"
#include "image_proc/find_maximum.h"
#include "image_proc/guassian_blur.h"
#include "image_proc/neighbor_filter.h"
#include "image_proc/polygon.h"
#include "image_proc/polygon_resample.h"
#include "image_proc/rank_filter.h"
#include "image_proc/roi_labeling.h"
#include "image_proc/wand.h"
#include "parallel_watershed_cell_detection_extraction_detail.h"
#include "parallel_watershed_cell_detection_planes_detail.h"
#include "parallel_watershed_cell_detection_steps_detail.h"
#include "segmentation/estimate_background.h"
#include "segmentation/morphological_transform.h"
#include "segmentation/parallel_watershed_cell_detection.h"
#include "segmentation/watershed.h"
#include "utils/logger.h"
#include "watershed_distance_growth_detail.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

using core::mat::ImageMat;
using core::mat::LayoutRight;
using core::mat::ValueOp;
using ErrorCode = core::base::Status::ErrorCode;
using image_proc::OutlinePolygons;
using image_proc::PolyMasks;
using image_proc::poly_mask::PreferPolyMask;
using Arena = std::pmr::monotonic_buffer_resource;
using watershed_cell_detection::FloatPoint;
using watershed_cell_detection::wants_cells;
using watershed_cell_detection::wants_rank_filter;

namespace {

constexpr float kLaplacian[9] = {0, -1, 0, -1, 4, -1, 0, -1, 0};

// The growth's queue and part lists, kept by each worker thread from tile to tile.
segmentation::detail::DistanceGrowthScratch& runner_growth_scratch() {
    thread_local segmentation::detail::DistanceGrowthScratch scratch;
    return scratch;
}

// The rows of a traced region's mask, clipped to the tile: fn(m, row, first, end) for each of
// them, m the mask row and row the tile index of its column 0, columns first to end - 1 lying
// in the tile. The mask's last row and column lie on the outline's corners and may leave the
// tile.
template <typename Fn>
void for_each_region_row(const PreferPolyMask& region, int height, int width, Fn&& fn) {
    const int rows = std::min(region.height, height - region.y);
    const int first = std::max(0, -region.x);
    const int end = std::min(region.width, width - region.x);
    for (int r = std::max(0, -region.y); r < rows; ++r) {
        const std::uint8_t* m = region.mask.data() + static_cast<std::size_t>(r) * region.width;
        fn(m, static_cast<std::ptrdiff_t>(region.y + r) * width + region.x, first, end);
    }
}

// The pixels of a traced region: the non-zero bytes of its mask, at (x + c, y + r) in the tile.
template <typename Fn>
void for_each_region_pixel(const PreferPolyMask& region, int height, int width, Fn&& fn) {
    for_each_region_row(region, height, width,
                        [&](const std::uint8_t* m, std::ptrdiff_t row, int first, int end) {
                            for (int c = first; c < end; ++c)
                                if (m[c] != 0) fn(row + c);
                        });
}

// Sum of `plane` over the region's pixels divided by (pixel count + 1e-9), in
// double; the count is returned too. `also` sees every pixel of the same pass.
template <typename Also>
double region_mean(const PreferPolyMask& region, const ImageMat<float>& plane, std::size_t& count,
                   Also&& also) {
    double sum = 0.0;
    count = 0;
    for_each_region_pixel(region, plane.height, plane.width, [&](std::ptrdiff_t i) {
        sum += static_cast<double>(plane.data[i]);
        ++count;
        also(i);
    });
    return sum / (static_cast<double>(count) + 1e-9);
}

double region_mean(const PreferPolyMask& region, const ImageMat<float>& plane, std::size_t& count) {
    return region_mean(region, plane, count, [](std::ptrdiff_t) {});
}

// mask = op(mask, a, b) pixel by pixel over planes of one tile. The pointers and the count sit
// in locals: through the planes, every byte stored could alias them and they were loaded again
// for each pixel, which kept the loop from vectorising.
template <typename Op>
void update_mask(ImageMat<std::uint8_t>& mask, const ImageMat<std::uint8_t>& a,
                 const ImageMat<std::uint8_t>& b, Op op) {
    std::uint8_t* m = mask.data;
    const std::uint8_t* pa = a.data;
    const std::uint8_t* pb = b.data;
    const std::ptrdiff_t n = mask.element_count();
    for (std::ptrdiff_t i = 0; i < n; ++i) m[i] = op(m[i], pa[i], pb[i]);
}

// Every pixel of the region's rows in the bounding rectangle is stored, the ones outside the
// region with their own value: without a branch per pixel the loop vectorises. The stores lie
// in the tile, which only the tile's own thread touches. The plane and the value are copied
// into the loop's locals: bytes stored through the plane could alias captured ones.
template <typename T>
void paint(const PreferPolyMask& region, ImageMat<T>& mask, T value) {
    for_each_region_row(
        region, mask.height, mask.width,
        [data = mask.data, value](const std::uint8_t* m, std::ptrdiff_t row, int first, int end) {
            T* const out = data;
            const T v = value;
            for (int c = first; c < end; ++c) out[row + c] = m[c] != 0 ? v : out[row + c];
        });
}

// The area bounds of the filter: no bound where the parameter is not above 0 (NaN included),
// nor for an infinite maximum. An infinite minimum is a bound no count reaches: it keeps no
// region, as 1e39 does. The bounds stay doubles, so no infinity is converted to an integer.
struct AreaBounds {
    double lower = 0.0;
    double upper = std::numeric_limits<double>::infinity();
    bool active = false;

    AreaBounds(double min_area, double max_area) {
        if (min_area > 0) {
            lower = std::ceil(min_area);
            active = true;
        }
        if (std::isfinite(max_area) && max_area > 0) {
            upper = std::trunc(max_area);
            active = true;
        }
    }
};

// The nucleus a cell outline grew from: the label of the region's first pixel,
// found as the upper-left corner of the leftmost top-row vertex (outline
// corners are pixel corners, and the topmost row of corners lies on top edges
// of the region's pixels).
std::int32_t label_of_outline(const image_proc::poly_mask::OutlinePolygon& outline,
                              const ImageMat<std::int32_t>& labels) {
    if (outline.empty()) return 0;
    int top = outline[0].y;
    int left = outline[0].x;
    for (const auto& p : outline) {
        if (p.y < top || (p.y == top && p.x < left)) {
            top = p.y;
            left = p.x;
        }
    }
    if (top < 0 || left < 0 || top >= labels.height || left >= labels.width) return 0;
    return labels.at(top, left);
}

}  // namespace

ErrorCode threshold_to_mask(const ImageMat<float>& src, ImageMat<std::uint8_t>& dst,
                            float threshold) {
    if (src.channels != 1) return ErrorCode::InvalidMatChannel;
    // The layout is tested before any reshape, so a refused call leaves dst as it was.
    if (dst.layout != src.layout) return ErrorCode::MatLayoutMismatch;
    if (!dst.same_shape(src.height, src.width, 1) && !dst.resize(src.height, src.width, 1, true))
        return ErrorCode::InvalidMatShape;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(src.height) * src.width;
    const float* in = src.data;
    std::uint8_t* out = dst.data;
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = in[i] > threshold ? 255 : 0;
    return ErrorCode::Ok;
}

ErrorCode extract_pmr_polygons_to_result(const OutlinePolygons& outlines,
                                         const std::vector<char>& flags,
                                         watershed_cell_detection::PmrFloatPolygons& out,
                                         std::pmr::memory_resource* arena, bool smooth,
                                         double downsample_factor) {
    const std::size_t n = outlines.size();
    if (!flags.empty() && flags.size() != n) {
        TELV_LOG_ERROR("filter flags mismatch with polgyons");
        return ErrorCode::FilterFlagsMismatchPolygons;
    }
    if (arena == nullptr) {
        TELV_LOG_ERROR("polygon memory resource pool is null");
        return ErrorCode::NullMemoryPool;
    }
    const auto taken = [&](std::size_t k) { return flags.empty() || flags[k] == 1; };
    const std::pmr::polymorphic_allocator<FloatPoint> alloc(arena);
    if (!smooth) {
        for (std::size_t k = 0; k < n; ++k) {
            if (!taken(k)) continue;
            const auto& outline = outlines[k];
            auto& polygon = out.emplace_back(outline.size(), FloatPoint{}, alloc);
            image_proc::convert_polygon_2_f32(outline.data(), polygon.data(), outline.size());
        }
        return ErrorCode::Ok;
    }
    image_proc::InterpolationWorkspace workspace;
    workspace.points.reserve(128);
    workspace.path.reserve(128);
    PolygonSimplifier simplifier;
    watershed_cell_detection::FloatPolygon a;
    watershed_cell_detection::FloatPolygon b;
    a.reserve(128);
    b.reserve(128);
    const float tolerance = static_cast<float>(0.5 * downsample_factor);
    for (std::size_t k = 0; k < n; ++k) {
        if (!taken(k)) continue;
        const auto& outline = outlines[k];
        a.resize(outline.size());
        image_proc::convert_polygon_2_f32(outline.data(), a.data(), outline.size());
        workspace.get_interpolated_polygon_impl(a, b, false, 2, 1.0);
        image_proc::decimate_smooth_polygon(b, a);
        float interval = 0.1f * static_cast<float>(a.size());
        if (!(interval < 2.0f)) interval = 2.0f;
        workspace.get_interpolated_polygon_impl(a, b, false, 2, interval);
        simplifier.simplify_polygon_by_area(b, a, tolerance);
        out.emplace_back(a.begin(), a.end(), alloc);
    }
    return ErrorCode::Ok;
}

// One call of the pipeline: the tile, the run's parameters and downsample factor, the planes
// carved from the worker's buffer (the mask arena among them) and the outline arena over the
// worker's polygon buffer. Lists are declared after the arenas so that they are destroyed first.
//
// The codes of the filters, copies and masks the steps call on planes they carved themselves (one
// size, one channel, layout right) are dropped with (void) on purpose: on such planes those calls
// have no failure left to report, and the steps that can fail are checked.
struct ParallelWatershedCellRunnerBase::TilePipeline {
    static constexpr const char* kFn = "watershed_cell_detection_impl";

    ParallelWatershedCellRunnerBase& runner;
    const ImageMat<float>& tile;
    const WatershedRunningParams& p;
    double downsample_factor;
    std::size_t chunk_index;
    TilePlanes planes;
    Arena outline_arena;
    OutlinePolygons outlines;
    PolyMasks masks;
    std::vector<char> flags;
    // The exclusion mask as the background estimation left it: it may have
    // emptied the view.
    ImageMat<std::uint8_t> exclusion;
    std::size_t kept = 0;

    TilePipeline(ParallelWatershedCellRunnerBase& r, const ImageMat<float>& t,
                 const WatershedRunningParams& params, double downsample,
                 std::vector<char>& shared_buffer, std::vector<char>& temp_buffer,
                 std::size_t chunk)
        : runner(r),
          tile(t),
          p(params),
          downsample_factor(downsample),
          chunk_index(chunk),
          planes(shared_buffer, t.height, t.width),
          outline_arena(temp_buffer.data(), temp_buffer.size(), std::pmr::get_default_resource()),
          exclusion(planes.exclusion()) {}

    // Logs `message` when `code` is a failure; returns the code.
    static ErrorCode check(ErrorCode code, const char* message) {
        if (code != ErrorCode::Ok) TELV_LOG_FOR(kFn, spdlog::level::err, message);
        return code;
    }

    void drop_traces() {
        outlines.clear();
        masks.clear();
        planes.release(PlaneUse::MaskArena);
        outline_arena.release();
    }

    // Clears a whole plane, sized by its pixel type: planes are carved from one buffer of bytes.
    template <typename T>
    void clear(const ImageMat<T>& plane) const {
        std::fill_n(plane.data, planes.pixels(), T{0});
    }

    ErrorCode prepare_flooding_image();
    ErrorCode trace_watershed_regions(bool& found);
    void paint_bright_regions();
    ErrorCode merge_touching_regions(bool& found);
    ErrorCode refine_boundaries();
    ErrorCode trace_and_filter_nuclei(bool& found);
    ErrorCode hand_over_nuclei(std::size_t vertex_sum);
    ErrorCode grow_cells();
    ErrorCode run();
};

// Median, background and the Laplacian of Gaussian: the work plane ends as the
// flooding image, the measurement plane as the image the brightness tests read.
ErrorCode ParallelWatershedCellRunnerBase::TilePipeline::prepare_flooding_image() {
    ImageMat<float> work = planes.work();
    ImageMat<float> second = planes.second();
    ImageMat<float> measure = planes.measure();
    if (wants_rank_filter(p.median_radius)) {
        const ScopedPipelineStep step(PipelineStep::Median);
        TELV_RETURN_IF_ERROR(
            check(image_proc::rank_filter(tile, work, image_proc::RankFilterType::MEDIAN,
                                          p.median_radius),
                  "fail to apply median rank filter"));
    } else {
        work.copy_from(tile);
    }
    clear(planes.exclusion());
    if (wants_rank_filter(p.background_radius)) {
        const ScopedPipelineStep step(PipelineStep::Background);
        second.copy_from(work);
        TELV_RETURN_IF_ERROR(
            check(estimate_background(work, second, exclusion, p.background_by_reconstruction,
                                      planes.queue(), p.background_radius, p.max_background),
                  "fail to apply estimate background"));
        planes.release(PlaneUse::Queue);
        (void)core::mat::copy_image_mat(second, work, ValueOp::SUBTRACT);
        measure.copy_from(work);
    } else {
        measure.copy_from(tile);
    }
    const ScopedPipelineStep step(PipelineStep::BlurAndLaplacian);
    TELV_RETURN_IF_ERROR(check(image_proc::guassian_blur_2d(work, second, p.guassian_sigma),
                               "fail to apply guassian blur"));
    return check(image_proc::convolution_2d(second, work, kLaplacian, 3, 3),
                 "fail to apply 3x3 conv");
}

// Seeds at the regional maxima of the Laplacian, one marker watershed, and the
// masks of its regions. found is false when the watershed left no region.
ErrorCode ParallelWatershedCellRunnerBase::TilePipeline::trace_watershed_regions(bool& found) {
    ImageMat<float> work = planes.work();
    ImageMat<float> second = planes.second();
    ImageMat<std::uint8_t> scratch = planes.scratch();
    {
        const ScopedPipelineStep step(PipelineStep::RegionalMaxima);
        extract_regional_maxima(work, second, planes.queue(), 0.001f);
        planes.release(PlaneUse::Queue);
    }
    ImageMat<std::int32_t> labels = planes.labels();
    {
        const ScopedPipelineStep step(PipelineStep::Labelling);
        TELV_RETURN_IF_ERROR(check(image_proc::compute_image_label(second, labels, false, 0.0f),
                                   "fail to compute watershed image label"));
    }
    {
        const ScopedPipelineStep step(PipelineStep::Watershed);
        TELV_RETURN_IF_ERROR(check(watershed_transform(work, labels, false, scratch.data, 0.0f),
                                   "fail to apply watershed transform"));
    }
    const ScopedPipelineStep step(PipelineStep::Outlines);
    // Every non-zero label, the labels compared as unsigned numbers.
    TELV_RETURN_IF_ERROR(
        check(image_proc::get_filled_polygon<std::int32_t>(
                  labels, scratch, image_proc::WandFourConnected, outlines, masks, 1, -1,
                  image_proc::poly_mask::MaskOnly, nullptr, planes.mask_arena()),
              "fail to apply find contour with shared buffer!"));
    planes.release(PlaneUse::Labels);  // the regions are traced: the seed labels are spent
    found = !masks.empty();
    return ErrorCode::Ok;
}

// First pass: paints the regions that are bright enough and clear of excluded
// background.
void ParallelWatershedCellRunnerBase::TilePipeline::paint_bright_regions() {
    const ScopedPipelineStep step(PipelineStep::Outlines);
    ImageMat<float> measure = planes.measure();
    ImageMat<std::uint8_t> nucleus = planes.nucleus();
    clear(nucleus);
    const bool test = !exclusion.empty() && exclusion.same_shape(measure);
    for (const auto& region : masks) {
        if (test) {
            std::size_t count = 0;
            bool excluded = false;
            const float mean =
                static_cast<float>(region_mean(region, measure, count, [&](std::ptrdiff_t i) {
                    excluded |= exclusion.data[i] != 0;
                }));
            if (!(mean > p.brightness_threshold) || excluded) continue;
        }
        paint(region, nucleus, std::uint8_t{255});
    }
    drop_traces();
    planes.release(PlaneUse::Exclusion);
}

// Merges touching regions across the watershed lines where the Laplacian is
// positive, then, when asked, cuts them again along the maxima of their
// distance map.
ErrorCode ParallelWatershedCellRunnerBase::TilePipeline::merge_touching_regions(bool& found) {
    std::optional<ScopedPipelineStep> merge_step(std::in_place, PipelineStep::MergeAndRefine);
    found = true;
    ImageMat<std::uint8_t> nucleus = planes.nucleus();
    ImageMat<std::uint8_t> scratch = planes.scratch();
    ImageMat<std::uint8_t> positive = planes.positive_mask();
    (void)image_proc::neighbor_filter_with_3x3_window(
        nucleus, scratch, image_proc::NeighborFilterType::MAX, false, 0);
    (void)threshold_to_mask(planes.work(), positive, 0.0f);
    update_mask(nucleus, scratch, positive, [](std::uint8_t, std::uint8_t grown, std::uint8_t on) {
        return static_cast<std::uint8_t>(grown & on);
    });
    planes.release(PlaneUse::PositiveMask);
    if (!p.apply_watershed_postprocess) return ErrorCode::Ok;

    TELV_RETURN_IF_ERROR(
        check(image_proc::get_filled_polygon<std::uint8_t>(
                  nucleus, scratch, image_proc::WandFourConnected, outlines, masks, 127, 255,
                  image_proc::poly_mask::MaskOnly, nullptr, planes.mask_arena()),
              "find polygons for watershed postprocess"));
    if (masks.empty()) {
        found = false;
        return ErrorCode::Ok;
    }
    for (const auto& region : masks) paint(region, nucleus, std::uint8_t{255});  // fills the holes
    drop_traces();
    ImageMat<float> distance = planes.second();
    merge_step.reset();
    const ScopedPipelineStep step(PipelineStep::DistanceMapAndMaxima);
    TELV_RETURN_IF_ERROR(
        check(image_proc::distance_transform(nucleus, distance, false, 0), "distance transform"));
    ImageMat<std::uint8_t> none;
    // The Laplacian and the seed labels are spent: the search's points take their planes.
    planes.release(PlaneUse::Work);
    TELV_RETURN_IF_ERROR(check(
        image_proc::find_maxima_into(
            distance, none, scratch, false, image_proc::MaximaOutputType::Segmented, false, 0.5f,
            image_proc::kNoMaximaThreshold, true, planes.maxima_points(), planes.maxima_types()),
        "apply find maximum!"));
    planes.release(PlaneUse::MaximaPoints);
    planes.release(PlaneUse::MaximaTypes);
    (void)core::mat::copy_image_mat(scratch, nucleus, ValueOp::AND);
    return ErrorCode::Ok;
}

// Keeps boundary pixels only where a finer Laplacian is positive; the eroded
// core stays whole.
ErrorCode ParallelWatershedCellRunnerBase::TilePipeline::refine_boundaries() {
    const ScopedPipelineStep step(PipelineStep::MergeAndRefine);
    ImageMat<float> work = planes.work();
    ImageMat<float> second = planes.second();
    ImageMat<std::uint8_t> nucleus = planes.nucleus();
    ImageMat<std::uint8_t> scratch = planes.scratch();
    ImageMat<std::uint8_t> fine = planes.fine_mask();
    TELV_RETURN_IF_ERROR(check(image_proc::guassian_blur_2d(tile, second, 1.0),
                               "apply guassian blur for refine boundaries!"));
    TELV_RETURN_IF_ERROR(check(image_proc::convolution_2d(second, work, kLaplacian, 3, 3),
                               "apply 3x3 convolution for refine boundaries!"));
    (void)threshold_to_mask(work, fine, 0.0f);
    (void)image_proc::neighbor_filter_with_3x3_window(
        nucleus, scratch, image_proc::NeighborFilterType::MIN, false, 0);
    // The nucleus pixels where the finer Laplacian is positive, and the eroded core.
    update_mask(nucleus, fine, scratch, [](std::uint8_t mask, std::uint8_t on, std::uint8_t core) {
        return std::max(std::min(mask, on), core);
    });
    planes.release(PlaneUse::FineMask);
    return ErrorCode::Ok;
}

// The final trace of the nucleus mask and the area and brightness filter.
ErrorCode ParallelWatershedCellRunnerBase::TilePipeline::trace_and_filter_nuclei(bool& found) {
    std::optional<ScopedPipelineStep> step(std::in_place, PipelineStep::Outlines);
    ImageMat<std::uint8_t> nucleus = planes.nucleus();
    ImageMat<std::uint8_t> scratch = planes.scratch();
    ImageMat<float> measure = planes.measure();
    TELV_RETURN_IF_ERROR(
        check(image_proc::get_filled_polygon<std::uint8_t>(
                  nucleus, scratch, image_proc::WandFourConnected, outlines, masks, 127, 255,
                  image_proc::poly_mask::PolygonAndMask, &outline_arena, planes.mask_arena()),
              "get contour for the third time!"));
    found = !masks.empty();
    if (!found) {
        TELV_LOG_FOR(kFn, spdlog::level::info, "can not find any cells,so just stop early!");
        return ErrorCode::Ok;
    }
    flags.assign(masks.size(), 1);
    const AreaBounds bounds(p.polygon_min_area, p.polygon_max_area);
    const bool cells = wants_cells(p);
    std::size_t vertex_sum = 0;
    kept = 0;
    for (std::size_t k = 0; k < masks.size(); ++k) {
        if (bounds.active) {
            std::size_t count = 0;
            const double mean = region_mean(masks[k], measure, count);
            const double n = static_cast<double>(count);
            if (p.brightness_threshold > mean || n < bounds.lower || n > bounds.upper) {
                flags[k] = 0;
                // Cells grow only from the nuclei that are kept.
                if (cells) paint(masks[k], nucleus, std::uint8_t{0});
                continue;
            }
        }
        vertex_sum += outlines[k].size();
        ++kept;
    }
    step.reset();
    return hand_over_nuclei(vertex_sum);
}

ErrorCode ParallelWatershedCellRunnerBase::TilePipeline::hand_over_nuclei(std::size_t vertex_sum) {
    const ScopedPipelineStep step(PipelineStep::PolygonExtraction);
    if (vertex_sum == 0) return ErrorCode::Ok;
    TELV_RETURN_IF_ERROR(
        check(runner.initialize_polygon_resource(chunk_index, vertex_sum, PolygonCategory::Nuclei),
              "initialize the polygon shared buffer error"));
    auto& list = runner.nuclei_polygons[chunk_index];
    list.reserve(kept);
    return check(extract_pmr_polygons_to_result(outlines, flags, list,
                                                runner.nuclei_resources[chunk_index].get(),
                                                p.smooth_boundaries, downsample_factor),
                 "extract nuclei polygons...");
}

// Grows every kept nucleus into a cell region by a watershed over the distance
// from the nuclei, up to the expansion radius, and records the nucleus of every
// cell.
ErrorCode ParallelWatershedCellRunnerBase::TilePipeline::grow_cells() {
    const ScopedPipelineStep step(PipelineStep::CellExpansion);
    ImageMat<std::uint8_t> nucleus = planes.nucleus();
    ImageMat<std::uint8_t> scratch = planes.scratch();
    ImageMat<float> distance = planes.second();
    ImageMat<std::int32_t> labels = planes.labels();
    // The flood stops at the radius: beyond it the map only has to stay beyond it. Cells are
    // wanted for any radius > 0 in double; one that narrows to 0 grows as the smallest positive
    // float does, the limit of the small radii (every cell its nucleus).
    float radius = static_cast<float>(p.cell_expansion_radius);
    if (radius == 0.0f) radius = std::nextafter(0.0f, 1.0f);
    (void)image_proc::distance_transform_below(nucleus, distance, 255, radius);
    // The plane still holds the nuclei watershed's labels, which would seed cells of their own.
    clear(labels);
    std::int32_t label = 0;
    for (std::size_t k = 0; k < masks.size(); ++k) {
        if (flags[k] == 0) continue;
        paint(masks[k], labels, ++label);
    }
    // The flood over the negated map, up to the radius; the growth over the map itself gives
    // its labels where the radius allows.
    if (radius <= segmentation::detail::kLargestGrowthRadius) {
        TELV_RETURN_IF_ERROR(check(segmentation::detail::grow_labels_over_distance(
                                       distance, labels, radius, runner_growth_scratch()),
                                   "watershed transform"));
    } else {
        for (std::size_t i = 0; i < planes.pixels(); ++i) distance.data[i] = -distance.data[i];
        TELV_RETURN_IF_ERROR(
            check(watershed_transform(distance, labels, false, scratch.data, -radius),
                  "watershed transform"));
    }
    drop_traces();
    TELV_RETURN_IF_ERROR(
        check(image_proc::labels_to_filled_polygon(labels, scratch, label, outlines, masks,
                                                   image_proc::poly_mask::PolygonOnly,
                                                   planes.mask_arena(), &outline_arena),
              "estimate contours for cell!"));
    std::size_t vertex_sum = 0;
    for (const auto& outline : outlines) vertex_sum += outline.size();
    TELV_RETURN_IF_ERROR(
        check(runner.initialize_polygon_resource(chunk_index, vertex_sum, PolygonCategory::Cell),
              "initialize the polygon shared buffer error"));
    // A runner sized without cells has no cell list to fill.
    if (chunk_index >= runner.cell_polygons.size() || !runner.cell_resources[chunk_index])
        return ErrorCode::Ok;
    auto& list = runner.cell_polygons[chunk_index];
    list.reserve(outlines.size());
    flags.clear();
    TELV_RETURN_IF_ERROR(check(extract_pmr_polygons_to_result(
                                   outlines, flags, list, runner.cell_resources[chunk_index].get(),
                                   p.smooth_boundaries, downsample_factor),
                               "extract cell polygons..."));
    // Cells come in raster order of their regions, not in the order of their
    // nuclei: each one keeps the index of its nucleus (its label - 1).
    auto& nuclei = runner.cell_nuclei_indexes[chunk_index];
    nuclei.clear();
    nuclei.reserve(outlines.size());
    for (const auto& outline : outlines) {
        const std::int32_t l = label_of_outline(outline, labels);
        nuclei.push_back(l >= 1 ? static_cast<std::size_t>(l - 1)
                                : std::numeric_limits<std::size_t>::max());
    }
    return ErrorCode::Ok;
}

ErrorCode ParallelWatershedCellRunnerBase::TilePipeline::run() {
    TELV_RETURN_IF_ERROR(prepare_flooding_image());
    bool found = false;
    TELV_RETURN_IF_ERROR(trace_watershed_regions(found));
    if (!found) return ErrorCode::Ok;
    paint_bright_regions();
    if (p.merge_all) {
        TELV_RETURN_IF_ERROR(merge_touching_regions(found));
        if (!found) return ErrorCode::Ok;
    }
    if (p.refine_boundary && p.guassian_sigma > 1.5) TELV_RETURN_IF_ERROR(refine_boundaries());
    TELV_RETURN_IF_ERROR(trace_and_filter_nuclei(found));
    if (!found || kept == 0 || !wants_cells(p)) return ErrorCode::Ok;
    return grow_cells();
}

ErrorCode ParallelWatershedCellRunnerBase::watershed_cell_detection_impl(
    const ImageMat<float>& chunk, const WatershedRunningParams& params, double downsample_factor,
    std::vector<char>& shared_buffer, std::vector<char>& temp_polygon_buffer,
    std::size_t chunk_index) {
    if (temp_polygon_buffer.size() < kTempPolygonBufferSize)
        temp_polygon_buffer.resize(kTempPolygonBufferSize);
    if (chunk.height == 0 || chunk.width == 0 || chunk.channels == 0) return ErrorCode::EmptyImage;
    if (chunk.channels != 1) return ErrorCode::InvalidMatChannel;
    // The planes are laid out row by row; so must the chunk be.
    if (chunk.layout != LayoutRight || chunk.empty()) return ErrorCode::UnexpectedMatLayout;
    const std::size_t needed = static_cast<std::size_t>(chunk.height) *
                               static_cast<std::size_t>(chunk.width) * kRuntimeBytesPerPixel;
    if (shared_buffer.size() < needed) {
        TELV_LOG_ERROR(
            "the given shared buffer less than minimum required,we nedd "
            "{}x{}x{}={},but get {}",
            chunk.height, chunk.width, kRuntimeBytesPerPixel, needed, shared_buffer.size());
        return ErrorCode::InvalidbufferSize;
    }
    TilePipeline pipeline(*this, chunk, params, downsample_factor, shared_buffer,
                          temp_polygon_buffer, chunk_index);
    return pipeline.run();
}

ErrorCode ParallelWatershedCellRunnerBase::watershed_cell_detection_impl(
    const ImageMat<float>& chunk, double background_radius, double max_background,
    double median_radius, double guassian_sigma, double brightness_threshold,
    double polygon_min_area, double polygon_max_area, bool merge_all,
    bool apply_watershed_postprocess, double cell_expansion_radius, bool smooth_boundaries,
    bool background_by_reconstruction, bool refine_boundary, double downsample_factor,
    std::vector<char>& shared_buffer, std::vector<char>& temp_polygon_buffer,
    std::size_t chunk_index) {
    // In the record's field order; the two fields the pipeline does not read stay false.
    const WatershedRunningParams params{background_radius,
                                        max_background,
                                        median_radius,
                                        guassian_sigma,
                                        brightness_threshold,
                                        polygon_min_area,
                                        polygon_max_area,
                                        cell_expansion_radius,
                                        merge_all,
                                        apply_watershed_postprocess,
                                        /*exclude_DAB=*/false,
                                        smooth_boundaries,
                                        /*make_measurements=*/false,
                                        background_by_reconstruction,
                                        refine_boundary};
    return watershed_cell_detection_impl(chunk, params, downsample_factor, shared_buffer,
                                         temp_polygon_buffer, chunk_index);
}

}  // namespace telv::segmentation::parallel_watershed_cell_detection
