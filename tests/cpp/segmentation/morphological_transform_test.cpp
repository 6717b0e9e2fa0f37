// Reconstruction by dilation against a slow fixed-point reference (every pixel raised to
// min(largest 8-neighbour, mask) until nothing changes), the scanning passes and the queue on
// their own, the regional maxima with their worked examples, and the mask helpers.

#include "segmentation/morphological_transform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "morphological_transform_detail.h"
#include "support/images.h"
#include "support/log_capture.h"
#include "support/reconstruction_reference.h"

namespace {

using namespace telv::testing;
using namespace telv::segmentation;
using detail::ReconstructionQueue;

using Plane = std::vector<float>;  // row-major

// Checks reconstruct_by_dilation against reference_reconstruction on random and winding-path
// planes, in both layouts, with and without a caller queue buffer. Its parts are driven directly
// through detail: the scanning pass dilate_and_compare, the ordered passes at each vector width,
// ReconstructionQueue and the queue propagation. Their expected counts, pixels and queue contents
// are worked out by hand or taken from the pixel-by-pixel pass. Regional maxima are checked on
// worked examples, as the plane minus its reconstructed marker, and by comparing the marker with a
// per-pixel test. The mask helpers are checked element by element and on refusal.
struct Shape {
    int h, w;
};
// Single pixels, single rows and columns, 2 x 2 planes with no interior pixel, and larger planes,
// so the border cases are covered.
constexpr Shape kShapes[] = {{1, 1}, {1, 12}, {12, 1}, {2, 2}, {2, 7}, {13, 17}, {40, 40}};

// A mask of a few smooth bumps and noise; the marker lies below it, holes of -FLT_MAX
// included, with a few pixels above it.
void random_pair(std::mt19937& rng, int h, int w, Plane& marker, Plane& mask) {
    std::uniform_real_distribution<float> noise(0.0f, 4.0f);
    std::uniform_int_distribution<int> kind(0, 9);
    mask.assign(static_cast<std::size_t>(h) * w, 0.0f);
    marker = mask;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            // A product of sine and cosine with amplitude 10, plus noise in [0, 4), rounded so
            // ties occur. At x = 0 the sine is 0, so that column is just the rounded noise, 0 to
            // 4.
            mask[i] = std::round(10.0f * std::sin(0.4f * x) * std::cos(0.3f * y) + noise(rng));
            const int k = kind(rng);
            // kind runs from 0 to 9. Half the pixels (0 to 4) start at -FLT_MAX, four in ten sit
            // up to 4 below the mask, and one in ten sits 1 above it.
            marker[i] = k < 5 ? -FLT_MAX : k < 9 ? mask[i] - noise(rng) : mask[i] + 1.0f;
        }
    }
}

// One generator runs through every shape, layout and buffer choice, so each combination gets a
// fresh pair.
TEST(ReconstructionTest, MatchesTheFixedPointOnRandomPlanes) {
    std::mt19937 rng(5);
    for (const Shape s : kShapes) {
        for (const std::uint8_t layout : {LayoutRight, LayoutLeft}) {
            for (const bool with_buffer : {true, false}) {
                SCOPED_TRACE(::testing::Message() << s.h << "x" << s.w << " layout " << int(layout)
                                                  << " buffer " << with_buffer);
                Plane marker_values, mask_values;
                random_pair(rng, s.h, s.w, marker_values, mask_values);
                ImageMat<float> marker = image_of(s.h, s.w, marker_values, layout);
                const ImageMat<float> mask = image_of(s.h, s.w, mask_values, layout);
                // The buffer is prefilled with -1 and passed only when with_buffer is set; nullptr
                // runs reconstruction with no caller buffer.
                std::vector<std::int32_t> queue(static_cast<std::size_t>(s.h) * s.w, -1);
                ASSERT_EQ(
                    reconstruct_by_dilation(marker, mask, with_buffer ? queue.data() : nullptr),
                    Status::ErrorCode::Ok);
                // The result must equal the fixed point computed from the original values,
                // whatever the storage layout.
                EXPECT_EQ(elements(marker),
                          reference_reconstruction(marker_values, mask_values, s.h, s.w));
            }
        }
    }
}

