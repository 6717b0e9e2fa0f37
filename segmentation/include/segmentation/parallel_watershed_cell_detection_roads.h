#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/mat.h"
#include "core/status.h"
#include "segmentation/color_transform.h"
#include "segmentation/tile_util.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

// The arguments that turn an 8-bit image into the float plane a run segments (image_preprocess).
struct ChunkPreprocessArgs {
    bool exclude_DAB = false;
    bool is_brightfield = false;
    color_transform::ImageColorSpaceType color_space_type{};
    color_transform::ColorImageType image_type{};
    color_transform::StainChoiceType stain_choice{};
    std::int32_t candidate_channel = 0;
};

// What a road's run logs beside the records both roads share. Each text is a format taking the
// arguments listed with it; a null text is not logged. Records at info level, except
// buffer_failed (error); the driver's records name run_impl, the tiles' task_function.
struct RunTexts {
    const char* task_function;
    // {0} height, {1} width, {2} the side up to which an image runs in one piece.
    const char* one_piece;
    // The one piece's resources could not be sized (the initialiser has said why).
    const char* buffer_failed;
    // A tile: {0} column, {1} row, {2} x1, {3} y1, {4} x2, {5} y2, {6} width, {7} height.
    const char* block;
    // A tile's end: {0} its text, {1} its nuclei, {2} its cells.
    const char* block_finished;
    // Around the pool: its start, {0} the NUMA node its workers are bound to, the tasks added,
    // the wait for them, their end; then the overlap resolution.
    const char* pool_starting;
    const char* numa_binding;
    const char* tasks_adding;
    const char* tasks_waiting;
    const char* tasks_finished;
    const char* resolving;
};

// One road through the run driver (ParallelWatershedCellRunnerBase::drive_run): where the float
// planes come from, and what the two runners do differently on purpose. The driver does the rest
// for both: the choice of one piece or tiles, resources, scheduling, statuses, cancelling, the
// shift into image coordinates and the overlap resolution.
//
// The planes are read from the pool's workers at once; a road is not changed during a run.
class RunRoad {
public:
    using ErrorCode = core::base::Status::ErrorCode;

    // An image of height x width pixels, at least 1 x 1. cancel_flag, when not null, is raised
    // from any thread to cancel the tiles not yet taken; `narrow` hands the tiles the downsample
    // factor narrowed to float; `collect` fills the alive indexes at the end of a run.
    RunRoad(int height, int width, const RunTexts& road_texts, const std::atomic<bool>* cancel_flag,
            bool narrow, bool collect)
        : texts(road_texts),
          cancel(cancel_flag),
          narrow_tile_downsample(narrow),
          collect_alive_indexes(collect),
          height_(height),
          width_(width) {}
    virtual ~RunRoad() = default;
    RunRoad(const RunRoad&) = delete;
    RunRoad& operator=(const RunRoad&) = delete;

    int height() const { return height_; }
    int width() const { return width_; }
    // The whole image as one float plane, for a run in one piece: `plane` points at it, and
    // `storage` holds it when it has to be made. Any other code refuses the run (logged here).
    virtual ErrorCode whole_plane(core::mat::ImageMat<float>& storage,
                                  const core::mat::ImageMat<float>*& plane) const = 0;
    // A tile's own refusal before anything is done for it, or Ok (none by default); `block` is
    // its text.
    virtual ErrorCode check_tile(const tile_util::TileRect& /*rect*/,
                                 const std::string& /*block*/) const {
        return ErrorCode::Ok;
    }
    // Fills `tile`, of the rectangle's size over the worker's tile buffer, with the rectangle's
    // float plane; any other code than Ok is the tile's status (logged here).
    virtual ErrorCode fill_tile(const tile_util::TileRect& rect, core::mat::ImageMat<float>& tile,
                                const std::string& block) const = 0;

    const RunTexts& texts;
    const std::atomic<bool>* const cancel;
    const bool narrow_tile_downsample;
    const bool collect_alive_indexes;

private:
    int height_;
    int width_;
};

// The road of a caller that holds the whole image as one float plane (the base runner's
// run_impl): the one piece is that plane, a tile a copy out of it. It cannot be cancelled; the
// tiles see the downsample factor as it is, and the alive indexes are not collected.
class PlaneRoad final : public RunRoad {
public:
    // `image` (single-channel, at least 1 x 1) outlives the road.
    explicit PlaneRoad(const core::mat::ImageMat<float>& image);
    ErrorCode whole_plane(core::mat::ImageMat<float>& storage,
                          const core::mat::ImageMat<float>*& plane) const override;
    ErrorCode fill_tile(const tile_util::TileRect& rect, core::mat::ImageMat<float>& tile,
                        const std::string& block) const override;

private:
    const core::mat::ImageMat<float>& image_;
};

// The road of a caller that holds an 8-bit image (the Python runner's run_impl). The one piece
// is converted whole; on the tiled road each tile converts its own rectangle into its worker's
// buffer, so that no whole-image float plane exists there and the memory of a run grows with the
// threads, not with the image. A tile is refused when the candidate channel is not one of the
// image's (InvalidMatChannel) or its rectangle leaves the image (IndxOutofRange). The tiles see
// the downsample factor narrowed to float, as this road's tasks always have; the alive indexes
// are collected.
class ConvertingRoad final : public RunRoad {
public:
    // `image` (layout right, at least 1 x 1) outlives the road; so does `cancel`, when given.
    ConvertingRoad(const core::mat::ImageMat<std::uint8_t>& image,
                   const ChunkPreprocessArgs& conversion, const std::atomic<bool>* cancel);
    ErrorCode whole_plane(core::mat::ImageMat<float>& storage,
                          const core::mat::ImageMat<float>*& plane) const override;
    ErrorCode check_tile(const tile_util::TileRect& rect, const std::string& block) const override;
    ErrorCode fill_tile(const tile_util::TileRect& rect, core::mat::ImageMat<float>& tile,
                        const std::string& block) const override;

private:
    // image_preprocess of the rectangle into `out` at its origin.
    ErrorCode convert(int x1, int y1, int width, int height, core::mat::ImageMat<float>& out) const;

    const core::mat::ImageMat<std::uint8_t>& image_;
    const ChunkPreprocessArgs conversion_;
};

}  // namespace telv::segmentation::parallel_watershed_cell_detection
