/*
 * Tests that each matrix check refuses with its own error code and, when given a message format,
 * logs exactly one error record under the name of the calling function. A small validate function
 * chains four checks with TELV_RETURN_IF_ERROR, so the first check that fails decides both the
 * returned code and the log. The table of cases steers each input to a different check, and the
 * last two cases pass every check.
 */
#include "core/mat_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/images.h"
#include "support/log_capture.h"

namespace {

using namespace telv::testing;
using telv::core::mat::check_channels;
using telv::core::mat::check_image;
using telv::core::mat::check_same_layout;
using telv::core::mat::check_same_shape;

// A caller of the checks: its records must name it, not the checks.
Status::ErrorCode validate(const ImageMat<float>& in, const ImageMat<std::uint8_t>& out) {
    // The format receives height, width and channels in that order, as the empty case's (0,0,0)
    // and the no-data case's (2,3,1) show.
    TELV_RETURN_IF_ERROR(check_image(in, "bad input ({},{},{})"));
    // The placeholders are indexed: {0} is the actual channel count and {1} the wanted one, so
    // three channels give "want 1 channel, got 3".
    TELV_RETURN_IF_ERROR(check_channels(in, 1, "want {1} channel, got {0}"));
    // With a null message a layout mismatch is still refused but leaves no record, which is why
    // the layout case expects an empty log.
    TELV_RETURN_IF_ERROR(check_same_layout(in, out, nullptr));
    // The input's shape is printed first, then the output's, giving 1x1x1 and 2x3x1 for the
    // borrowed case.
    return check_same_shape(in, out, "shapes {}x{}x{} and {}x{}x{}");
}

TEST(MatChecksTest, EachCheckRefusesWithItsCodeAndOneRecordOfTheCaller) {
    std::uint8_t byte = 0;
    float value = 0.0f;
    const ImageMat<float> empty;
    ImageMat<float> one(2, 3, 1, LayoutRight);
    ImageMat<float> three(2, 3, 3, LayoutRight);
    float pixels[6] = {};
    ImageMat<float> no_data(2, 3, 1, pixels, LayoutRight, false);
    // Clearing the pointer after construction gives a non-empty shape that check_image must still
    // refuse.
    no_data.data = nullptr;  // a shape without data: borrowed, so nothing is lost
    ImageMat<float> borrowed(1, 1, 1, &value, LayoutRight, false);
    ImageMat<std::uint8_t> same(2, 3, 1, LayoutRight);
    ImageMat<std::uint8_t> left(2, 3, 1, LayoutLeft);
    ImageMat<std::uint8_t> other(1, 1, 1, &byte, LayoutRight, false);
    const struct {
        const char* name;
        const ImageMat<float>& in;
        const ImageMat<std::uint8_t>& out;
        Status::ErrorCode code;
        const char* record;  // the whole log, empty for none
    } cases[] = {
        {"empty", empty, same, Status::ErrorCode::InvalidMatShape,
         "error|validate|bad input (0,0,0)\n"},
        {"no data", no_data, same, Status::ErrorCode::InvalidMatShape,
         "error|validate|bad input (2,3,1)\n"},
        {"channels", three, same, Status::ErrorCode::InvalidMatChannel,
         "error|validate|want 1 channel, got 3\n"},
        {"layout, no record", one, left, Status::ErrorCode::MatLayoutMismatch, ""},
        {"shape", borrowed, same, Status::ErrorCode::MatShapeMismatch,
         "error|validate|shapes 1x1x1 and 2x3x1\n"},
        {"accepted", one, same, Status::ErrorCode::Ok, ""},
        {"accepted, borrowed", borrowed, other, Status::ErrorCode::Ok, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture in each iteration holds only the records of this one call.
        LogCapture log;
        EXPECT_EQ(validate(c.in, c.out), c.code);
        EXPECT_EQ(log.text(), c.record);
    }
}

}  // namespace
