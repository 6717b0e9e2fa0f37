#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "parallel_watershed_cell_detection_detail.h"
#include "segmentation/parallel_watershed_cell_detection.h"
#include "support/log_capture.h"
#include "support/runner_access.h"

namespace {

using namespace telv::segmentation::parallel_watershed_cell_detection;
using telv::core::base::Status;
using telv::core::mat::ImageMat;
using telv::core::mat::LayoutLeft;
using telv::core::mat::LayoutRight;
using Code = Status::ErrorCode;

TEST(ThresholdToMaskTest, ThresholdsReshapesAndRefuses) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> values = {-1.0f, 0.0f, 1e-7f, nan, 3.0f, -0.0f};
    const ImageMat<float> src(2, 3, 1, values.data(), LayoutRight, false);
    ImageMat<std::uint8_t> dst;  // empty: reshaped and owned
    ASSERT_EQ(threshold_to_mask(src, dst, 0.0f), Code::Ok);
    ASSERT_TRUE(dst.same_shape(2, 3, 1));
    EXPECT_TRUE(dst.owns_data);
    EXPECT_EQ(std::vector<std::uint8_t>(dst.data, dst.data + 6),
              (std::vector<std::uint8_t>{0, 0, 255, 0, 255, 0}));

    std::vector<std::uint8_t> bytes(6, 7);
    ImageMat<std::uint8_t> other_layout(2, 3, 1, bytes.data(), LayoutLeft, false);
    EXPECT_EQ(threshold_to_mask(src, other_layout, 0.0f), Code::MatLayoutMismatch);
    ImageMat<std::uint8_t> wrong_shape(3, 2, 1, bytes.data(), LayoutLeft, false);
    EXPECT_EQ(threshold_to_mask(src, wrong_shape, 0.0f), Code::MatLayoutMismatch);
    EXPECT_TRUE(wrong_shape.same_shape(3, 2, 1));  // refused before any reshape
    EXPECT_EQ(wrong_shape.data, bytes.data());
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(6, 7));

    std::vector<float> three(18, 1.0f);
    const ImageMat<float> colour(2, 3, 3, three.data(), LayoutRight, false);
    EXPECT_EQ(threshold_to_mask(colour, dst, 0.0f), Code::InvalidMatChannel);
}

}  // namespace
