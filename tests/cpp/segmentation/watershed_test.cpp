// The marker watershed against a slow reference that follows the flood rules literally (a list
// scanned for its largest item at every step), on random images with many ties, for both
// connectivities, every label type, both layouts, NaN values and the visited flags; then the
// seeding rules, the neighbour agreement and the refusals.

#include "segmentation/watershed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "support/images.h"
#include "support/log_capture.h"
#include "watershed_heap_queue_detail.h"

namespace {

using namespace telv::testing;
using telv::segmentation::agree_4_neighbor_labels;
using telv::segmentation::initialize;
using telv::segmentation::watershed_transform;
using telv::segmentation::WatershedQueue;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Reference: planes as row-major vectors.

template <typename L>
struct Flood {
    std::vector<L> labels;
    std::vector<std::uint8_t> visited;
};

struct RefItem {
    int x, y;
    float value;
    std::uint64_t order;
};

// a leaves before b: larger value first, NaN after every number, ties in insertion order.
bool leaves_before(const RefItem& a, const RefItem& b) {
    const bool a_nan = std::isnan(a.value), b_nan = std::isnan(b.value);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.value != b.value) return a.value > b.value;
    return a.order < b.order;
}

template <typename L>
Flood<L> reference_watershed(const std::vector<float>& image, int h, int w, std::vector<L> labels,
                             bool eight, float threshold) {
    auto at = [w](int y, int x) { return static_cast<std::size_t>(y) * w + x; };
    auto present = [](L v) { return v != L(0); };
    std::vector<std::uint8_t> visited(static_cast<std::size_t>(h) * w, 0);
    std::vector<RefItem> queue;
    std::uint64_t order = 0;
    auto push = [&](int x, int y) {
        queue.push_back({x, y, image[at(y, x)], order++});
        visited[at(y, x)] = 1;
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float v = image[at(y, x)];
            const bool border = y == 0 || y == h - 1 || x == 0 || x == w - 1;
            if (threshold >= v || present(labels[at(y, x)])) {
                visited[at(y, x)] = 1;
            } else if (border) {
                push(x, y);
            } else if (present(labels[at(y, x + 1)]) || present(labels[at(y, x - 1)]) ||
                       present(labels[at(y - 1, x)]) || present(labels[at(y + 1, x)])) {
                push(x, y);
            }
        }
    }
    while (!queue.empty()) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < queue.size(); ++i) {
            if (leaves_before(queue[i], queue[best])) best = i;
        }
        const RefItem item = queue[best];
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(best));
        const int x = item.x, y = item.y;
        if (!eight) {
            std::vector<L> found;
            if (x > 0 && present(labels[at(y, x - 1)])) found.push_back(labels[at(y, x - 1)]);
            if (x < w - 1 && present(labels[at(y, x + 1)])) found.push_back(labels[at(y, x + 1)]);
            if (y > 0 && present(labels[at(y - 1, x)])) found.push_back(labels[at(y - 1, x)]);
            if (y < h - 1 && present(labels[at(y + 1, x)])) found.push_back(labels[at(y + 1, x)]);
            // Every found label, the first included, must equal the first: a NaN agrees with
            // nothing.
            bool agree = !found.empty();
            for (const L l : found) agree = agree && l == found[0];
            if (!agree) continue;
            labels[at(y, x)] = found[0];
            const int nbs[4][2] = {{x, y - 1}, {x - 1, y}, {x + 1, y}, {x, y + 1}};
            for (const auto& n : nbs) {
                if (n[0] >= 0 && n[0] < w && n[1] >= 0 && n[1] < h && !visited[at(n[1], n[0])]) {
                    push(n[0], n[1]);
                }
            }
        } else {
            L label = L(0);
            for (int yy = y - 1; yy <= y + 1; ++yy) {
                for (int xx = x - 1; xx <= x + 1; ++xx) {
                    if (yy < 0 || yy >= h || xx < 0 || xx >= w || (yy == y && xx == x)) continue;
                    if (present(labels[at(yy, xx)])) label = labels[at(yy, xx)];
                }
            }
            labels[at(y, x)] = label;
            for (int yy = y - 1; yy <= y + 1; ++yy) {
                for (int xx = x - 1; xx <= x + 1; ++xx) {
                    if (yy < 0 || yy >= h || xx < 0 || xx >= w || (yy == y && xx == x)) continue;
                    if (!visited[at(yy, xx)]) push(xx, yy);
                }
            }
        }
    }
    return {labels, visited};
}

