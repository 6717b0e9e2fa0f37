#pragma once

#include "segmentation/watershed_cell_detection_utils.h"
#include "segmentation/watershed_running_params.h"

namespace telv::testing {

// The sample image's nuclei in microns, the steps every set below takes: median, background
// with its exclusion limit, the watershed's re-split and smoothing.
inline segmentation::watershed_cell_detection::WatershedRunningParams sample_nucleus_params() {
    segmentation::watershed_cell_detection::WatershedRunningParams p;
    p.background_radius = 8.0;
    p.max_background = 2.0;
    p.median_radius = 1.0;
    p.guassian_sigma = 1.5;
    p.brightness_threshold = 0.1;
    p.polygon_min_area = 10.0;
    p.polygon_max_area = 400.0;
    p.apply_watershed_postprocess = true;
    p.smooth_boundaries = true;
    return p;
}

// Detection parameters for the sample image's nuclei with every optional step on (median,
// background by reconstruction with its exclusion limit, merge and re-split, refinement,
// smoothing, cells), given in microns and converted for a pixel of `um` microns: 0.5 is the
// 20x scan, 0.25 the 40x one.
inline segmentation::watershed_cell_detection::WatershedRunningParams every_step_params(double um) {
    auto p = sample_nucleus_params();
    p.cell_expansion_radius = 5.0;
    p.merge_all = true;
    p.background_by_reconstruction = true;
    p.refine_boundary = true;
    segmentation::watershed_cell_detection::divide_micron_pixel_size(p, um);
    return p;
}

// The parameters of the whole runs from Python (the example's haematoxylin set with cells off):
// background by opening with its exclusion limit, no merge, no refinement, nuclei only, with
// measurements.
inline segmentation::watershed_cell_detection::WatershedRunningParams whole_run_params(double um) {
    auto p = sample_nucleus_params();
    p.make_measurements = true;
    segmentation::watershed_cell_detection::divide_micron_pixel_size(p, um);
    return p;
}

}  // namespace telv::testing