// Winding 8-connected paths of a high mask through a low background, with the path's value at
// one end only: few pixels change in a scan, so the queue does most of the work, in every
// direction.
TEST(ReconstructionTest, FillsWindingPathsThroughTheQueue) {
    const int h = 64, w = 64;
    // The eight steps of an 8-connected walk. Clamping at the border can make the walk revisit a
    // pixel.
    const int steps[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    for (unsigned seed = 0; seed < 12; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> turn(0, 7);
        // Off the path, mask and marker are both -100, so min(any neighbour, -100) keeps those
        // pixels at -100.
        Plane mask(static_cast<std::size_t>(h) * w, -100.0f);
        Plane marker = mask;
        int x = w / 2, y = h / 2, d = turn(rng);
        for (int i = 0; i < 320; ++i) {
            const std::size_t at = static_cast<std::size_t>(y) * w + x;
            // Path masks cycle through 10 to 16. Only the first marker is 50, above every path
            // mask and never lowered, so values spread out from that end along the path alone.
            mask[at] = 10.0f + static_cast<float>(i % 7);
            marker[at] = i == 0 ? 50.0f : -FLT_MAX;
            // With probability 3/8 a new direction is drawn, and it may equal the old one.
            if (turn(rng) < 3) d = turn(rng);
            x = std::clamp(x + steps[d][0], 0, w - 1);
            y = std::clamp(y + steps[d][1], 0, h - 1);
        }
        for (const std::uint8_t layout : {LayoutRight, LayoutLeft}) {
            ImageMat<float> m = image_of(h, w, marker, layout);
            std::vector<std::int32_t> queue(static_cast<std::size_t>(h) * w);
            ASSERT_EQ(reconstruct_by_dilation(m, image_of(h, w, mask, layout), queue.data()),
                      Status::ErrorCode::Ok);
            EXPECT_EQ(elements(m), reference_reconstruction(marker, mask, h, w)) << seed;
        }
    }
}

// A queue buffer of one entry: the queue continues in storage of its own, and the hybrid
// steps (a raster pass, the seeding anti-raster pass, the propagation) still reconstruct.
TEST(ReconstructionTest, TinyQueueContinuesInItsOwnStorage) {
    std::mt19937 rng(9);
    Plane marker_values, mask_values;
    random_pair(rng, 30, 30, marker_values, mask_values);
    ImageMat<float> marker = image_of(30, 30, marker_values);
    const ImageMat<float> mask = image_of(30, 30, mask_values);
    ReconstructionQueue none;
    // A default queue serves the forward pass, which is the non-seeding instantiation and queues
    // nothing.
    static_cast<void>(detail::dilate_and_compare<false>(marker, mask, false, none));
    // The one-entry caller buffer is full after the first push, so further seeds force the queue
    // into storage of its own.
    std::int32_t one = 0;
    ReconstructionQueue queue;
    queue.items = &one;
    queue.capacity = 1;
    static_cast<void>(detail::dilate_and_compare<true>(marker, mask, true, queue));
    detail::propagate_reconstruction_queue(marker, mask, queue);
    // items no longer points at the caller's entry, and growing dropped nothing.
    EXPECT_NE(queue.items, &one);
    EXPECT_FALSE(queue.dropped);
    EXPECT_EQ(elements(marker), reference_reconstruction(marker_values, mask_values, 30, 30));
}

#if TELV_ORDERED_RECONSTRUCTION_PASSES
// The passes over planes of ordered values (no NaN, no negative zero), four pixels at a time,
// against the pixel-by-pixel passes: the same marker bits, count and queue, in both directions,
// with ties, infinities and marker pixels above the mask; rows of every length modulo four.
TEST(ReconstructionTest, OrderedPassesMatchThePixelPasses) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> level(-3, 3);
    std::uniform_int_distribution<int> kind(0, 11);
    const float inf = std::numeric_limits<float>::infinity();
    const Shape shapes[] = {{1, 2}, {1, 5}, {2, 2},   {3, 4},  {5, 5},
                            {4, 6}, {7, 9}, {16, 13}, {9, 35}, {33, 41}};
    for (const Shape s : shapes) {
        for (int trial = 0; trial < 4; ++trial) {
            Plane marker_values(static_cast<std::size_t>(s.h) * s.w);
            Plane mask_values(marker_values.size());
            for (std::size_t i = 0; i < marker_values.size(); ++i) {
                const int k = kind(rng);
                // kind runs from 0 to 11. One mask pixel in twelve is +infinity. A third of the
                // markers are -FLT_MAX, one in twelve is -infinity, five in twelve are a level
                // from -3 to 3 that can tie with the mask, and two in twelve sit 1 above the mask.
                mask_values[i] = k == 0 ? inf : static_cast<float>(level(rng));
                marker_values[i] = k < 4    ? -FLT_MAX
                                   : k == 4 ? -inf
                                   : k < 10 ? static_cast<float>(level(rng))
                                            : mask_values[i] + 1.0f;
            }
            for (const bool backward : {false, true}) {
                for (const bool seed : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << s.h << "x" << s.w << " trial " << trial << " backward "
                                 << backward << " seed " << seed);
                    // expected goes through the pixel-by-pixel pass and actual through the ordered
                    // one, from the same starting values.
                    ImageMat<float> expected = image_of(s.h, s.w, marker_values);
                    ImageMat<float> actual = image_of(s.h, s.w, marker_values);
                    const ImageMat<float> mask = image_of(s.h, s.w, mask_values);
                    // Both planes must qualify for the ordered pass, or the comparison would not
                    // test it.
                    ASSERT_TRUE(detail::has_only_ordered_values(actual));
                    ASSERT_TRUE(detail::has_only_ordered_values(mask));
                    ReconstructionQueue expected_queue;
                    ReconstructionQueue actual_queue;
                    // The ordered pass gets one float of scratch per column.
                    std::vector<float> scratch(static_cast<std::size_t>(s.w));
                    int expected_count = 0;
                    int actual_count = 0;
                    if (seed) {
                        expected_count = detail::dilate_and_compare<true>(expected, mask, backward,
                                                                          expected_queue);
                        actual_count = detail::dilate_and_compare_ordered<true>(
                            actual, mask, backward, actual_queue, scratch.data());
                    } else {
                        expected_count = detail::dilate_and_compare<false>(expected, mask, backward,
                                                                           expected_queue);
                        actual_count = detail::dilate_and_compare_ordered<false>(
                            actual, mask, backward, actual_queue, scratch.data());
                    }
                    EXPECT_EQ(actual_count, expected_count);
                    EXPECT_TRUE(same_pixels(expected, actual));
                    // Only the live entries from head to tail are compared, so both passes must
                    // queue the same pixels in the same order.
                    EXPECT_EQ(
                        std::vector<std::int32_t>(actual_queue.items + actual_queue.head,
                                                  actual_queue.items + actual_queue.tail),
                        std::vector<std::int32_t>(expected_queue.items + expected_queue.head,
                                                  expected_queue.items + expected_queue.tail));
                }
            }
        }
    }
    // What keeps a plane off that road.
    EXPECT_FALSE(detail::has_only_ordered_values(image_of<float>(1, 2, {1.0f, -0.0f})));
    EXPECT_FALSE(detail::has_only_ordered_values(
        image_of<float>(1, 2, {std::numeric_limits<float>::quiet_NaN(), 1.0f})));
}

