// The two roads through the run driver: a whole float plane copied out tile by tile, and an
// 8-bit image converted tile by tile. Each logs the texts its runner has always written.

#include "segmentation/parallel_watershed_cell_detection_roads.h"

#include <cstring>

#include "segmentation/watershed_cell_detection_utils.h"
#include "utils/logger.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

using core::mat::ImageMat;
using ErrorCode = core::base::Status::ErrorCode;
using tile_util::TileRect;

namespace {

// The plane road's texts; a null entry is a record the driver skips, because say_at logs nothing
// for a null text. The block text names only the first six of the eight arguments the task formats
// it with, and fmt lets the extra ones go unused.
constexpr RunTexts kPlaneTexts{
    "process_chunk_task",
    "the image shape:({0},{1}) is less than {2},so we will run it with single thread...",
    "fail to initialize buffer!",
    "Block with [xi={0},yi={1} x1:{2} y1:{3} x2:{4} y2:{5}]",
    "******************* block -> {} find {} nuceli and {} cells **************************",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "all task finished!",
    nullptr,
};

// The converting road fills every entry except the buffer-failure one. Its block text also prints
// the tile's width and height as arguments {6} and {7}, and its one-piece text uses the side
// argument {2} for both dimensions.
constexpr RunTexts kConvertingTexts{
    "range_task_impl",
    "the image shape:({0} x {1}) is less than ({2} x {2}),so we will run it with single "
    "thread...",
    nullptr,
    "******[IMAGE BLOCK,block_id->xi={0} yi={1} rect->x1={2} y1={3} x2={4} y2={5} "
    "block_width={6} block_height={7}]******",
    "*******block -> {} is finished,find {} nuclei and {} cells******",
    "initialize the executor pool!",
    "all the thread bind to numa node {}",
    "add all the tasks to pool!",
    "wait for all the tasks....",
    "all the tasks are finished!",
    "remove the overlap polygons...",
};

}  // namespace

// The plane road has no cancel flag and passes false for both road switches, so its tiles keep the
// downsample factor as given and no alive indexes are collected.
PlaneRoad::PlaneRoad(const ImageMat<float>& image)
    : RunRoad(image.height, image.width, kPlaneTexts, nullptr, false, false), image_(image) {}

ErrorCode PlaneRoad::whole_plane(ImageMat<float>&, const ImageMat<float>*& plane) const {
    // The held image serves directly as the whole plane, and the caller's storage is left
    // untouched.
    plane = &image_;
    return ErrorCode::Ok;
}

ErrorCode PlaneRoad::fill_tile(const TileRect& r, ImageMat<float>& tile, const std::string&) const {
    const std::size_t width = static_cast<std::size_t>(r.x2 - r.x1);
    // Image row y lands on tile row y - r.y1, starting at column 0. For example, r = {x1 100, y1
    // 50, x2 612, y2 562} copies 512 rows of 512 floats, and image row 50 becomes tile row 0.
    for (int y = r.y1; y < r.y2; ++y) {
        const float* src = image_.data + image_.offset(y, r.x1);
        float* dst = tile.data + tile.offset(y - r.y1, 0);
        // When columns are contiguous, each row is copied with one memcpy; otherwise each element
        // is read col_step apart.
        if (image_.col_step == 1) {
            std::memcpy(dst, src, width * sizeof(float));
        } else {
            for (std::size_t x = 0; x < width; ++x) dst[x] = src[x * image_.col_step];
        }
    }
    return ErrorCode::Ok;
}

ConvertingRoad::ConvertingRoad(const ImageMat<std::uint8_t>& image,
                               const ChunkPreprocessArgs& conversion,
                               const std::atomic<bool>* cancel_flag)
    : RunRoad(image.height, image.width, kConvertingTexts, cancel_flag, true, true),
      image_(image),
      conversion_(conversion) {}

ErrorCode ConvertingRoad::convert(int x1, int y1, int width, int height,
                                  ImageMat<float>& out) const {
    const ChunkPreprocessArgs& a = conversion_;
    // Converts the width x height region at (x1, y1) of the 8-bit image into out, starting at
    // out's origin, using the stored conversion choices.
    return watershed_cell_detection::image_preprocess(
        image_, x1, y1, out, 0, 0, width, height, a.is_brightfield, a.color_space_type,
        a.image_type, a.stain_choice, a.exclude_DAB, a.candidate_channel);
}

ErrorCode ConvertingRoad::whole_plane(ImageMat<float>& storage,
                                      const ImageMat<float>*& plane) const {
    // Should the allocation fail, the plane stays empty and the conversion grows it itself.
    storage = ImageMat<float>(image_.height, image_.width, 1, core::mat::LayoutRight);
    // On failure the record names run_impl, and plane keeps whatever value the caller set.
    const ErrorCode converted = convert(0, 0, image_.width, image_.height, storage);
    if (converted != ErrorCode::Ok) {
        TELV_LOG_FOR("run_impl", spdlog::level::info, "fail to do preprocess...");
        return converted;
    }
    plane = &storage;
    return ErrorCode::Ok;
}

ErrorCode ConvertingRoad::check_tile(const TileRect& r, const std::string& block) const {
    // Only the tiles judge the candidate channel; the one piece leaves it to the conversion.
    if (conversion_.candidate_channel < 0 || conversion_.candidate_channel >= image_.channels)
        return ErrorCode::InvalidMatChannel;
    // A tile that reaches past the image, such as x2 = 1025 on a 1024-wide image, is refused
    // before any conversion reads outside it. The channel refusal above is returned without a log
    // record.
    if (r.x1 < 0 || r.y1 < 0 || r.x2 > image_.width || r.y2 > image_.height) {
        TELV_LOG_FOR(texts.task_function, spdlog::level::info, "chunk -> {} has invalid range...",
                     block);
        return ErrorCode::IndxOutofRange;
    }
    return ErrorCode::Ok;
}

ErrorCode ConvertingRoad::fill_tile(const TileRect& r, ImageMat<float>& tile,
                                    const std::string& block) const {
    // Only the tile's own rectangle is converted, straight into the tile, so a tiled run never
    // builds the whole plane.
    const ErrorCode converted = convert(r.x1, r.y1, r.x2 - r.x1, r.y2 - r.y1, tile);
    if (converted != ErrorCode::Ok)
        TELV_LOG_FOR(texts.task_function, spdlog::level::info, "fail to preprocess block -> {}",
                     block);
    return converted;
}

}  // namespace telv::segmentation::parallel_watershed_cell_detection
