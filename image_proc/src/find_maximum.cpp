#include "image_proc/find_maximum.h"

#include <cfloat>
#include <cstdint>
#include <vector>

#include "core/mat_checks.h"
#include "core/simd.h"
#include "filter_scratch_detail.h"
#include "find_maximum_detail.h"
#include "utils/logger.h"

namespace telv::image_proc {
namespace {

using core::base::Status;
using core::mat::ImageMat;
using core::mat::LayoutRight;
using namespace detail;

struct ValueRange {
    float min;
    float max;
};

// The first value of the map in raster order that equals 0 (+0 or -0), when there is one.
float first_zero(const ImageMat<float>& map) noexcept {
    for (int y = 0; y < map.height; ++y) {
        for (int x = 0; x < map.width; ++x) {
            if (map.at(y, x) == 0.0f) return map.at(y, x);
        }
    }
    return 0.0f;
}

// The smallest and largest value of the map (NaN ignored); an empty map keeps the start values.
// Of values that compare equal the first in raster order is kept, as a plain scan that replaces
// only on a strict comparison keeps it: contiguous rows are scanned a vector at a time, and a
// zero, the one value with two faces, is then looked up again (this was a tenth of the maxima of
// a 2048 x 2048 distance map).
ValueRange value_range(const ImageMat<float>& map) noexcept {
    using V = core::simd::Vec<float>;
    constexpr int kLanes = core::simd::kLanes<float>;
    ValueRange range{FLT_MAX, -FLT_MAX};
    V lo = core::simd::splat_vec(FLT_MAX);
    V hi = core::simd::splat_vec(-FLT_MAX);
    for (int y = 0; y < map.height; ++y) {
        const float* row = &map.at(y, 0);
        int x = 0;
        if (map.col_step == 1) {
            for (; x + kLanes <= map.width; x += kLanes) {
                const V v = core::simd::load_vec(row + x);
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
        }
        for (; x < map.width; ++x) {
            const float v = row[std::ptrdiff_t{x} * map.col_step];
            range.min = v < range.min ? v : range.min;
            range.max = v > range.max ? v : range.max;
        }
    }
    for (int i = 0; i < kLanes; ++i) {
        range.min = lo[i] < range.min ? lo[i] : range.min;
        range.max = hi[i] > range.max ? hi[i] : range.max;
    }
    if (range.min == 0.0f || range.max == 0.0f) {
        const float zero = first_zero(map);
        if (range.min == 0.0f) range.min = zero;
        if (range.max == 0.0f) range.max = zero;
    }
    return range;
}

// The type flag each point-like output shows as 255 (Segmented takes its own road).
constexpr std::uint8_t kOutputFlag[3] = {PeakPoint, PeakArea, PeakArea};

void write_flag_output(const ImageMat<std::uint8_t>& types, ImageMat<std::uint8_t>& out,
                       std::uint8_t flag) noexcept {
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) out.at(y, x) = (types.at(y, x) & flag) ? 255 : 0;
    }
}

// The particle mask: 8-bit levels, irrelevant maxima flattened, particles grown, then cleaned.
// The level lists of the growth (one int32 per pixel) take the place of the point list, which
// the flattening is the last to use.
Status::ErrorCode segment_particles(const ImageMat<float>& map, ImageMat<std::uint8_t>& types,
                                    const std::vector<MaxPoint>& maxima, MaximaPoint* list,
                                    ImageMat<std::uint8_t>& out, bool is_edm, bool exclude_on_edges,
                                    ValueRange range, float threshold) {
    if (!out.resize(map.height, map.width, 1, true)) return Status::ErrorCode::InvalidMatShape;
    make_8bit_mat(map, types, out, is_edm, range.min, range.max, threshold);
    remove_irrelevant_maxima(out, types, maxima, list);
    // The level lists take the first half of the work area, the neighbour patterns (at most
    // twice the pixel count in bytes) the second.
    std::int32_t* const lists = reinterpret_cast<std::int32_t*>(list);
    watershed_segment(out, lists, reinterpret_cast<std::uint8_t*>(lists + map.element_count()));
    if (!is_edm) remove_extra_lines(out);
    clear_non_particle_pixels(out);
    if (exclude_on_edges) delete_edge_particles(out, types);
    return Status::ErrorCode::Ok;
}

// Zeroes the output wherever a mask of the map's shape is 0.
void apply_mask(const ImageMat<std::uint8_t>& mask, const ImageMat<float>& map,
                ImageMat<std::uint8_t>& out) noexcept {
    if (mask.height == 0 || mask.width == 0 || mask.channels == 0 || !mask.same_shape(map)) {
        return;
    }
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            if (mask.at(y, x) == 0) out.at(y, x) = 0;
        }
    }
}

// An image the call reads while it writes `out`: itself, or `copy` when the two share storage
// (null when that copy cannot be allocated).
template <typename T>
const ImageMat<T>* unshared_with_output(const ImageMat<T>& image, const ImageMat<std::uint8_t>& out,
                                        ImageMat<T>& copy) {
    if (!image.shares_storage_with(out)) return &image;
    return copy.copy_from(image) ? &copy : nullptr;
}

}  // namespace

