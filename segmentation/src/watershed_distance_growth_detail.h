#pragma once

#include <cstdint>
#include <vector>

#include "core/mat.h"
#include "core/status.h"

namespace telv::segmentation::detail {

// The largest radius the distance growth takes: one bucket per squared distance below it.
inline constexpr float kLargestGrowthRadius = 64.0f;

// The scratch of a distance growth, kept by its caller so that a run of tiles allocates once.
struct DistanceGrowthScratch {
    struct Run {
        std::int32_t y;
        std::int32_t begin;
        std::int32_t end;
        std::uint32_t parent;  // union-find over the runs; a part's root is its first run
    };
    std::vector<std::uint8_t> marks;        // a row's free and start pixels
    std::vector<Run> runs;                  // the runs of free pixels, in raster order
    std::vector<std::uint32_t> part_of;     // by run: the part
    std::vector<std::uint32_t> starts;      // the start pixels, by raster index
    std::vector<std::uint32_t> start_runs;  // the run of each start pixel
    std::vector<std::uint32_t> part_first;  // the starts of part k: [part_first[k], [k + 1])
    std::vector<std::uint32_t> next_slot;
    std::vector<std::uint32_t> grouped;  // the starts, part by part, each in raster order
    std::vector<std::vector<std::uint64_t>> buckets;  // by squared distance: y << 32 | x
    std::vector<std::size_t> heads;
    std::vector<std::uint64_t> nonempty;  // bit n: buckets[n] holds waiting pixels
};

// The cell flood of the tile pipeline: the labels of
//     watershed_transform(-distance, labels, false, visited, -radius)
// bit for bit, without the negated plane and the visited plane. `distance` is a Euclidean
// distance map (its values below the radius are roots of integers, as distance_transform and
// distance_transform_below give them), `labels` holds the seeds (positive labels) and 0
// elsewhere, both one channel, row by row (unit column step), of one shape; 0 < radius <=
// kLargestGrowthRadius. Returns InvalidMatShape for planes outside that contract, and
// ExceedMaxSupportedSize for a radius outside it (the caller then floods with
// watershed_transform); both leave the labels as they were.
//
// The pixels below the radius that are not seeds (the free pixels) fall into 4-connected parts
// that never meet (see flood_4_connected_by_parts in watershed.cpp), so each part can be
// flooded on its own from its own start pixels, in raster order, while its pixels stay in the
// caches. The parts are found in one raster pass over runs of free pixels (union-find); a
// search pixel by pixel from each start took a third more instructions (the four cell steps of
// the benchmark's 20x and 40x tiles: 1.81 -> 1.38 billion). The labels plane carries each free
// pixel's squared distance, then its state (queued, on a line), as a negative value, so that
// the flood reads one plane where the general flood reads three (labels, values, flags): the
// floods of those tiles took 57 -> 41 ms and 90 -> 47 ms (least of 12 runs, busy machine). The
// queue is one bucket per squared distance, whose rank needs no search.
core::base::Status::ErrorCode grow_labels_over_distance(const core::mat::ImageMat<float>& distance,
                                                        core::mat::ImageMat<std::int32_t>& labels,
                                                        float radius,
                                                        DistanceGrowthScratch& scratch);

}  // namespace telv::segmentation::detail