// ---------------------------------------------------------------------------------------------
// Helpers.

// Bitwise, so that NaN labels compare equal to themselves.
template <typename L>
bool same_labels(const std::vector<L>& a, const std::vector<L>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(L)) == 0;
}

// Values from a few levels, so that ties are everywhere; some NaN when asked.
std::vector<float> random_image(std::mt19937& rng, int h, int w, int levels, bool with_nan) {
    std::uniform_int_distribution<int> level(0, levels - 1);
    std::uniform_int_distribution<int> one_in(0, 19);
    std::vector<float> v(static_cast<std::size_t>(h) * w);
    for (float& x : v) x = with_nan && one_in(rng) == 0 ? kNaN : static_cast<float>(level(rng));
    return v;
}

template <typename L>
std::vector<L> random_seeds(std::mt19937& rng, int h, int w, int n_labels) {
    std::uniform_int_distribution<int> one_in(0, 11);
    std::uniform_int_distribution<int> label(1, n_labels);
    std::vector<L> v(static_cast<std::size_t>(h) * w, L(0));
    for (L& x : v) {
        if (one_in(rng) == 0) x = static_cast<L>(label(rng));
    }
    return v;
}

struct Shape {
    int h, w;
};
constexpr Shape kShapes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 3}, {5, 11}, {17, 13}, {24, 31}};

// Float seeds labelled 3 become NaN: present, so seeds and never queued, but agreeing with
// nothing.
template <typename L>
void make_nan_seeds(std::vector<L>& seeds) {
    if constexpr (std::is_floating_point_v<L>) {
        for (L& x : seeds) {
            if (x == L(3)) x = kNaN;
        }
    }
}

// ---------------------------------------------------------------------------------------------

template <typename L>
class WatershedReferenceTest : public ::testing::Test {};
using LabelTypes = ::testing::Types<std::int32_t, std::int16_t, std::uint8_t, float>;
TYPED_TEST_SUITE(WatershedReferenceTest, LabelTypes);

TYPED_TEST(WatershedReferenceTest, MatchesReferenceOnRandomImages) {
    using L = TypeParam;
    std::mt19937 rng(2024);
    for (const Shape s : kShapes) {
        for (const bool eight : {false, true}) {
            for (const float threshold : {-std::numeric_limits<float>::infinity(), 0.0f, 2.0f}) {
                for (const std::uint8_t layout : {LayoutRight, LayoutLeft}) {
                    for (const bool with_nan : {false, true}) {
                        SCOPED_TRACE(::testing::Message()
                                     << s.h << "x" << s.w << " eight " << eight << " threshold "
                                     << threshold << " layout " << int(layout) << " nan "
                                     << with_nan);
                        const std::vector<float> values = random_image(rng, s.h, s.w, 5, with_nan);
                        std::vector<L> seeds = random_seeds<L>(rng, s.h, s.w, 3);
                        if (with_nan) make_nan_seeds(seeds);
                        const Flood<L> expected =
                            reference_watershed(values, s.h, s.w, seeds, eight, threshold);

                        const ImageMat<float> image = image_of(s.h, s.w, values, layout);
                        ImageMat<L> labels = image_of(s.h, s.w, seeds, layout);
                        std::vector<std::uint8_t> visited(values.size() + 1, 0xAB);
                        ASSERT_EQ(
                            watershed_transform(image, labels, eight, visited.data(), threshold),
                            Status::ErrorCode::Ok);
                        EXPECT_TRUE(same_labels(elements(labels), expected.labels));
                        EXPECT_EQ(std::vector<std::uint8_t>(visited.begin(), visited.end() - 1),
                                  expected.visited);
                        EXPECT_EQ(visited.back(), 0xAB);  // nothing past height * width
                    }
                }
            }
        }
    }
}