// The baseline's four-pixel passes against the widest the processor has (eight pixels with
// AVX2): the same marker bits, count and queue, on rows of every length modulo eight.
TEST(ReconstructionTest, OrderedPassesAgreeAtEveryVectorWidth) {
    std::mt19937 rng(12);
    const Shape shapes[] = {{2, 7}, {7, 9}, {3, 16}, {5, 23}, {4, 30}, {9, 35}, {6, 64}};
    for (const Shape s : shapes) {
        Plane marker_values;
        Plane mask_values;
        random_pair(rng, s.h, s.w, marker_values, mask_values);
        for (const bool backward : {false, true}) {
            for (const bool seed : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << s.h << "x" << s.w << " backward " << backward << " seed " << seed);
                const ImageMat<float> mask = image_of(s.h, s.w, mask_values);
                std::vector<float> scratch(static_cast<std::size_t>(s.w));
                ImageMat<float> markers[2] = {image_of(s.h, s.w, marker_values),
                                              image_of(s.h, s.w, marker_values)};
                ReconstructionQueue queues[2];
                int counts[2] = {};
                const detail::OrderedPassVectors vectors[2] = {detail::OrderedPassVectors::Baseline,
                                                               detail::OrderedPassVectors::Widest};
                for (int i = 0; i < 2; ++i) {
                    counts[i] =
                        seed
                            ? detail::dilate_and_compare_ordered<true>(
                                  markers[i], mask, backward, queues[i], scratch.data(), vectors[i])
                            : detail::dilate_and_compare_ordered<false>(markers[i], mask, backward,
                                                                        queues[i], scratch.data(),
                                                                        vectors[i]);
                }
                // A positive count shows the pass raised pixels, so the agreement below is not
                // between two untouched planes.
                EXPECT_GT(counts[0], 0);
                EXPECT_EQ(counts[1], counts[0]);
                EXPECT_TRUE(same_pixels(markers[0], markers[1]));
                EXPECT_EQ(std::vector<std::int32_t>(queues[1].items + queues[1].head,
                                                    queues[1].items + queues[1].tail),
                          std::vector<std::int32_t>(queues[0].items + queues[0].head,
                                                    queues[0].items + queues[0].tail));
            }
        }
    }
}
#endif

