/*
 * These tests check compute_image_label, which numbers the connected components of a one-channel
 * image's pixels above a threshold from 1 in raster order and leaves the other pixels 0. Each case
 * goes through run, which picks one of four input and label type pairs; run_pair builds the image
 * from a 0/1 Grid and reads the labels back row by row as ints. The results are compared with
 * fixed tables and with a breadth-first reference labelling. Further tests cover the byte
 * threshold's conversion, writing into shared and padded views, the exact error codes and log
 * lines, and running out of int16 labels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "image_proc/roi_labeling.h"
#include "support/log_capture.h"
#include "support/outline_reference.h"

namespace {

using telv::core::base::Status;
using telv::core::mat::ImageMat;
using telv::core::mat::LayoutLeft;
using telv::core::mat::LayoutRight;
using telv::image_proc::compute_image_label;
using telv::testing::draw;
using telv::testing::Grid;
using telv::testing::LogCapture;
using telv::testing::reference_labels;

// kNaN is used both as a float pixel, which stays background, and as a byte threshold, which gives
// the same 3 regions as -5.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One call of each dispatcher, so every table runs through all four.
enum class Pair { FloatInt32, FloatInt16, ByteInt32, ByteInt16 };
constexpr Pair kPairs[] = {Pair::FloatInt32, Pair::FloatInt16, Pair::ByteInt32, Pair::ByteInt16};

// Labels of a 0/1 grid (values 0 and `on`) by the chosen dispatcher, threshold 0, as ints.
struct Labelled {
    // The code returned by compute_image_label; labels holds the label image flattened in row
    // order.
    Status::ErrorCode code;
    std::vector<int> labels;
};

template <typename In, typename Label>
Labelled run_pair(const Grid& g, std::uint8_t layout, bool eight) {
    const ImageMat<In> input = telv::testing::image_of<In>(g, 200, layout);
    ImageMat<Label> labels(1, 1, 1, layout);
    Labelled out{};
    // The byte-to-int16 pair calls the overload that takes the threshold before the connectivity
    // flag; the other pairs pass the flag and then 0.0f.
    if constexpr (std::is_same_v<In, std::uint8_t> && std::is_same_v<Label, std::int16_t>) {
        out.code = compute_image_label(input, labels, std::uint8_t{0}, eight);
    } else {
        out.code = compute_image_label(input, labels, eight, 0.0f);
    }
    // Reading through at(y, x) in row order lets both layouts be compared with the same row-major
    // table.
    for (int y = 0; y < labels.height; ++y)
        for (int x = 0; x < labels.width; ++x) out.labels.push_back(labels.at(y, x));
    return out;
}

Labelled run(const Grid& g, std::uint8_t layout, bool eight, Pair pair) {
    switch (pair) {
        case Pair::FloatInt32: return run_pair<float, std::int32_t>(g, layout, eight);
        case Pair::FloatInt16: return run_pair<float, std::int16_t>(g, layout, eight);
        case Pair::ByteInt32: return run_pair<std::uint8_t, std::int32_t>(g, layout, eight);
        // Every value not handled above is ByteInt16, the last entry of kPairs.
        default: return run_pair<std::uint8_t, std::int16_t>(g, layout, eight);
    }
}

TEST(ComputeImageLabel, NumbersComponentsInRasterOrder) {
    struct Case {
        std::vector<std::string> rows;
        bool eight;
        std::vector<int> labels;
    };
    // In the last two cases, 4-connectivity gives (0, 0) label 1, (1, 2) label 2 and the pair on
    // row 2 label 3. With 8-connectivity, (1, 2) touches (2, 1) diagonally, so all three of those
    // pixels get label 2.
    const Case cases[] = {
        // The fill from (0, 0) comes back up through row 1 into row 0 at (2, 0).
        {{"#.#", "###"}, false, {1, 0, 1, 1, 1, 1}},
        {{"#.#", ".#.", "..."}, false, {1, 0, 2, 0, 3, 0, 0, 0, 0}},
        {{"#.#", ".#.", "..."}, true, {1, 0, 1, 0, 1, 0, 0, 0, 0}},
        {{"..#", "#.#", "###"}, false, {0, 0, 1, 1, 0, 1, 1, 1, 1}},
        {{"#..", "..#", "##."}, false, {1, 0, 0, 0, 0, 2, 3, 3, 0}},
        {{"#..", "..#", "##."}, true, {1, 0, 0, 0, 0, 2, 2, 2, 0}},
    };
    for (const Case& c : cases) {
        for (const Pair pair : kPairs) {
            for (const std::uint8_t layout : {LayoutRight, LayoutLeft}) {
                const Labelled got = run(telv::testing::grid_of(c.rows), layout, c.eight, pair);
                EXPECT_EQ(got.code, Status::ErrorCode::Ok);
                EXPECT_EQ(got.labels, c.labels)
                    << "pair " << int(pair) << " layout " << int(layout);
            }
        }
    }
}

TEST(ComputeImageLabel, MatchesBreadthFirstLabellingOnRandomMasks) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 150; ++trial) {
        const int h = 1 + trial % 13;
        const int w = 1 + (trial * 7) % 17;
        // Shapes run from 1 x 1 up to 13 x 17, and the fill density alternates between 0.3 and 0.7
        // from one trial to the next.
        const Grid g = telv::testing::random_grid(rng, h, w, 0.3 + 0.4 * (trial % 2));
        for (const bool eight : {false, true}) {
            const std::vector<int> expected = reference_labels(g, eight);
            for (const Pair pair : kPairs) {
                const Labelled got = run(g, LayoutRight, eight, pair);
                ASSERT_EQ(got.code, Status::ErrorCode::Ok);
                ASSERT_EQ(got.labels, expected)
                    << "trial " << trial << " eight " << eight << " pair " << int(pair);
            }
        }
    }
}

TEST(ComputeImageLabel, ThresholdsAsTheInputTypeCompares) {
    // Float: equal to the threshold and NaN stay background.
    ImageMat<float> plane = draw<float>({"1212"});
    // With threshold 1, only the 2 at x = 1 is above it: the 1 equals the threshold and the last
    // pixel is NaN.
    plane.at(0, 3) = kNaN;
    ImageMat<std::int32_t> labels;
    ASSERT_EQ(compute_image_label(plane, labels, false, 1.0f), Status::ErrorCode::Ok);
    EXPECT_EQ(labels.at(0, 0), 0);
    EXPECT_EQ(labels.at(0, 1), 1);
    EXPECT_EQ(labels.at(0, 2), 0);
    EXPECT_EQ(labels.at(0, 3), 0);

    // uint8 with a float threshold: truncated and saturated to 0..255.
    struct Case {
        float threshold;
        int regions;  // of the bytes 0, 3, 250, 255 in a row, apart
    };
    // The threshold is truncated and saturated to 0..255. For example, 2.9 becomes 2, which keeps
    // 3, 250 and 255 as 3 regions; 3.0 drops the 3, leaving 2; -5 becomes 0, and the zeros between
    // the bytes are not above it; 300 becomes 255, so nothing is above it; 254.5 becomes 254,
    // leaving only 255.
    const Case cases[] = {{2.9f, 3}, {3.0f, 2}, {-5.0f, 3}, {kNaN, 3}, {300.0f, 0}, {254.5f, 1}};
    ImageMat<std::uint8_t> bytes(1, 7, 1, LayoutRight);
    const std::uint8_t values[7] = {0, 0, 3, 0, 250, 0, 255};
    for (int x = 0; x < 7; ++x) bytes.at(0, x) = values[x];
    for (const Case& c : cases) {
        ASSERT_EQ(compute_image_label(bytes, labels, false, c.threshold), Status::ErrorCode::Ok);
        int regions = 0;
        // The count is the highest label seen, which equals the number of regions because labels
        // run from 1 without gaps.
        for (int x = 0; x < 7; ++x) regions = std::max(regions, labels.at(0, x));
        EXPECT_EQ(regions, c.regions) << c.threshold;
    }
}

TEST(ComputeImageLabel, WritesIntoALabelViewOfTheRightShape) {
    const ImageMat<float> plane = draw<float>({"1.1", "..."});
    std::vector<std::int32_t> buffer(6, 99);
    ImageMat<std::int32_t> view;
    ASSERT_TRUE(view.set_shared_buffer(2, 3, 1, buffer.data(), LayoutRight));
    // The labels are written in place through the shared buffer: the pointer is unchanged and
    // owns_data stays false. With 8-connectivity, the two pixels of "1.1" are still apart and get
    // labels 1 and 2.
    ASSERT_EQ(compute_image_label(plane, view, true, 0.0f), Status::ErrorCode::Ok);
    EXPECT_EQ(view.data, buffer.data());
    EXPECT_FALSE(view.owns_data);
    EXPECT_EQ(buffer, (std::vector<std::int32_t>{1, 0, 2, 0, 0, 0}));

    // A view whose rows are padded is written through its steps; the padding stays.
    std::vector<std::int32_t> padded(2 * 4, 99);
    ASSERT_TRUE(view.set_shared_buffer(2, 3, 1, padded.data(), LayoutRight));
    // With a row step of 4, the second row starts at element 4, so element 3 of each row keeps its
    // 99.
    view.row_step = 4;
    ASSERT_EQ(compute_image_label(plane, view, false, 0.0f), Status::ErrorCode::Ok);
    EXPECT_EQ(padded, (std::vector<std::int32_t>{1, 0, 2, 99, 0, 0, 0, 99}));
}

TEST(ComputeImageLabel, RefusesWithExactCodes) {
    LogCapture log;
    const ImageMat<float> rgb(2, 2, 3, LayoutRight);
    ImageMat<std::int32_t> labels(1, 1, 1, LayoutRight);
    labels.at(0, 0) = 42;
    EXPECT_EQ(compute_image_label(rgb, labels, false, 0.0f), Status::ErrorCode::InvalidMatShape);
    const ImageMat<float> empty;
    EXPECT_EQ(compute_image_label(empty, labels, false, 0.0f), Status::ErrorCode::InvalidMatShape);
    const ImageMat<float> column_major(2, 2, 1, LayoutLeft);
    EXPECT_EQ(compute_image_label(column_major, labels, false, 0.0f),
              Status::ErrorCode::MatLayoutMismatch);
    // All three refusals leave the labels untouched: height 1 and value 42. The empty input is
    // logged as having 0 channels.
    EXPECT_EQ(labels.height, 1);
    EXPECT_EQ(labels.at(0, 0), 42);
    EXPECT_EQ(log.text(),
              "error|compute_image_label_impl|the input mat should have 1 channel,but got 3\n"
              "error|compute_image_label_impl|the input mat should have 1 channel,but got 0\n"
              "error|compute_image_label_impl|the input and output have diff layout which is not "
              "supported!\n");

    // Labels that cannot take the input's shape: nothing is written.
    float one = 1.0f;
    ImageMat<float> huge;
    // The 2^30 x 2^30 view sits over a single float. The labels cannot take that shape, so the
    // call fails and small is left empty instead of keeping its 1 x 1.
    ASSERT_TRUE(huge.set_shared_buffer(1 << 30, 1 << 30, 1, &one, LayoutRight));
    ImageMat<std::int32_t> small(1, 1, 1, LayoutRight);
    EXPECT_EQ(compute_image_label(huge, small, false, 0.0f), Status::ErrorCode::InvalidMatShape);
    EXPECT_TRUE(small.empty());
}

TEST(ComputeImageLabel, StopsWhenInt16LabelsRunOut) {
    // A 256 x 256 checkerboard has 32,768 separate 4-connected pixels, one more than int16 holds.
    ImageMat<std::uint8_t> board(256, 256, 1, LayoutRight);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) board.at(y, x) = (x + y) % 2 == 0 ? 255 : 0;
    ImageMat<std::int16_t> labels;
    LogCapture log;
    EXPECT_EQ(compute_image_label(board, labels, std::uint8_t{0}, false),
              Status::ErrorCode::ExceedMaxSupportedSize);
    // In raster order each row holds 128 on pixels, at odd x on odd rows. So (255, 253) is the
    // 32767th, the last label that fits, and (255, 255), the 32768th, is left at -1.
    EXPECT_EQ(labels.at(255, 253), 32767);
    EXPECT_EQ(labels.at(255, 255), -1);
    EXPECT_EQ(log.text(),
              "error|compute_image_label_impl|the label type holds 32767 regions at most, more "
              "were found\n");
    // 8-connected, the board is one region.
    ASSERT_EQ(compute_image_label(board, labels, std::uint8_t{0}, true), Status::ErrorCode::Ok);
    // Diagonal neighbours join every on pixel, so the whole board takes label 1.
    EXPECT_EQ(labels.at(255, 255), 1);
}

}  // namespace