// The 4-connected flood through either queue, and the automatic choice, against the reference:
// few values (ties everywhere) and nearly all distinct ones, more than the bucketed queue is
// chosen for on the largest shape, with NaN values and NaN seeds.
TYPED_TEST(WatershedReferenceTest, EveryQueueMatchesReference) {
    using L = TypeParam;
    using telv::segmentation::kWatershedBucketedKeys;
    using telv::segmentation::watershed_transform_impl;
    using telv::segmentation::WatershedConnectivity;
    using telv::segmentation::WatershedQueueChoice;
    std::mt19937 rng(99);
    constexpr Shape kQueueShapes[] = {{1, 7}, {5, 11}, {24, 31}, {64, 80}};
    static_assert(64 * 80 > kWatershedBucketedKeys);
    for (const Shape s : kQueueShapes) {
        for (const int levels : {4, 1 << 24}) {
            for (const bool with_nan : {false, true}) {
                for (const float threshold :
                     {-std::numeric_limits<float>::infinity(), static_cast<float>(levels / 4)}) {
                    for (const bool eight : {false, true}) {
                        SCOPED_TRACE(::testing::Message()
                                     << s.h << "x" << s.w << " levels " << levels << " nan "
                                     << with_nan << " threshold " << threshold << " eight "
                                     << eight);
                        const std::vector<float> values =
                            random_image(rng, s.h, s.w, levels, with_nan);
                        std::vector<L> seeds = random_seeds<L>(rng, s.h, s.w, 3);
                        if (with_nan) make_nan_seeds(seeds);
                        const Flood<L> expected =
                            reference_watershed(values, s.h, s.w, seeds, eight, threshold);
                        const ImageMat<float> image = image_of(s.h, s.w, values, LayoutRight);
                        for (const auto choice :
                             {WatershedQueueChoice::Automatic, WatershedQueueChoice::General,
                              WatershedQueueChoice::Buckets, WatershedQueueChoice::Heap}) {
                            SCOPED_TRACE(static_cast<int>(choice));
                            ImageMat<L> labels = image_of(s.h, s.w, seeds, LayoutLeft);
                            std::vector<std::uint8_t> visited(values.size());
                            const auto code =
                                eight ? watershed_transform_impl<WatershedConnectivity::Eight>(
                                            image, labels, visited.data(), threshold, choice)
                                      : watershed_transform_impl<WatershedConnectivity::Four>(
                                            image, labels, visited.data(), threshold, choice);
                            ASSERT_EQ(code, Status::ErrorCode::Ok);
                            EXPECT_TRUE(same_labels(elements(labels), expected.labels));
                            EXPECT_EQ(visited, expected.visited);
                        }
                    }
                }
            }
        }
    }
}

// Large plateaus and long descents: many items share a value, and pushes rank above earlier
// pops (the flood climbs), which both take other roads through the queue.
TEST(WatershedTest, MatchesReferenceOnRampsAndPlateaus) {
    const int h = 40, w = 40;
    std::vector<float> values(static_cast<std::size_t>(h) * w);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float ramp = static_cast<float>((x * 7 + y * 3) % 23) * 0.25f;
            values[static_cast<std::size_t>(y) * w + x] = (x / 8 + y / 8) % 3 == 0 ? 1.0f : ramp;
        }
    }
    std::vector<std::int32_t> seeds(values.size(), 0);
    seeds[5 * w + 5] = 1;
    seeds[30 * w + 12] = 2;
    seeds[20 * w + 33] = 3;
    for (const bool eight : {false, true}) {
        for (const float threshold : {-1.0f, 0.5f}) {
            const Flood<std::int32_t> expected =
                reference_watershed(values, h, w, seeds, eight, threshold);
            const ImageMat<float> image = image_of(h, w, values, LayoutRight);
            ImageMat<std::int32_t> labels = image_of(h, w, seeds, LayoutRight);
            ASSERT_EQ(watershed_transform(image, labels, eight, nullptr, threshold),
                      Status::ErrorCode::Ok);
            EXPECT_EQ(elements(labels), expected.labels) << eight << " " << threshold;
        }
    }
}

