// The distance growth of the cell step against the flood it replaces, watershed_transform over
// the negated map with the threshold -radius: the bounded and whole maps of random blob masks
// with seeds that split, merge and leave holes in the blobs, and maps of random roots of
// integers (ties everywhere, parts without start pixels), at integer and fractional radii, odd
// sizes and thin planes; then the refusals, which leave the labels as they were.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "image_proc/distance_map.h"
#include "segmentation/watershed.h"
#include "support/images.h"
#include "watershed_distance_growth_detail.h"

namespace {

using namespace telv::testing;
using telv::segmentation::watershed_transform;
using telv::segmentation::detail::DistanceGrowthScratch;
using telv::segmentation::detail::grow_labels_over_distance;

// The labels of the flood the growth replaces.
ImageMat<std::int32_t> flooded(const ImageMat<float>& distance, const ImageMat<std::int32_t>& seeds,
                               float radius) {
    ImageMat<float> negated;
    negated.copy_from(distance);
    for (int y = 0; y < negated.height; ++y)
        for (int x = 0; x < negated.width; ++x) negated.at(y, x) = -negated.at(y, x);
    ImageMat<std::int32_t> labels;
    labels.copy_from(seeds);
    std::vector<std::uint8_t> visited(static_cast<std::size_t>(seeds.height) * seeds.width);
    EXPECT_EQ(watershed_transform(negated, labels, false, visited.data(), -radius),
              Status::ErrorCode::Ok);
    return labels;
}

ImageMat<std::int32_t> grown(const ImageMat<float>& distance, const ImageMat<std::int32_t>& seeds,
                             float radius, DistanceGrowthScratch& scratch) {
    ImageMat<std::int32_t> labels;
    labels.copy_from(seeds);
    EXPECT_EQ(grow_labels_over_distance(distance, labels, radius, scratch), Status::ErrorCode::Ok);
    return labels;
}

// Random discs of 255 on 0, and seeds on them: one label per disc, or now and then two labels
// on one disc (a line between them) or one label on two discs; some disc pixels left unseeded
// (holes that flood as free pixels) and a few seeds off the discs.
struct Blobs {
    ImageMat<std::uint8_t> mask;
    ImageMat<std::int32_t> seeds;
};

Blobs random_blobs(int h, int w, std::mt19937& rng) {
    Blobs b;
    b.mask = image_of(h, w, std::vector<std::uint8_t>{0});
    b.seeds = image_of(h, w, std::vector<std::int32_t>{0});
    std::uniform_int_distribution<int> ys(0, h - 1), xs(0, w - 1), radii(0, 5), pick(0, 19);
    const int count = 1 + static_cast<int>(std::int64_t{h} * w / 300);
    std::int32_t label = 0;
    for (int k = 0; k < count; ++k) {
        const int cy = ys(rng), cx = xs(rng), r = radii(rng);
        if (pick(rng) != 0) ++label;  // else shares the label of the previous disc
        const std::int32_t second = pick(rng) == 0 ? label + 1000 : label;
        for (int y = std::max(0, cy - r); y <= std::min(h - 1, cy + r); ++y) {
            for (int x = std::max(0, cx - r); x <= std::min(w - 1, cx + r); ++x) {
                if ((y - cy) * (y - cy) + (x - cx) * (x - cx) > r * r) continue;
                b.mask.at(y, x) = 255;
                if (pick(rng) == 0) continue;  // a hole in the seeds
                b.seeds.at(y, x) = std::max(label, 1) + (x > cx ? second - label : 0);
            }
        }
        if (pick(rng) == 0) b.seeds.at(ys(rng), xs(rng)) = label + 2000;
    }
    return b;
}

TEST(WatershedDistanceGrowthTest, MatchesTheFloodOnDistanceMapsOfBlobs) {
    std::mt19937 rng(19);
    DistanceGrowthScratch scratch;
    const int sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {3, 2}, {17, 23}, {64, 64}, {129, 257}};
    const float radii[] = {0.5f, 1.0f, 1.5f, 3.0f, 4.2f, 10.0f, 20.0f, 64.0f};
    for (const auto& size : sizes) {
        for (int trial = 0; trial < 4; ++trial) {
            const Blobs b = random_blobs(size[0], size[1], rng);
            for (const float radius : radii) {
                for (const bool bounded : {true, false}) {
                    ImageMat<float> distance;
                    ASSERT_EQ(bounded ? telv::image_proc::distance_transform_below(b.mask, distance,
                                                                                   255, radius)
                                      : telv::image_proc::distance_transform(b.mask, distance,
                                                                             false, 255),
                              Status::ErrorCode::Ok);
                    EXPECT_EQ(elements(grown(distance, b.seeds, radius, scratch)),
                              elements(flooded(distance, b.seeds, radius)))
                        << size[0] << "x" << size[1] << " trial " << trial << " radius " << radius
                        << (bounded ? " bounded" : " whole");
                }
            }
        }
    }
}