TEST(ReconstructionQueueTest, KeepsOrderWhenItCompactsAndWhenItGrows) {
    std::int32_t buffer[4];
    ReconstructionQueue q;
    q.items = buffer;
    q.capacity = 4;
    // Four pushes fill the four-entry buffer; popping 0 then frees one slot at the front.
    for (std::int32_t i = 0; i < 4; ++i) q.push(i);
    EXPECT_EQ(q.pop(), 0);
    q.push(4);  // full with one entry popped: the live entries move to the front
    EXPECT_EQ(q.items, buffer);
    EXPECT_EQ(q.head, 0u);
    q.push(5);  // full and nothing popped: continues in its own storage
    EXPECT_NE(q.items, buffer);
    for (std::int32_t i = 6; i < 10000; ++i) q.push(i);
    // Pops return 1 to 9999 in push order across both the compaction and the move, so the queue
    // stays first in, first out.
    for (std::int32_t i = 1; i < 10000; ++i) ASSERT_EQ(q.pop(), i);
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.dropped);
}

TEST(ReconstructionTest, ScanningPasses) {
    ReconstructionQueue none;
    // A marker equal to its mask: nothing is raised.
    {
        ImageMat<float> marker = image_of<float>(2, 2, {1, 2, 3, 4});
        const ImageMat<float> mask = image_of<float>(2, 2, {1, 2, 3, 4});
        // The pass returns the number of pixels it raised; a marker equal to its mask gives 0.
        EXPECT_EQ(detail::dilate_and_compare<false>(marker, mask, false, none), 0);
        EXPECT_EQ(elements(marker), (Plane{1, 2, 3, 4}));
    }
    // A single row propagates one neighbour at a time: left to right, then right to left.
    {
        const ImageMat<float> mask = image_of<float>(1, 4, {9, 9, 9, 9});
        ImageMat<float> forward = image_of<float>(1, 4, {5, 0, 0, 0});
        // Going forward, each zero takes min(left neighbour, mask) = min(5, 9) = 5, so three
        // pixels rise.
        EXPECT_EQ(detail::dilate_and_compare<false>(forward, mask, false, none), 3);
        EXPECT_EQ(elements(forward), (Plane{5, 5, 5, 5}));
        ImageMat<float> backward = image_of<float>(1, 4, {0, 0, 0, 5});
        // A forward pass only sees neighbours it has already visited, to the left, so the 5 at the
        // right end raises nothing until the backward pass.
        EXPECT_EQ(detail::dilate_and_compare<false>(backward, mask, false, none), 0);
        EXPECT_EQ(detail::dilate_and_compare<false>(backward, mask, true, none), 3);
        EXPECT_EQ(elements(backward), (Plane{5, 5, 5, 5}));
    }
    // A single column, capped by the mask; one pixel: nothing to do.
    {
        ImageMat<float> marker = image_of<float>(3, 1, {7, 0, 0});
        const ImageMat<float> mask = image_of<float>(3, 1, {7, 3, 9});
        // Pixel 1 rises to min(7, 3) = 3, then pixel 2 to min(3, 9) = 3, giving a count of 2.
        EXPECT_EQ(detail::dilate_and_compare<false>(marker, mask, false, none), 2);
        EXPECT_EQ(elements(marker), (Plane{7, 3, 3}));
        ImageMat<float> one = image_of<float>(1, 1, {1});
        EXPECT_EQ(detail::dilate_and_compare<false>(one, image_of<float>(1, 1, {5}), true, none),
                  0);
    }
    // A pixel above its mask is never lowered.
    {
        ImageMat<float> marker = image_of<float>(1, 2, {8, 6});
        const ImageMat<float> mask = image_of<float>(1, 2, {9, 2});
        // Pixel 1 would get min(8, 2) = 2, below its 6, so it keeps 6. Pixel 0 has no earlier
        // neighbour.
        EXPECT_EQ(detail::dilate_and_compare<false>(marker, mask, false, none), 0);
        EXPECT_EQ(elements(marker), (Plane{8, 6}));
    }
    // The seeding pass queues a pixel whose causal neighbour can still rise.
    {
        ImageMat<float> marker = image_of<float>(1, 2, {0, 4});
        const ImageMat<float> mask = image_of<float>(1, 2, {5, 4});
        std::int32_t buffer[2];
        ReconstructionQueue q;
        q.items = buffer;
        q.capacity = 2;
        // Going backward from the right, pixel 1 stays 4, and pixel 0 rises to min(max(0, 4), 5) =
        // 4, giving a count of 1.
        EXPECT_EQ(detail::dilate_and_compare<true>(marker, mask, true, q), 1);
        EXPECT_EQ(elements(marker), (Plane{4, 4}));
        ASSERT_EQ(q.tail, 0u);  // (0) rose to 4 = its right neighbour: nothing below it
    }
}