// A flood over a distance map, as the cells grow: whole rings of equal values are queued at
// once and leave in insertion order through thousands of pops, while scattered peaks make the
// flood climb in between.
TEST(WatershedTest, MatchesReferenceOnADistanceMapWithPeaks) {
    const int h = 96, w = 96;
    const int centres[][2] = {{20, 15}, {70, 22}, {45, 50}, {12, 80}, {80, 85}, {50, 52}};
    std::vector<float> values(static_cast<std::size_t>(h) * w);
    std::vector<std::int32_t> seeds(values.size(), 0);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> one_in(0, 39);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float d = 1e9f;
            for (const auto& c : centres) {
                d = std::min(
                    d, std::hypot(static_cast<float>(x - c[0]), static_cast<float>(y - c[1])));
            }
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            values[i] = one_in(rng) == 0 ? 5.0f : -std::floor(d);
        }
    }
    for (std::size_t k = 0; k < std::size(centres); ++k) {
        // The last two seeds share a label: no line between them.
        seeds[static_cast<std::size_t>(centres[k][1]) * w + centres[k][0]] =
            static_cast<std::int32_t>(std::min<std::size_t>(k, 4) + 1);
    }
    for (const bool eight : {false, true}) {
        const Flood<std::int32_t> expected =
            reference_watershed(values, h, w, seeds, eight, -30.0f);
        const ImageMat<float> image = image_of(h, w, values, LayoutRight);
        ImageMat<std::int32_t> labels = image_of(h, w, seeds, LayoutRight);
        std::vector<std::uint8_t> visited(values.size());
        ASSERT_EQ(watershed_transform(image, labels, eight, visited.data(), -30.0f),
                  Status::ErrorCode::Ok);
        EXPECT_EQ(elements(labels), expected.labels) << eight;
        EXPECT_EQ(visited, expected.visited) << eight;
    }
}

// Two seeds on one plateau: a 0 line splits them 4-connected; 8-connected takes the last label
// of each window in row-major order.
TEST(WatershedTest, TwoSeedsOnAPlateau) {
    const ImageMat<float> image = image_of(1, 5, std::vector<float>(5, 1.0f), LayoutRight);
    ImageMat<std::int32_t> four =
        image_of(1, 5, std::vector<std::int32_t>{7, 0, 0, 0, 9}, LayoutRight);
    ASSERT_EQ(watershed_transform(image, four, false, nullptr, 0.0f), Status::ErrorCode::Ok);
    // All are border pixels and leave in raster order: (1) and then (2) join 7, (3) meets 7 and
    // 9 and stays 0.
    EXPECT_EQ(elements(four), (std::vector<std::int32_t>{7, 7, 7, 0, 9}));

    ImageMat<std::int32_t> eight =
        image_of(1, 5, std::vector<std::int32_t>{7, 0, 0, 0, 9}, LayoutRight);
    ASSERT_EQ(watershed_transform(image, eight, true, nullptr, 0.0f), Status::ErrorCode::Ok);
    EXPECT_EQ(elements(eight), (std::vector<std::int32_t>{7, 7, 7, 9, 9}));
}

TEST(WatershedTest, SeedAtOrBelowThresholdStillSpreads) {
    const ImageMat<float> image = image_of(1, 3, std::vector<float>{0.0f, 3.0f, 2.0f}, LayoutRight);
    ImageMat<std::int32_t> labels = image_of(1, 3, std::vector<std::int32_t>{4, 0, 0}, LayoutRight);
    ASSERT_EQ(watershed_transform(image, labels, false, nullptr, 1.0f), Status::ErrorCode::Ok);
    EXPECT_EQ(elements(labels), (std::vector<std::int32_t>{4, 4, 4}));
}