Status::ErrorCode find_maxima_impl(const ImageMat<float>& map_in,
                                   const ImageMat<std::uint8_t>& mask_in,
                                   ImageMat<std::uint8_t>& out, bool strict,
                                   MaximaOutputType output_type, bool exclude_on_edges,
                                   float tolerance, float threshold, bool is_edm,
                                   MaximaPoint* point_buffer, std::uint8_t* type_buffer) {
    TELV_RETURN_IF_ERROR(core::mat::check_channels(
        map_in, 1,
        "we only support 1 chanel image here,if you pass multi channels,will not error,but "
        "maybe get unexpected result!"));
    ImageMat<float> map_copy;
    ImageMat<std::uint8_t> mask_copy;
    const ImageMat<float>* map_source = unshared_with_output(map_in, out, map_copy);
    const ImageMat<std::uint8_t>* mask_source = unshared_with_output(mask_in, out, mask_copy);
    if (map_source == nullptr || mask_source == nullptr) return Status::ErrorCode::InvalidMatShape;
    const ImageMat<float>& map = *map_source;
    const ImageMat<std::uint8_t>& mask = *mask_source;
    const bool segmented = output_type == MaximaOutputType::Segmented;
    if (segmented && !PixelPacking::fits(map.height, map.width)) {
        TELV_LOG_ERROR("an image of {}x{} pixels is too large to segment", map.height, map.width);
        return Status::ErrorCode::ExceedMaxSupportedSize;
    }
    const ValueRange range = value_range(map);
    if (threshold != kNoMaximaThreshold) {
        // Lowered by a millionth of the range, so that a pixel at the threshold still counts.
        threshold = static_cast<float>(threshold - (range.max - range.min) * 1e-6);
    }
    const bool exclude_edges_now = exclude_on_edges && !segmented;

    // The type image: a view of the caller's buffer or storage of its own (either logs why it
    // cannot be made, as for an empty map).
    ImageMat<std::uint8_t> types;
    if (type_buffer != nullptr) {
        types.set_shared_buffer(map.height, map.width, 1, type_buffer, LayoutRight);
    } else {
        types.resize(map.height, map.width, 1, true);
    }
    if (types.empty()) return Status::ErrorCode::InvalidMatShape;

    // The work area of every step (the corrected heights of the search, the flood list of the
    // analysis and the flattening, the level lists of the growth): the caller's point buffer,
    // else one allocation of the same size.
    ScratchBuffer<MaximaPoint> own_list;
    MaximaPoint* list = point_buffer;
    if (list == nullptr) {
        if (!own_list.allocate(static_cast<std::size_t>(map.element_count()))) {
            return Status::ErrorCode::InvalidMatShape;
        }
        list = own_list.data();
    }
    // The search leaves the heights in the first half of the work area, where the analysis
    // reads them while its flood list (raster indexes) fills the second half: on the pipeline's
    // distance map this and passing the background by vectors took a tenth off the maxima (2048 x
    // 2048 nucleus mask of the 20x tile: 1.22 -> 1.09 G instructions).
    float* heights = reinterpret_cast<float*>(list);
    std::int32_t* flood_list = reinterpret_cast<std::int32_t*>(list) + map.element_count();
    std::vector<MaxPoint> maxima;
    if (!collect_sorted_maxima(map, types, exclude_edges_now, is_edm, maxima, range.min, range.max,
                               threshold, heights)) {
        return Status::ErrorCode::InvalidMatShape;
    }
    // How far a neighbour may exceed a peak before the peak counts as not the highest: 1.1 key
    // steps of a plain map; on a distance map 1.1 * sqrt(0.5).
    const float max_sorting_error = is_edm ? 0.7778175f : (range.max - range.min) * 1.1f / 2e9f;
    mark_maxima(map, types, maxima, strict, exclude_edges_now, is_edm, tolerance, max_sorting_error,
                range.min, heights, flood_list);

    const auto type_value = static_cast<std::uint8_t>(output_type);
    if (type_value > 5) {
        TELV_LOG_ERROR("cast out type to int value got some error,the value {} is not expected!",
                       int(type_value));
        return Status::ErrorCode::Unknown;
    }
    if (type_value > 2) return Status::ErrorCode::Ok;  // accepted; nothing to write
    if (segmented) {
        TELV_RETURN_IF_ERROR(segment_particles(map, types, maxima, list, out, is_edm,
                                               exclude_on_edges, range, threshold));
    } else {
        if (!out.resize(map.height, map.width, 1, true)) return Status::ErrorCode::InvalidMatShape;
        write_flag_output(types, out, kOutputFlag[type_value]);
    }
    apply_mask(mask, map, out);
    return Status::ErrorCode::Ok;
}

Status::ErrorCode find_maxima_into(const ImageMat<float>& map, const ImageMat<std::uint8_t>& mask,
                                   ImageMat<std::uint8_t>& out, bool strict,
                                   MaximaOutputType output_type, bool exclude_on_edges,
                                   float tolerance, float threshold, bool is_edm,
                                   MaximaPoint* point_buffer, std::uint8_t* type_buffer) {
    return find_maxima_impl(map, mask, out, strict, output_type, exclude_on_edges, tolerance,
                            threshold, is_edm, point_buffer, type_buffer);
}

ImageMat<std::uint8_t> find_maxima(const ImageMat<float>& map, const ImageMat<std::uint8_t>& mask,
                                   bool strict, MaximaOutputType output_type, bool exclude_on_edges,
                                   float tolerance, float threshold, bool is_edm,
                                   MaximaPoint* point_buffer, std::uint8_t* type_buffer) {
    ImageMat<std::uint8_t> out;
    if (core::mat::check_image(map, "the input mat is an invalid mat...") !=
            Status::ErrorCode::Ok ||
        core::mat::check_channels(map, 1, "the input_mat should have channels 1,but get {}") !=
            Status::ErrorCode::Ok) {
        return out;
    }
    // A refusal leaves the new image empty; the code itself is not passed on.
    static_cast<void>(find_maxima_impl(map, mask, out, strict, output_type, exclude_on_edges,
                                       tolerance, threshold, is_edm, point_buffer, type_buffer));
    return out;
}

}  // namespace telv::image_proc