TEST(ReconstructionTest, PassRefusals) {
    ReconstructionQueue none;
    ImageMat<float> empty;
    // channels is set to 1 so that emptiness is what gets refused.
    empty.channels = 1;
    const ImageMat<float> two(2, 2, 1, LayoutRight);
    ImageMat<float> three(3, 2, 1, LayoutRight);
    ImageMat<float> color(2, 2, 2, LayoutRight);
    const ImageMat<float> color_mask(2, 2, 2, LayoutRight);
    struct Case {
        ImageMat<float>* marker;
        const ImageMat<float>* mask;
        const char* log;
    };
    const Case cases[] = {
        {&empty, &two,
         "error|dilate_and_compare|the given mat can not be empty,so we will not run..."},
        {&three, &two,
         "error|dilate_and_compare|the image_marker and image_mask should have same shape...."},
        {&color, &color_mask,
         "error|dilate_and_compare|only support single channel image,but got channel 2"},
    };
    for (const Case& c : cases) {
        telv::testing::LogCapture log;
        // Each refusal returns -1 in place of a count and logs its reason.
        EXPECT_EQ(detail::dilate_and_compare<false>(*c.marker, *c.mask, false, none), -1);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

TEST(ReconstructionTest, Refusals) {
    const ImageMat<float> mask = image_of<float>(2, 2, {1, 2, 3, 4});
    ImageMat<float> color(2, 2, 3, LayoutRight);
    ImageMat<float> marker = image_of<float>(2, 2, {0, 0, 0, 0});
    const ImageMat<float> wide = image_of<float>(1, 3, {1, 2, 3});
    const ImageMat<float> color_mask(2, 2, 2, LayoutRight);
    telv::testing::LogCapture log;
    // These refusals come before any pass runs: nothing is logged, and the marker keeps its zeros.
    EXPECT_EQ(reconstruct_by_dilation(color, mask, nullptr), Status::ErrorCode::InvalidMatShape);
    // A 1 x 3 mask differs in size from the 2 x 2 marker, and a two-channel mask in channels; both
    // give MatShapeMismatch, while a three-channel marker gives InvalidMatShape.
    EXPECT_EQ(reconstruct_by_dilation(marker, wide, nullptr), Status::ErrorCode::MatShapeMismatch);
    EXPECT_EQ(reconstruct_by_dilation(marker, color_mask, nullptr),
              Status::ErrorCode::MatShapeMismatch);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(elements(marker), (Plane{0, 0, 0, 0}));

    // An empty marker and mask with one channel pass; the two scanning passes log.
    ImageMat<float> empty_marker, empty_mask;
    empty_marker.channels = empty_mask.channels = 1;
    EXPECT_EQ(reconstruct_by_dilation(empty_marker, empty_mask, nullptr), Status::ErrorCode::Ok);
    const std::string text = log.text();
    std::size_t count = 0;
    // Counts each occurrence of the empty-mat message. Exactly two means each scanning pass ran
    // and refused, while the call as a whole still returns Ok.
    for (std::size_t at = text.find("can not be empty"); at != std::string::npos;
         at = text.find("can not be empty", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u);
}

// ---------------------------------------------------------------------------------------------
// Regional maxima.

Plane extract(const Plane& values, int h, int w, float threshold = 0.001f) {
    // Runs extract_regional_maxima on a row-major plane with one queue entry per pixel and the
    // default threshold of 0.001.
    const ImageMat<float> image = image_of(h, w, values);
    std::vector<std::int32_t> queue(static_cast<std::size_t>(h) * w);
    return elements(extract_regional_maxima(image, queue.data(), threshold));
}

TEST(RegionalMaximaTest, WorkedExamples) {
    Plane peak(25, 1.0f);
    peak[12] = 5.0f;
    Plane want(25, 0.0f);
    want[12] = 4.0f;
    // The centre 5 is a maximum. The marker drops it, and reconstruction refills it to its
    // neighbours' 1, so the centre gives 5 - 1 = 4 and every other pixel gives 0.
    EXPECT_EQ(extract(peak, 5, 5), want);

    Plane plateau(36, 1.0f);
    Plane plateau_want(36, 0.0f);
    // Indices 14, 15, 20 and 21 are rows 2 to 3, columns 2 to 3 of a 6 x 6 plane: a flat top whose
    // four pixels each give 4.
    for (const int i : {14, 15, 20, 21}) plateau[i] = 5.0f, plateau_want[i] = 4.0f;
    EXPECT_EQ(extract(plateau, 6, 6), plateau_want);

    Plane border(25, 1.0f);
    border[2] = 5.0f;  // on the top row
    EXPECT_EQ(extract(border, 5, 5), Plane(25, 0.0f));

    Plane low(25, 0.0f);
    low[12] = 0.0005f;  // below the threshold
    EXPECT_EQ(extract(low, 5, 5), Plane(25, 0.0f));

    // No pixel of a 2 x 2 plane is interior, so none can be marked.
    EXPECT_EQ(extract({1, 9, 1, 1}, 2, 2), Plane(4, 0.0f));  // smaller than 3 x 3

    // A plateau joined to a higher pixel is refilled to its own value.
    Plane shoulder(25, 1.0f);
    shoulder[11] = shoulder[12] = 5.0f;
    shoulder[13] = 6.0f;
    Plane shoulder_want(25, 0.0f);
    // Only index 13 has no higher neighbour. Its marker is dropped and refilled to 5 from the
    // plateau beside it, giving 6 - 5 = 1. The plateau, next to the 6, is not a maximum and gives
    // 0.
    shoulder_want[13] = 1.0f;
    EXPECT_EQ(extract(shoulder, 5, 5), shoulder_want);
}

TEST(RegionalMaximaTest, MatchesImageMinusReconstructedMarker) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> level(0, 4);
    for (const Shape s : kShapes) {
        Plane values(static_cast<std::size_t>(s.h) * s.w);
        // Levels 0, 0.5, 1, 1.5 and 2 give many ties, so plateaus and shared tops are common.
        for (float& v : values) v = static_cast<float>(level(rng)) * 0.5f;
        // The marker by its definition: interior pixels >= threshold and >= their 8 neighbours.
        Plane marker = values;
        for (int y = 1; y + 1 < s.h; ++y) {
            for (int x = 1; x + 1 < s.w; ++x) {
                const float v = values[static_cast<std::size_t>(y) * s.w + x];
                bool top = v >= 0.001f;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        top = top && values[static_cast<std::size_t>(y + dy) * s.w + x + dx] <= v;
                    }
                }
                // Marked pixels drop to -FLT_MAX, below any value, so reconstruction refills them
                // from their neighbours.
                if (top) marker[static_cast<std::size_t>(y) * s.w + x] = -FLT_MAX;
            }
        }
        const Plane rec = reference_reconstruction(marker, values, s.h, s.w);
        Plane want(values.size());
        // The expected result is the absolute difference between the plane and its reconstruction.
        for (std::size_t i = 0; i < values.size(); ++i) want[i] = std::fabs(rec[i] - values[i]);
        EXPECT_EQ(extract(values, s.h, s.w), want) << s.h << "x" << s.w;
    }
}