TEST(WatershedTest, NanThresholdExcludesNothing) {
    const ImageMat<float> image =
        image_of(1, 3, std::vector<float>{-5.0f, -6.0f, kNaN}, LayoutRight);
    ImageMat<std::int32_t> labels = image_of(1, 3, std::vector<std::int32_t>{2, 0, 0}, LayoutRight);
    ASSERT_EQ(watershed_transform(image, labels, false, nullptr, kNaN), Status::ErrorCode::Ok);
    EXPECT_EQ(elements(labels), (std::vector<std::int32_t>{2, 2, 2}));
}

// A labels image of another shape is reshaped and cleared before it is read: with no seeds, the
// 4-connected flood leaves everything 0.
TEST(WatershedTest, ReshapedLabelsStartWithoutSeeds) {
    const ImageMat<float> image = image_of(3, 4, std::vector<float>(12, 1.0f), LayoutRight);
    ImageMat<std::int32_t> labels(6, 5, 1, LayoutRight);
    for (std::ptrdiff_t i = 0; i < labels.element_count(); ++i) labels.data[i] = 3;
    ASSERT_EQ(watershed_transform(image, labels, false, nullptr, 0.0f), Status::ErrorCode::Ok);
    EXPECT_TRUE(labels.same_shape(3, 4, 1));
    EXPECT_EQ(elements(labels), std::vector<std::int32_t>(12, 0));
}

TEST(WatershedTest, RefusesImagesWithoutOneChannel) {
    ImageMat<float> color(4, 4, 3, LayoutRight);
    ImageMat<float> empty;
    for (const ImageMat<float>* image : {&color, &empty}) {
        ImageMat<std::int32_t> labels(2, 2, 1, LayoutRight);
        labels.data[0] = 5;
        std::uint8_t visited[16] = {9};
        telv::testing::LogCapture log;
        EXPECT_EQ(watershed_transform(*image, labels, false, visited, 0.0f),
                  Status::ErrorCode::InvalidMatShape);
        EXPECT_TRUE(log.contains("error|watershed_transform_impl|channels " +
                                 std::to_string(image->channels) + " is invalid ..."))
            << log.text();
        EXPECT_TRUE(labels.same_shape(2, 2, 1));
        EXPECT_EQ(labels.data[0], 5);
        EXPECT_EQ(visited[0], 9);
    }
}

// ---------------------------------------------------------------------------------------------
// The pieces.

TEST(WatershedQueueTest, InitializeQueuesBorderAndSeedNeighbours) {
    // 4 x 4, one seed at (1, 1); the value 0 at (2, 2) is excluded by threshold 0.
    std::vector<float> values(16, 1.0f);
    values[2 * 4 + 2] = 0.0f;
    std::vector<std::int32_t> seeds(16, 0);
    seeds[1 * 4 + 1] = 1;
    const ImageMat<float> image = image_of(4, 4, values, LayoutRight);
    const ImageMat<std::int32_t> labels = image_of(4, 4, seeds, LayoutRight);
    WatershedQueue queue;
    initialize(queue, image, labels, 0.0f, 0.5f);
    // The 12 border pixels, and the interior (2, 1) and (1, 2), which touch the seed; the seed
    // and the excluded pixel are visited without being queued.
    EXPECT_EQ(queue.size(), 14u);
    EXPECT_EQ(queue.next_order, 14u);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(queue.visited.at(y, x), 1) << y << "," << x;
    }
    // Equal values leave in raster order.
    EXPECT_EQ(queue.pop().x, 0);
    EXPECT_EQ(queue.pop().x, 1);
}

TEST(WatershedQueueTest, InitializeReplacesRateOutsideTheOpenUnitInterval) {
    const ImageMat<float> image = image_of(2, 2, std::vector<float>(4, 1.0f), LayoutRight);
    const ImageMat<std::uint8_t> labels =
        image_of(2, 2, std::vector<std::uint8_t>(4, 0), LayoutRight);
    for (const float rate : {0.0f, 1.0f, -3.0f}) {
        WatershedQueue queue;
        telv::testing::LogCapture log;
        initialize(queue, image, labels, 0.0f, rate);
        EXPECT_TRUE(log.contains(
            "warning|initialize|get invalid estimate_enqueue_rate %f,we will set 0.2 as default!"))
            << log.text();
        EXPECT_EQ(queue.size(), 4u);
    }
}

