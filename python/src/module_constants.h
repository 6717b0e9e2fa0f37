#pragma once

#include <cstddef>

#include "segmentation/parallel_watershed_cell_detection.h"

// The module's size constants, as Python sees them under these very names. The run driver's
// tile side and one-piece limit and the runner's outline buffer are these values.
namespace telv::segmentation::python::constants {

inline constexpr std::size_t SAMLL_TILE_SIZE = 2048;
inline constexpr std::size_t TILE_SIZE = 3072;
inline constexpr std::size_t LARGE_TILE_SIZE = 4096;
inline constexpr std::size_t SMALL_POLYGON_SHSRED_BUFFER_SIZE = 2097152;
inline constexpr std::size_t POLYOGN_SHARED_BUFFER_SIZE = 4194304;
inline constexpr std::size_t LARGE_POLYGON_SHARED_BUFFER_SIZE = 8388608;
inline constexpr std::size_t ENABLE_PARALEL_MINIMUM_IMAGE_SIZE = 4096;

using Runner = parallel_watershed_cell_detection::ParallelWatershedCellRunnerBase;
static_assert(SAMLL_TILE_SIZE == static_cast<std::size_t>(Runner::kTileSize));
static_assert(ENABLE_PARALEL_MINIMUM_IMAGE_SIZE * ENABLE_PARALEL_MINIMUM_IMAGE_SIZE ==
              static_cast<std::size_t>(Runner::kMaxSinglePiecePixels));
static_assert(SMALL_POLYGON_SHSRED_BUFFER_SIZE == Runner::kTempPolygonBufferSize);

}  // namespace telv::segmentation::python::constants