// Roots of random integers, many of them equal, and seeds scattered at random: parts of every
// shape, pixels that climb (a neighbour nearer than the pixel that queued it), and parts with
// no start pixel.
TEST(WatershedDistanceGrowthTest, MatchesTheFloodOnRandomRootsWithTies) {
    std::mt19937 rng(5);
    DistanceGrowthScratch scratch;
    for (int trial = 0; trial < 60; ++trial) {
        const int h = 1 + static_cast<int>(rng() % 40), w = 1 + static_cast<int>(rng() % 40);
        const float radius = 0.5f + static_cast<float>(rng() % 160) / 10.0f;
        const int largest = static_cast<int>(std::ceil(radius * radius)) + 3;
        std::uniform_int_distribution<int> squares(0, largest), seed(0, 9);
        std::vector<float> values(static_cast<std::size_t>(h) * w);
        std::vector<std::int32_t> seeds(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = std::sqrt(static_cast<float>(squares(rng)));
            seeds[i] = seed(rng) == 0 ? 1 + seed(rng) % 3 : 0;
        }
        const ImageMat<float> distance = image_of(h, w, values);
        const ImageMat<std::int32_t> seed_plane = image_of(h, w, seeds);
        EXPECT_EQ(elements(grown(distance, seed_plane, radius, scratch)),
                  elements(flooded(distance, seed_plane, radius)))
            << h << "x" << w << " radius " << radius;
    }
}

TEST(WatershedDistanceGrowthTest, RefusalsLeaveTheLabels) {
    DistanceGrowthScratch scratch;
    const ImageMat<float> distance = image_of(3, 4, std::vector<float>{0.0f, 1.0f, 2.0f});
    const std::vector<std::int32_t> seeds{1, 0, 0, 2};
    struct Case {
        int h, w;
        float radius;
        Status::ErrorCode code;
    };
    const float nan = std::nanf("");
    const Case cases[] = {{3, 4, 0.0f, Status::ErrorCode::ExceedMaxSupportedSize},
                          {3, 4, -1.0f, Status::ErrorCode::ExceedMaxSupportedSize},
                          {3, 4, 64.5f, Status::ErrorCode::ExceedMaxSupportedSize},
                          {3, 4, nan, Status::ErrorCode::ExceedMaxSupportedSize},
                          {4, 3, 2.0f, Status::ErrorCode::InvalidMatShape},
                          {3, 5, 2.0f, Status::ErrorCode::InvalidMatShape}};
    for (const Case& c : cases) {
        ImageMat<std::int32_t> labels = image_of(c.h, c.w, seeds);
        const auto before = elements(labels);
        EXPECT_EQ(grow_labels_over_distance(distance, labels, c.radius, scratch), c.code)
            << c.h << "x" << c.w << " radius " << c.radius;
        EXPECT_EQ(elements(labels), before);
    }
    ImageMat<std::int32_t> column_major = image_of(3, 4, seeds, LayoutLeft);
    EXPECT_EQ(grow_labels_over_distance(distance, column_major, 2.0f, scratch),
              Status::ErrorCode::InvalidMatShape);
}

}  // namespace
