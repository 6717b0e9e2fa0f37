#pragma once

#include <cstddef>

#include "segmentation/parallel_watershed_cell_detection.h"

// The module's size constants, as Python sees them under these very names. Those the runner
// itself uses (tile side, one-piece limit, outline buffer) are its own values, named again here.
namespace telv::segmentation::python::constants {

using Runner = parallel_watershed_cell_detection::ParallelWatershedCellRunnerBase;

inline constexpr std::size_t SAMLL_TILE_SIZE = static_cast<std::size_t>(Runner::kTileSize);
inline constexpr std::size_t TILE_SIZE = 3072;
inline constexpr std::size_t LARGE_TILE_SIZE = 4096;
inline constexpr std::size_t SMALL_POLYGON_SHSRED_BUFFER_SIZE = Runner::kTempPolygonBufferSize;
inline constexpr std::size_t POLYOGN_SHARED_BUFFER_SIZE = 4194304;
inline constexpr std::size_t LARGE_POLYGON_SHARED_BUFFER_SIZE = 8388608;
inline constexpr std::size_t ENABLE_PARALEL_MINIMUM_IMAGE_SIZE =
    static_cast<std::size_t>(Runner::kSinglePieceSide);

}  // namespace telv::segmentation::python::constants
