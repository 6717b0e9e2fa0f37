#pragma once

#include <initializer_list>
#include <vector>

#include "segmentation/parallel_watershed_cell_detection.h"

namespace telv::testing {

// The runner with its state opened to the tests, and helpers to give a chunk polygons the way
// the pipeline does (from the chunk's arena).
class RunnerAccess
    : public segmentation::parallel_watershed_cell_detection::ParallelWatershedCellRunner {
public:
    using Base = segmentation::parallel_watershed_cell_detection::ParallelWatershedCellRunnerBase;
    using Base::alive_polygon_indexes;
    using Base::cell_nuclei_indexes;
    using Base::cell_polygon_buffers;
    using Base::cell_polygons;
    using Base::cell_resources;
    using Base::chunk_status;
    using Base::drive_run;
    using Base::next_chunk_index;
    using Base::nuclei_polygon_buffers;
    using Base::nuclei_polygon_flags;
    using Base::nuclei_polygons;
    using Base::nuclei_resources;
    using Base::RunRequest;
    using Base::runtime_buffers;
    using Base::store_status;
    using Base::temp_polygon_buffers;
    using Base::tile_image_buffers;
    using Base::TileLayoutSink;

    // Appends to chunk c one polygon per vertex count, vertex i of polygon p at (p + i, i + 0.5).
    void add_polygons(PolygonCategory category, std::size_t c,
                      std::initializer_list<std::size_t> vertex_counts) {
        const bool nuclei = category == PolygonCategory::Nuclei;
        auto& list = (nuclei ? nuclei_polygons : cell_polygons)[c];
        auto* arena = (nuclei ? nuclei_resources : cell_resources)[c].get();
        for (std::size_t n : vertex_counts) {
            auto& polygon = list.emplace_back(arena);
            polygon.reserve(n);  // one block, as the extraction allocates
            const float p = static_cast<float>(list.size());
            for (std::size_t i = 0; i < n; ++i)
                polygon.push_back({p + static_cast<float>(i), static_cast<float>(i) + 0.5f});
        }
    }
};

}  // namespace telv::testing
