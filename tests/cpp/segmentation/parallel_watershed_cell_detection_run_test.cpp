#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "segmentation/parallel_watershed_cell_detection.h"
#include "support/log_capture.h"
#include "support/runner_access.h"

namespace {

using namespace telv::segmentation::parallel_watershed_cell_detection;
using namespace telv::segmentation::watershed_cell_detection;
using telv::core::base::Status;
using telv::core::mat::ImageMat;
using telv::core::mat::LayoutRight;
using telv::testing::LogCapture;
using telv::testing::RunnerAccess;
using Code = Status::ErrorCode;

WatershedRunningParams plain_params() {
    WatershedRunningParams p;
    p.guassian_sigma = 1.5;
    p.cell_expansion_radius = 3.0;
    return p;
}

// A dark image of the given size: no nucleus, so only the driver's own work shows.
ImageMat<float> dark(int height, int width, int channels = 1) {
    ImageMat<float> image(height, width, channels, LayoutRight);
    std::fill(image.data, image.data + image.element_count(), 0.0f);
    return image;
}

TEST(RunDriverTest, RefusedRunsRecordWhy) {
    const ImageMat<float> two_channels = dark(8, 8, 2);
    const ImageMat<float> none;
    const ImageMat<float> large = dark(4096, 4097);
    struct Case {
        const char* name;
        const ImageMat<float>& image;
        std::size_t overlap, parallel;
        Code code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"two channels", two_channels, 25, 2, Code::InvalidMatChannel,
         "error|run_impl|invalid image!"},
        {"empty", none, 25, 2, Code::InvalidMatShape, "error|run_impl|invalid image!"},
        {"no overlap", large, 0, 2, Code::InvalidTileError,
         "error|run_impl|unable to compute the tile ranges info,just return..."},
        {"overlap above the tile side", large, 1367, 2, Code::InvalidTileError,
         "the overlap is not correct,overlap:1367 tile_w:1366 tile_h:2048"},
        {"overlap wrapping to a small int", large, (std::size_t(1) << 32) + 25, 2,
         Code::InvalidTileError, "unable to compute the tile ranges info,just return..."},
        {"no thread", large, 25, 0, Code::InitializeChunkResourceError,
         "info|run_impl|run tasks with 0 threads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerAccess r;
        r.chunk_status = {Code::Ok, Code::Ok};  // a previous run's results are not kept
        LogCapture log;
        EXPECT_FALSE(r.run_impl(c.image, plain_params(), 1.0, c.overlap, c.parallel));
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>{c.code});
        EXPECT_FALSE(r.is_success());
        EXPECT_TRUE(r.tile_image_buffers.empty());
    }
}

TEST(RunDriverTest, RoadsAndWorkerBuffers) {
    {
        // 4096 x 4096 pixels run in one piece.
        RunnerAccess r;
        LogCapture log;
        ASSERT_TRUE(r.run_impl(dark(4096, 4096), plain_params(), 1.0, 25, 8));
        EXPECT_TRUE(
            log.contains("the image shape:(4096,4096) is less than 4096,so we will run it "
                         "with single thread..."));
        EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>{Code::Ok});
        EXPECT_EQ(r.runtime_buffers.size(), 1u);
        EXPECT_TRUE(r.tile_image_buffers.empty());
        EXPECT_EQ(r.nuclei_polygon_flags.size(), 1u);
    }
    // The worked tiled run: 3 x 2 tiles of 1667 x 2000, buffers for (2000 + 50) x (1667 + 50).
    RunnerAccess r;
    LogCapture log;
    ASSERT_TRUE(r.run_impl(dark(4000, 5000), plain_params(), 1.0, 25, 2));
    EXPECT_TRUE(log.contains("run tasks with 2 threads"));
    EXPECT_TRUE(
        log.contains("start process block -> Block with [xi=1,yi=1 x1:1642 y1:1975 "
                     "x2:3359 y2:4000]"));
    EXPECT_TRUE(
        log.contains("******************* block -> Block with [xi=2,yi=0 x1:3309 y1:0 "
                     "x2:5000 y2:2025] find 0 nuceli and 0 cells"));
    EXPECT_EQ(r.get_chunk_running_flags(), std::vector<Code>(6, Code::Ok));
    ASSERT_EQ(r.runtime_buffers.size(), 2u);
    for (int w = 0; w < 2; ++w) {
        EXPECT_EQ(r.runtime_buffers[w].size(), 70397000u);
        EXPECT_EQ(r.tile_image_buffers[w].size(), 14079400u);
        EXPECT_EQ(r.temp_polygon_buffers[w].size(), 2097152u);
    }
    EXPECT_EQ(r.next_chunk_index, 6u);
    EXPECT_EQ(r.nuclei_polygon_flags.size(), 6u);
    EXPECT_EQ(r.cell_polygons.size(), 6u);
}

}  // namespace