// The marker against the test written out pixel by pixel, on planes with ties and NaN, over
// windows that start and end anywhere (rows of every length modulo four).
TEST(RegionalMaximaTest, MarkerMatchesThePixelTest) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> level(0, 3);
    std::uniform_int_distribution<int> one_in(0, 29);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Shape s : {Shape{3, 3}, Shape{5, 9}, Shape{8, 14}, Shape{23, 37}}) {
        Plane values(static_cast<std::size_t>(s.h) * s.w);
        // About one pixel in thirty is NaN. Every comparison with NaN is false, so neither a NaN
        // pixel nor a pixel with a NaN neighbour can be marked.
        for (float& v : values) v = one_in(rng) == 0 ? nan : static_cast<float>(level(rng));
        for (const int x_begin : {0, 1, 3}) {
            for (const int x_end : {s.w, s.w - 2}) {
                SCOPED_TRACE(::testing::Message()
                             << s.h << "x" << s.w << " columns " << x_begin << " to " << x_end);
                Plane want = values;
                for (int y = 1; y + 1 < s.h; ++y) {
                    // Only columns strictly inside the window's first and last are tested, with a
                    // threshold of 1.
                    for (int x = x_begin + 1; x < x_end - 1; ++x) {
                        const float v = values[static_cast<std::size_t>(y) * s.w + x];
                        bool top = 1.0f <= v;
                        for (int dy = -1; dy <= 1; ++dy) {
                            for (int dx = -1; dx <= 1; ++dx) {
                                top = top &&
                                      values[static_cast<std::size_t>(y + dy) * s.w + x + dx] <= v;
                            }
                        }
                        if (top) want[static_cast<std::size_t>(y) * s.w + x] = -FLT_MAX;
                    }
                }
                ImageMat<float> marker;
                // The window spans columns x_begin to x_end and every row.
                ASSERT_EQ(make_regional_maxima_marker(image_of(s.h, s.w, values), marker, x_begin,
                                                      0, x_end, s.h, 1.0f),
                          Status::ErrorCode::Ok);
                EXPECT_TRUE(same_pixels(image_of(s.h, s.w, want), marker));
            }
        }
    }
}

