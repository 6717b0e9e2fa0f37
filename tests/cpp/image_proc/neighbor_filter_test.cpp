/*
 * Tests neighbor_filter_with_3x3_window on small hand-worked images and on its entry checks. The
 * first suite pins each filter kind to exact uint8 and float results, including one-pixel images,
 * NaN, signed zeros and the near-zero and near-255 limits of ERODE and DILATE. The second suite
 * checks how the output is reshaped or kept, and which status code and exact log text each refused
 * call produces. Most cases are tables walked in a loop under SCOPED_TRACE, so a failing row
 * reports its own name.
 */
#include "image_proc/neighbor_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/mat.h"
#include "support/images.h"
#include "support/log_capture.h"

namespace {

using namespace telv::testing;
using telv::image_proc::neighbor_filter_with_3x3_window;
using Kind = telv::image_proc::NeighborFilterType;

// Used to pin how MIN and MAX treat NaN, which compares false against every value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A 0 image of h x w with `value` at (y, x).
std::vector<std::uint8_t> lone(int h, int w, int y, int x, std::uint8_t value) {
    // Precondition: 0 <= y < h and 0 <= x < w. The size h * w is computed in int before the cast.
    std::vector<std::uint8_t> v(static_cast<std::size_t>(h * w), 0);
    v[static_cast<std::size_t>(y * w + x)] = value;
    return v;
}

// ---------------------------------------------------------------------------------------------
// The worked values of each kind on small uint8 images. These pin the definitions themselves,
// independently of the window reference of the other suite.

struct KnownCase {
    const char* name;
    Kind kind;
    bool pad_edges;
    // Passed as the last argument of the filter; only ERODE and DILATE cases give it a non-zero
    // value.
    int count;
    int h, w;
    // Both vectors hold h * w values row by row, index y * w + x, the same order lone writes.
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> expected;
};

TEST(NeighborFilterKnownValuesTest, WorkedExamplesOnUint8) {
    const std::vector<std::uint8_t> solid9(9, 255);
    const std::vector<std::uint8_t> solid5(5, 255);
    // Blur worked numbers: a lone 255 gives (255 + 4) / 9 = 28. With padding, the corner pixel
    // sees the 255 four times, (1020 + 4) / 9 = 113, and its edge neighbours see it twice, (510 +
    // 4) / 9 = 57. In the one-row case the row is counted three times, (27 + 4) / 9 = 3. Edge
    // worked numbers: at i = 1, 4 * |0 - 20| = 80; at i = 0, the missing left value equals q(0),
    // so 4 * |0 - 10| = 40; 4 * |0 - 100| = 400 is capped to 255.
    const KnownCase cases[] = {
        {"blur: a lone 255 gives 28 over its window",
         Kind::BLUR_MORE,
         false,
         0,
         5,
         5,
         lone(5, 5, 2, 2, 255),
         {0, 0, 0, 0, 0, 0, 28, 28, 28, 0, 0, 28, 28, 28, 0, 0, 28, 28, 28, 0, 0, 0, 0, 0, 0}},
        {"blur: a lone 255 in the corner gives 113 there",
         Kind::BLUR_MORE,
         true,
         0,
         3,
         3,
         lone(3, 3, 0, 0, 255),
         {113, 57, 0, 57, 28, 0, 0, 0, 0}},
        {"blur: one row rounds (sum + 4) / 9",
         Kind::BLUR_MORE,
         false,
         0,
         1,
         3,
         {0, 9, 0},
         {3, 3, 3}},
        {"edges: one row is 4 |q(i-1) - q(i+1)|",
         Kind::FIND_EDGES,
         false,
         0,
         1,
         4,
         {0, 10, 20, 30},
         {40, 80, 80, 40}},
        {"edges: one column likewise, capped at 255",
         Kind::FIND_EDGES,
         false,
         0,
         3,
         1,
         {0, 100, 0},
         {255, 0, 255}},
        {"edges: a lone 1 gives 2 beside it and truncated sqrt 2 diagonally",
         Kind::FIND_EDGES,
         false,
         0,
         5,
         5,
         lone(5, 5, 2, 2, 1),
         {0, 0, 0, 0, 0, 0, 1, 2, 1, 0, 0, 2, 0, 2, 0, 0, 1, 2, 1, 0, 0, 0, 0, 0, 0}},
        {"min: one row", Kind::MIN, false, 0, 1, 4, {5, 1, 7, 3}, {1, 1, 1, 3}},
        {"max: one column", Kind::MAX, false, 0, 4, 1, {5, 1, 7, 3}, {5, 7, 7, 7}},
        {"min: 2 x 2", Kind::MIN, true, 0, 2, 2, {10, 20, 30, 40}, {10, 10, 10, 10}},
        {"max: a lone 255 on the top row grows into 2 rows of 3",
         Kind::MAX,
         false,
         0,
         3,
         4,
         lone(3, 4, 0, 1, 255),
         {255, 255, 255, 0, 255, 255, 255, 0, 0, 0, 0, 0}},
        {"min: a 255 image keeps its border", Kind::MIN, false, 0, 3, 3, solid9, solid9},
        {"median of row medians (2, 4, 6), not of the nine values (5)",
         Kind::MEDIAN_FILTER,
         false,
         0,
         3,
         3,
         {1, 2, 9, 4, 9, 3, 5, 6, 9},
         {1, 2, 9, 4, 4, 3, 5, 6, 9}},
        {"median: five 255s of nine still give 0",
         Kind::MEDIAN_FILTER,
         false,
         0,
         3,
         3,
         {0, 0, 255, 0, 255, 0, 255, 255, 255},
         {0, 0, 255, 0, 0, 0, 255, 255, 255}},
        {"median: a one-pixel line inside is removed",
         Kind::MEDIAN_FILTER,
         true,
         0,
         4,
         4,
         {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"erode, zero outside: count 2 keeps the centre only",
         Kind::ERODE,
         false,
         2,
         3,
         3,
         solid9,
         {0, 0, 0, 0, 255, 0, 0, 0, 0}},
        {"erode, zero outside: count 3 adds the edges",
         Kind::ERODE,
         false,
         3,
         3,
         3,
         solid9,
         {0, 255, 0, 255, 255, 255, 0, 255, 0}},
        {"erode, zero outside: count 5 keeps everything", Kind::ERODE, false, 5, 3, 3, solid9,
         solid9},
        {"erode, padded: nothing is a zero outside", Kind::ERODE, true, 0, 3, 3, solid9, solid9},
        {"erode, padded: count -1 clears all", Kind::ERODE, true, -1, 3, 3, solid9,
         std::vector<std::uint8_t>(9, 0)},
        {"erode: a line has six outside neighbours, seven at its ends",
         Kind::ERODE,
         false,
         6,
         1,
         5,
         solid5,
         {0, 255, 255, 255, 0}},
        {"erode: any non-zero value may pass, a zero never",
         Kind::ERODE,
         true,
         0,
         1,
         4,
         {1, 100, 0, 7},
         {255, 0, 0, 0}},
        {"dilate: count 1 grows a lone 255, which stays", Kind::DILATE, false, 1, 3, 3,
         lone(3, 3, 1, 1, 255), solid9},
        {"dilate: count 2 keeps only the 255 itself", Kind::DILATE, true, 2, 3, 3,
         lone(3, 3, 1, 1, 255), lone(3, 3, 1, 1, 255)},
        {"dilate: count 0 sets every pixel",
         Kind::DILATE,
         false,
         0,
         2,
         2,
         {0, 0, 0, 0},
         {255, 255, 255, 255}},
        {"dilate: only exactly 255 counts", Kind::DILATE, false, 1, 1, 3, {254, 0, 1}, {0, 0, 0}},
    };
    // ASSERT_EQ inside the loop ends the whole test at the first call that does not return Ok, so
    // later rows are not checked after a refusal.
    for (const KnownCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const ImageMat<std::uint8_t> in = image_of(tc.h, tc.w, tc.in);
        ImageMat<std::uint8_t> out;
        ASSERT_EQ(neighbor_filter_with_3x3_window(in, out, tc.kind, tc.pad_edges, tc.count),
                  Status::ErrorCode::Ok);
        EXPECT_EQ(elements(out), tc.expected);
    }
}

// A 1 x 1 image never reads a second pixel: each kind sees nine copies of its pixel (ERODE and
// DILATE: eight outside neighbours).
TEST(NeighborFilterKnownValuesTest, OnePixelImages) {
    struct Case {
        Kind kind;
        bool pad_edges;
        int count;
        std::uint8_t in;
        std::uint8_t expected;
    };
    // ERODE with no padding counts eight outside zeros here: count 7 gives 0 and count 8 gives
    // 255. A 0 pixel stays 0 even with count 8. DILATE with padding and count 0 sets the pixel;
    // without padding, count 1 leaves a 0 pixel at 0, because no outside neighbour counts as 255.
    const Case cases[] = {
        {Kind::BLUR_MORE, false, 0, 200, 200},
        {Kind::FIND_EDGES, false, 0, 200, 0},
        {Kind::MEDIAN_FILTER, true, 0, 7, 7},
        {Kind::MIN, false, 0, 9, 9},
        {Kind::MAX, true, 0, 9, 9},
        {Kind::ERODE, true, 0, 3, 255},
        {Kind::ERODE, false, 7, 3, 0},
        {Kind::ERODE, false, 8, 3, 255},
        {Kind::ERODE, true, 8, 0, 0},
        {Kind::DILATE, false, 9, 255, 255},
        {Kind::DILATE, true, 0, 0, 255},
        {Kind::DILATE, false, 1, 0, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(tc.kind) << " count " << tc.count);
        std::uint8_t value = tc.in;
        const ImageMat<std::uint8_t> in(1, 1, 1, &value, LayoutRight, false);
        ImageMat<std::uint8_t> out;
        ASSERT_EQ(neighbor_filter_with_3x3_window(in, out, tc.kind, tc.pad_edges, tc.count),
                  Status::ErrorCode::Ok);
        EXPECT_EQ(out.at(0, 0), tc.expected);
    }
    // The float blur keeps its + 4: 0 becomes 4/9.
    float zero = 0.0f;
    const ImageMat<float> in(1, 1, 1, &zero, LayoutRight, false);
    ImageMat<float> out;
    ASSERT_EQ(neighbor_filter_with_3x3_window(in, out, Kind::BLUR_MORE, false, 0),
              Status::ErrorCode::Ok);
    // Exact float comparison: the float path computes (0 + 4) / 9 and must give the same value as
    // 4.0f / 9.0f.
    EXPECT_EQ(out.at(0, 0), 4.0f / 9.0f);
}

// Float results the definitions fix to the bit: the scan order of MIN and MAX with NaN and
// signed zeros, FIND_EDGES truncated to whole numbers, the value classes of ERODE and DILATE.
TEST(NeighborFilterKnownValuesTest, FloatDefinitions) {
    ImageMat<float> out;
    // One row, so every window is three copies of the same three columns. The first position
    // scanned, p1, is the window's top-left sample. Pixel 2's p1 is the NaN at column 1, while
    // pixel 1's p1 is the 1.0 at column 0.
    const ImageMat<float> row = image_of<float>(1, 5, {1.0f, kNaN, 3.0f, 0.5f, 2.0f});
    ASSERT_EQ(neighbor_filter_with_3x3_window(row, out, Kind::MIN, false, 0),
              Status::ErrorCode::Ok);
    EXPECT_EQ(out.at(0, 0), 1.0f);
    EXPECT_EQ(out.at(0, 1), 1.0f);          // NaN after the first position is never taken
    EXPECT_TRUE(std::isnan(out.at(0, 2)));  // NaN at p1 is the result
    EXPECT_EQ(out.at(0, 3), 0.5f);
    EXPECT_EQ(out.at(0, 4), 0.5f);
    ASSERT_EQ(neighbor_filter_with_3x3_window(row, out, Kind::MAX, true, 0), Status::ErrorCode::Ok);
    // MAX over columns 0..2 starts from 1, skips the NaN and takes 3. Over columns 2..4 it starts
    // from 3, which is the largest value.
    EXPECT_EQ(out.at(0, 1), 3.0f);
    EXPECT_TRUE(std::isnan(out.at(0, 2)));
    EXPECT_EQ(out.at(0, 3), 3.0f);

    // -0 at the centre of +0: only the bottom-right pixel, whose p1 it is, keeps -0.
    std::vector<float> zeros(9, 0.0f);
    zeros[4] = -0.0f;
    const ImageMat<float> signed_zero = image_of(3, 3, zeros);
    // -0 and +0 compare equal, so MIN and MAX keep the p1 sample among equal values. Index 8's
    // window is the only one whose top-left is the centre (1, 1), so only it reports a set sign
    // bit.
    for (const Kind kind : {Kind::MIN, Kind::MAX}) {
        ASSERT_EQ(neighbor_filter_with_3x3_window(signed_zero, out, kind, false, 0),
                  Status::ErrorCode::Ok);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(std::signbit(out.data[i]), i == 8) << "kind " << int(kind) << " at " << i;
    }

    // A step to 0.2 gives magnitude 0.8, truncated to 0; a step to 0.5 gives 2.
    for (const float step : {0.2f, 0.5f}) {
        // At (0, 0) the horizontal difference is |0 - step| in each row, so the magnitude is 4 *
        // step. That is 0.8, truncated to 0, for 0.2, and 2 for 0.5.
        const ImageMat<float> edge = image_of<float>(2, 2, {0.0f, step, 0.0f, step});
        ASSERT_EQ(neighbor_filter_with_3x3_window(edge, out, Kind::FIND_EDGES, false, 0),
                  Status::ErrorCode::Ok);
        EXPECT_EQ(out.at(0, 0), std::trunc(4.0f * step)) << step;
    }

    // ERODE: a neighbour within 1e-5 of 0 counts as zero, 1.001e-5 does not; a pixel of 1e-6
    // counts against itself.
    ImageMat<float> near_zero = image_of<float>(1, 3, {255.0f, 255.0f, 1e-5f});
    // With padding, no outside position counts as zero, so only the third value can remove pixel 1
    // at count 0.
    ASSERT_EQ(neighbor_filter_with_3x3_window(near_zero, out, Kind::ERODE, true, 0),
              Status::ErrorCode::Ok);
    EXPECT_EQ(out.at(0, 1), 0.0f);
    near_zero.data[2] = 1.001e-5f;
    ASSERT_EQ(neighbor_filter_with_3x3_window(near_zero, out, Kind::ERODE, true, 0),
              Status::ErrorCode::Ok);
    EXPECT_EQ(out.at(0, 1), 255.0f);
    const ImageMat<float> tiny = image_of<float>(1, 1, {1e-6f});
    // With padding the 1e-6 pixel is its own only near-zero sample. Count 0 clears it and count 1
    // keeps it at 255.
    for (const int count : {0, 1}) {
        ASSERT_EQ(neighbor_filter_with_3x3_window(tiny, out, Kind::ERODE, true, count),
                  Status::ErrorCode::Ok);
        EXPECT_EQ(out.at(0, 0), count == 0 ? 0.0f : 255.0f);
    }
    // DILATE: the float just below 255 does not count.
    const ImageMat<float> almost = image_of<float>(1, 2, {254.99998f, 0.0f});
    // 254.99998f is below 255 and is the only possible 255 neighbour of pixel 1, so count 1 leaves
    // that pixel at 0.
    ASSERT_EQ(neighbor_filter_with_3x3_window(almost, out, Kind::DILATE, false, 1),
              Status::ErrorCode::Ok);
    EXPECT_EQ(out.at(0, 1), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// The entry point.

TEST(NeighborFilterEntryTest, ReshapesAnEmptyOutputAndKeepsABorrowedOneOfTheRightShape) {
    ImageMat<std::uint8_t> in(5, 4, 1, LayoutRight);
    for (int i = 0; i < 20; ++i) in.data[i] = static_cast<std::uint8_t>(i * 10);
    ImageMat<std::uint8_t> out;
    // Pixel values are 10 * index. MAX at (0, 0) sees 0, 10, 40 and 50, so the result is 50. At
    // (4, 3) the pixel itself, 190, is the largest value.
    ASSERT_EQ(neighbor_filter_with_3x3_window(in, out, Kind::MAX, false, 0), Status::ErrorCode::Ok);
    EXPECT_TRUE(out.same_shape(5, 4, 1));
    EXPECT_TRUE(out.owns_data);
    EXPECT_EQ(out.at(0, 0), 50);
    EXPECT_EQ(out.at(4, 3), 190);

    std::vector<std::uint8_t> buffer(20, 0);
    ImageMat<std::uint8_t> view(5, 4, 1, buffer.data(), LayoutRight, false);
    // A borrowed output of the right shape keeps its pointer and writes into the caller's buffer.
    // MIN at (4, 3) sees 140, 150, 180 and 190, so buffer[19] becomes 140.
    ASSERT_EQ(neighbor_filter_with_3x3_window(in, view, Kind::MIN, false, 0),
              Status::ErrorCode::Ok);
    EXPECT_EQ(view.data, buffer.data());
    EXPECT_FALSE(view.owns_data);
    EXPECT_EQ(buffer[19], 140);
}

struct RefusalCase {
    const char* name;
    Kind kind;
    Status::ErrorCode code;
    // Compared with the whole captured text, so any extra log line fails the case.
    const char* record;  // the whole log, "" for none
    bool reshaped;       // the output takes the input's shape, unfilled
};

TEST(NeighborFilterEntryTest, EachRefusalHasItsCodeAndRecord) {
    const RefusalCase cases[] = {
        {"CONVOLVE", Kind::CONVOLVE, Status::ErrorCode::UnsupportedNeightborFiltertype,
         "error|neighbor_filter_with_3x3_window|neight 3x3 filter for CONVOLVE is not "
         "implemented!\n",
         true},
        {"kind 8", static_cast<Kind>(8), Status::ErrorCode::UnsupportedNeightborFiltertype, "",
         true},
        {"kind 255", static_cast<Kind>(255), Status::ErrorCode::UnsupportedNeightborFiltertype, "",
         true},
    };
    // Two channels of float; these cases never reach any filtering, so the contents are not read.
    const ImageMat<float> in(3, 3, 2, LayoutRight);
    for (const RefusalCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        telv::testing::LogCapture log;
        ImageMat<float> out;
        EXPECT_EQ(neighbor_filter_with_3x3_window(in, out, tc.kind, false, 0), tc.code);
        EXPECT_EQ(log.text(), tc.record);
        EXPECT_EQ(out.same_shape(in), tc.reshaped);
    }
}

// Refusals before the reshape leave the output as it was.
TEST(NeighborFilterEntryTest, RefusalsBeforeTheReshapeLeaveTheOutputAlone) {
    telv::testing::LogCapture log;
    const std::string invalid =
        "error|neighbor_filter_with_3x3_window|the input mat is invalid...\n";
    const std::string in_place =
        "error|neighbor_filter_with_3x3_window|the input and output mat share memory, 3x3 "
        "filter can not run in place!\n";

    // 40 elements back the 5 x 4 x 2 input and 8 follow it. All are 7, so any write during a
    // refusal shows up. The output is filled with 9s for the same reason.
    std::vector<std::uint16_t> buffer(5 * 4 * 2 + 8, 7);
    ImageMat<std::uint16_t> out(2, 3, 1, LayoutRight);
    for (int i = 0; i < 6; ++i) out.data[i] = 9;

    const ImageMat<std::uint16_t> empty;
    EXPECT_EQ(neighbor_filter_with_3x3_window(empty, out, Kind::MAX, false, 0),
              Status::ErrorCode::InvalidMatShape);
    EXPECT_EQ(log.text(), invalid);
    log.clear();

    const ImageMat<std::uint16_t> planar(5, 4, 2, buffer.data(), LayoutLeft, false);
    // A column-major input is refused with no log line, before the output is reshaped.
    EXPECT_EQ(neighbor_filter_with_3x3_window(planar, out, Kind::MAX, false, 0),
              Status::ErrorCode::MatLayoutMismatch);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(out.same_shape(2, 3, 1));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out.data[i], 9);

    // The same matrix, and a view that starts inside the input's storage.
    ImageMat<std::uint16_t> image(5, 4, 2, buffer.data(), LayoutRight, false);
    EXPECT_EQ(neighbor_filter_with_3x3_window(image, image, Kind::BLUR_MORE, false, 0),
              Status::ErrorCode::UnsupportedInvokeInplace);
    // The view starts at element 39, the input's last element, so it overlaps the input and is
    // refused like the same matrix.
    ImageMat<std::uint16_t> shifted(1, 2, 1, buffer.data() + 39, LayoutRight, false);
    EXPECT_EQ(neighbor_filter_with_3x3_window(image, shifted, Kind::MIN, false, 0),
              Status::ErrorCode::UnsupportedInvokeInplace);
    EXPECT_EQ(log.text(), in_place + in_place);
    EXPECT_TRUE(shifted.same_shape(1, 2, 1));
    // Neither refusal wrote into the shared storage.
    for (const std::uint16_t v : buffer) EXPECT_EQ(v, 7);

    // The element right after the input is free to be written.
    ImageMat<std::uint16_t> after(1, 1, 1, buffer.data() + 40, LayoutRight, false);
    ImageMat<std::uint16_t> one_pixel(1, 1, 1, buffer.data(), LayoutRight, false);
    // A 1 x 1 output at element 40 does not overlap the 1 x 1 input at element 0, so the call is
    // accepted.
    EXPECT_EQ(neighbor_filter_with_3x3_window(one_pixel, after, Kind::MAX, false, 0),
              Status::ErrorCode::Ok);
}

}  // namespace