TEST(WatershedQueueTest, InitializeRefusesImagesWithoutOneChannel) {
    const ImageMat<float> image(2, 2, 2, LayoutRight);
    const ImageMat<std::int32_t> labels(2, 2, 1, LayoutRight);
    WatershedQueue queue;
    queue.next_order = 7;
    telv::testing::LogCapture log;
    initialize(queue, image, labels, 0.0f, 0.5f);
    EXPECT_TRUE(log.contains("error|initialize|the watershed only suppot single channel image now"))
        << log.text();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.next_order, 7u);
    EXPECT_TRUE(queue.visited.empty());
}

TEST(WatershedQueueTest, PushesTheUnvisitedEightNeighboursInRowMajorOrder) {
    const ImageMat<float> image = image_of(3, 3, std::vector<float>(9, 1.0f), LayoutRight);
    WatershedQueue queue;
    queue.visited.resize(3, 3, 1, true);
    std::memset(queue.visited.data, 0, 9);
    queue.visited.at(0, 1) = 1;
    queue.push_unvisited_8_neighbors(1, 1, image);
    const int expected[][2] = {{0, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}};
    for (const auto& e : expected) {
        const auto item = queue.pop();
        EXPECT_EQ(item.x, e[0]);
        EXPECT_EQ(item.y, e[1]);
    }
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.visited.at(1, 1), 0);  // the centre is not queued
}

TEST(WatershedQueueTest, PriorityOrdersValuesThenInsertion) {
    using telv::segmentation::watershed_priority;
    const float inf = std::numeric_limits<float>::infinity();
    // Each entry leaves before the next one.
    const std::pair<float, std::uint64_t> order[] = {{inf, 0},  {3.0f, 5},  {3.0f, 6},
                                                     {0.0f, 1}, {-0.0f, 2}, {-1e-30f, 0},
                                                     {-inf, 9}, {kNaN, 3},  {-kNaN, 4}};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        EXPECT_GT(watershed_priority(order[i - 1].first, order[i - 1].second),
                  watershed_priority(order[i].first, order[i].second))
            << i;
    }
}

TEST(WatershedAgreeTest, FirstLabelAndAgreement) {
    struct Case {
        std::vector<std::int32_t> labels;  // 3 x 3 around the centre
        bool agree;
        std::int32_t out;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0}, {{0, 4, 0, 0, 0, 0, 0, 4, 0}, true, 4},
        {{0, 4, 0, 6, 0, 0, 0, 0, 0}, false, 6},  // left comes first
        {{9, 0, 9, 0, 0, 0, 9, 0, 9}, false, 0},  // corners do not count
        {{0, 2, 0, 2, 5, 2, 0, 2, 0}, true, 2},   // the centre does not count
    };
    for (const Case& c : cases) {
        const ImageMat<std::int32_t> labels = image_of(3, 3, c.labels, LayoutLeft);
        std::int32_t out = -1;
        EXPECT_EQ(agree_4_neighbor_labels(labels, 1, 1, out), c.agree);
        EXPECT_EQ(out, c.out);
    }
    // At a corner only the two neighbours inside count.
    const ImageMat<std::int32_t> corner =
        image_of(2, 2, std::vector<std::int32_t>{0, 3, 3, 0}, LayoutRight);
    std::int32_t out = 0;
    EXPECT_TRUE(agree_4_neighbor_labels(corner, 0, 0, out));
    EXPECT_EQ(out, 3);
}