TEST(RegionalMaximaTest, MarkerWindowAndRefusal) {
    Plane values(25, 1.0f);
    values[6] = 3.0f;   // (1, 1)
    values[18] = 3.0f;  // (3, 3)
    const ImageMat<float> image = image_of(5, 5, values);
    ImageMat<float> marker;
    // A window reaching past the image is clamped to it.
    ASSERT_EQ(make_regional_maxima_marker(image, marker, -10, -10, 99, 99, 0.5f),
              Status::ErrorCode::Ok);
    // The window from -10 to 99 is clamped to 0 to 5, so both 3s, each above its eight neighbours
    // of 1, are marked.
    EXPECT_EQ(marker.at(1, 1), -FLT_MAX);
    EXPECT_EQ(marker.at(3, 3), -FLT_MAX);
    EXPECT_EQ(marker.at(2, 2), 1.0f);
    // Only x_begin < x < x_end - 1 and y_begin < y < y_end - 1 are tested.
    ASSERT_EQ(make_regional_maxima_marker(image, marker, 1, 1, 5, 5, 0.5f), Status::ErrorCode::Ok);
    // (1, 1) lies on the window's first row and column, so it keeps 3, while (3, 3), with 1 < 3 <
    // 4, is still marked.
    EXPECT_EQ(marker.at(1, 1), 3.0f);
    EXPECT_EQ(marker.at(3, 3), -FLT_MAX);
    // A NaN neighbour keeps a pixel unmarked.
    Plane with_nan = values;
    // Index 7 is (1, 2), a neighbour of (1, 1).
    with_nan[7] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_EQ(make_regional_maxima_marker(image_of(5, 5, with_nan), marker, 0, 0, 5, 5, 0.5f),
              Status::ErrorCode::Ok);
    EXPECT_EQ(marker.at(1, 1), 3.0f);

    ImageMat<float> color(5, 5, 2, LayoutRight);
    ImageMat<float> kept = image_of<float>(1, 1, {4});
    // A two-channel image is refused, and kept is not written.
    EXPECT_EQ(make_regional_maxima_marker(color, kept, 0, 0, 5, 5, 0.5f),
              Status::ErrorCode::InvalidMatChannel);
    EXPECT_EQ(elements(kept), (Plane{4}));
}

