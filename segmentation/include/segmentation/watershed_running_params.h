#pragma once

namespace telv::segmentation::watershed_cell_detection {

// Detection parameters of one run. Lengths are in pixels and areas in square pixels when they
// reach the pipeline (divide_micron_pixel_size converts values given in microns). Cells are
// computed only when cell_expansion_radius > 0 (wants_cells).
struct WatershedRunningParams {
    double background_radius = 0.0;
    double max_background = 0.0;
    double median_radius = 0.0;
    double guassian_sigma = 0.0;
    double brightness_threshold = 0.0;
    double polygon_min_area = 0.0;
    double polygon_max_area = 0.0;
    double cell_expansion_radius = 0.0;
    bool merge_all = false;
    bool apply_watershed_postprocess = false;
    bool exclude_DAB = false;
    bool smooth_boundaries = false;
    bool make_measurements = false;
    bool background_by_reconstruction = false;
    bool refine_boundary = false;
};

// The one rule that asks for cells: a cell expansion radius above 0 (a NaN radius asks for none).
constexpr bool wants_cells(double cell_expansion_radius) { return cell_expansion_radius > 0; }
constexpr bool wants_cells(const WatershedRunningParams& params) {
    return wants_cells(params.cell_expansion_radius);
}

// The rule that asks for the median or the background step: a radius that is not <= 0. A NaN
// radius asks for its step, whose rank filter then refuses it with InvalidRankFilterRandius as it
// refuses an infinite one; read as "off", a value the filter cannot take skipped the step the
// caller asked for, and the tile reported Ok.
constexpr bool wants_rank_filter(double radius) { return !(radius <= 0); }

// The pixel size of an image in microns, and the one detection is asked to run at.
struct MicronPixelSize {
    double requested_pixel_size = 0.0;
    double height_pixel_size = 0.0;
    double width_pixel_size = 0.0;
};

}  // namespace telv::segmentation::watershed_cell_detection