TEST(WatershedAgreeTest, FloatNanLabelIsPresentButAgreesWithNothing) {
    struct Case {
        const char* name;
        std::vector<float> labels;  // 3 x 3 around the centre
        bool agree;
        float out;  // the first label found; NaN here means a NaN is expected
    };
    const Case cases[] = {
        {"a lone NaN", {0, 0, 0, kNaN, 0, 0, 0, 0, 0}, false, kNaN},
        {"two NaNs", {0, kNaN, 0, 0, 0, kNaN, 0, 0, 0}, false, kNaN},
        {"NaN first, then a label", {0, 0, 0, kNaN, 0, 2.5f, 0, 0, 0}, false, kNaN},
        {"a label, then NaN", {0, 0, 0, 2.5f, 0, 2.5f, 0, kNaN, 0}, false, 2.5f},
        {"equal labels without NaN", {0, 2.5f, 0, 2.5f, 0, 0, 0, 0, 0}, true, 2.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageMat<float> labels = image_of(3, 3, c.labels, LayoutRight);
        float out = 0.0f;
        EXPECT_EQ(agree_4_neighbor_labels(labels, 1, 1, out), c.agree);
        if (std::isnan(c.out)) {
            EXPECT_TRUE(std::isnan(out)) << out;
        } else {
            EXPECT_EQ(out, c.out);
        }
    }
}

// A NaN seed is a seed (never written) and its neighbours are queued, but it never spreads:
// its lone neighbour stays 0 on the line, and so does a pixel between it and a label, while
// the label grows on its other side.
TEST(WatershedTest, NanSeedNeverGrows) {
    const ImageMat<float> image = image_of(1, 5, std::vector<float>(5, 1.0f), LayoutRight);
    ImageMat<float> labels =
        image_of(1, 5, std::vector<float>{0.0f, kNaN, 0.0f, 4.0f, 0.0f}, LayoutRight);
    ASSERT_EQ(watershed_transform(image, labels, false, nullptr, 0.0f), Status::ErrorCode::Ok);
    const std::vector<float> got = elements(labels);
    EXPECT_EQ(got[0], 0.0f);
    EXPECT_TRUE(std::isnan(got[1]));
    EXPECT_EQ(got[2], 0.0f);
    EXPECT_EQ(got[3], 4.0f);
    EXPECT_EQ(got[4], 4.0f);
}

// The heap a small part floods through against the radix queue, pushes and pops interleaved
// as in a flood: the same pixels leave in the same order, with few values (ties everywhere),
// nearly all distinct ones, NaN, both zeros and pushes above the last pop (the flood climbs).
TEST(WatershedQueueTest, HeapPopsInTheOrderOfTheRadixQueue) {
    std::mt19937 rng(5);
    for (const int levels : {3, 1 << 20}) {
        for (const int climb_in : {2, 50}) {
            SCOPED_TRACE(::testing::Message() << "levels " << levels << " climb 1 in " << climb_in);
            WatershedQueue radix;
            radix.reset(0);
            telv::segmentation::detail::WatershedHeapQueue heap;
            std::uniform_int_distribution<int> level(0, levels - 1);
            std::uniform_int_distribution<int> pushes(0, 4);
            std::uniform_int_distribution<int> one_in(0, climb_in - 1);
            std::uniform_int_distribution<int> kind(0, 15);
            std::vector<float> value_of;  // by pixel, the x of the items
            float last = 0.0f;
            for (int step = 0; step < 20000; ++step) {
                for (int k = pushes(rng); k > 0; --k) {
                    float value = static_cast<float>(level(rng) - levels / 2);
                    if (one_in(rng) != 0 && value > last) value = last;  // mostly descending
                    switch (kind(rng)) {
                        case 0: value = kNaN; break;
                        case 1: value = -0.0f; break;
                        case 2: value = 0.0f; break;
                        default: break;
                    }
                    const int pixel = static_cast<int>(value_of.size());
                    value_of.push_back(value);
                    radix.enqueue(pixel, step, value);
                    heap.enqueue(pixel, step, value);
                }
                if (radix.empty()) continue;
                const auto expected = radix.pop();
                ASSERT_FALSE(heap.empty());
                const auto got = heap.pop();
                ASSERT_EQ(got.x, expected.x);
                ASSERT_EQ(got.y, expected.y);
                const float popped = value_of[static_cast<std::size_t>(expected.x)];
                if (!std::isnan(popped)) last = popped;
            }
            while (!radix.empty()) ASSERT_EQ(heap.pop().x, radix.pop().x);
            EXPECT_TRUE(heap.empty());
        }
    }
}

}  // namespace