// ---------------------------------------------------------------------------------------------
// Mask helpers.

TEST(MaskTest, GreaterThanMask) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ImageMat<float> a(1, 2, 3, LayoutRight), b(1, 2, 3, LayoutRight);
    const float av[] = {1, 2, 3, nan, 5, -1};
    const float bv[] = {0, 2, 4, 1, nan, -2};
    std::copy(av, av + 6, a.data);
    std::copy(bv, bv + 6, b.data);
    ImageMat<std::uint8_t> out;
    ASSERT_EQ(greater_than_mask(a, b, out), Status::ErrorCode::Ok);
    // The mask keeps all three channels of its inputs.
    ASSERT_TRUE(out.same_shape(1, 2, 3));
    // Element by element, 1 > 0 and -1 > -2 give 255; 2 > 2, 3 > 4 and both comparisons with NaN
    // give 0.
    EXPECT_EQ(std::vector<std::uint8_t>(out.data, out.data + 6),
              (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}));

    ImageMat<float> other(2, 1, 3, LayoutRight);
    ImageMat<std::uint8_t> kept(1, 1, 1, LayoutRight);
    kept.data[0] = 7;
    // A 2 x 1 input against a 1 x 2 one is refused before out is touched.
    EXPECT_EQ(greater_than_mask(a, other, kept), Status::ErrorCode::MatShapeMismatch);
    EXPECT_EQ(kept.data[0], 7);
}

TEST(MaskTest, ReconstructionMarkerAndMaskAboveIt) {
    const ImageMat<float> image = image_of<float>(2, 3, {3, 1, 4, 1, 5, 9});
    ImageMat<float> marker;
    ASSERT_EQ(make_reconstruction_marker(image, marker, 3, 2, 0.5f), Status::ErrorCode::Ok);
    // On this 2 x 3 plane the marker equals the image.
    EXPECT_EQ(elements(marker), elements(image));
    ImageMat<float> color(2, 3, 2, LayoutRight);
    EXPECT_EQ(make_reconstruction_marker(color, marker, 3, 2, 0.5f),
              Status::ErrorCode::InvalidMatChannel);

    // The marker is the image itself, so nothing lies above its reconstruction.
    std::vector<std::int32_t> queue(6);
    ImageMat<std::uint8_t> out;
    // out starts empty and comes back sized to the image, with one channel.
    mask_above_reconstruction(image, out, queue.data(), 1.0f);
    ASSERT_TRUE(out.same_shape(2, 3, 1));
    EXPECT_EQ(std::count(out.data, out.data + 6, 0), 6);
    // The overload that returns its mask and the one that hands back its marker give the same
    // all-zero mask.
    const ImageMat<std::uint8_t> made = mask_above_reconstruction(image, queue.data());
    ASSERT_TRUE(made.same_shape(2, 3, 1));
    EXPECT_EQ(std::count(made.data, made.data + 6, 0), 6);
    ImageMat<float> own_marker;
    ImageMat<std::uint8_t> mask;
    mask_above_reconstruction(image, own_marker, mask, queue.data());
    EXPECT_TRUE(own_marker.same_shape(2, 3, 1));
    EXPECT_EQ(std::count(mask.data, mask.data + 6, 0), 6);

    // A two-channel image gives an empty mask from both the returning and the filling overloads.
    EXPECT_TRUE(mask_above_reconstruction(color, queue.data()).empty());
    ImageMat<std::uint8_t> untouched;
    mask_above_reconstruction(color, untouched, queue.data(), 1.0f);
    EXPECT_TRUE(untouched.empty());
}

}  // namespace
