// The maxima finder through its entries: the maxima it accepts and their points and areas, the
// particle mask on distance maps as the tile pipeline computes it, the mask step, the output
// types and every refusal.

#include "image_proc/find_maximum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "find_maximum_detail.h"
#include "image_proc/distance_map.h"
#include "image_proc/maxima_fixtures.h"
#include "support/log_capture.h"

namespace {

using telv::core::mat::GenericCoordinate2d;
using telv::image_proc::distance_transform;
using telv::image_proc::find_maxima;
using telv::image_proc::find_maxima_impl;
using telv::image_proc::find_maxima_into;
using telv::image_proc::kNoMaximaThreshold;
using telv::image_proc::MaximaOutputType;
using namespace telv::testing;
using namespace telv::testing::maxima;
namespace flag = telv::image_proc::detail;

struct Options {
    MaximaOutputType type = MaximaOutputType::PeakPoints;
    float tolerance = 0.5f;
    bool is_edm = false;
    bool strict = false;
    bool exclude_on_edges = false;
    float threshold = kNoMaximaThreshold;
};

struct Result {
    Status::ErrorCode code;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> types;  // the type buffer after the call
};

// Runs find_maxima_impl with caller buffers that hold garbage, as a reused work buffer does.
Result run(const ImageMat<float>& map, const Options& o,
           const ImageMat<std::uint8_t>& mask = ImageMat<std::uint8_t>()) {
    const std::size_t n = std::size_t(map.height) * map.width;
    std::vector<GenericCoordinate2d<int>> points(n, GenericCoordinate2d<int>{-7, 99});
    std::vector<std::uint8_t> types(n, 0xA5);
    ImageMat<std::uint8_t> out;
    Result r{find_maxima_impl(map, mask, out, o.strict, o.type, o.exclude_on_edges, o.tolerance,
                              o.threshold, o.is_edm, points.data(), types.data()),
             elements(out), types};
    return r;
}

// The pixels (x, y) whose output is 255.
std::vector<std::pair<int, int>> marked(const std::vector<std::uint8_t>& out, int width) {
    std::vector<std::pair<int, int>> at;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == 255) at.emplace_back(int(i % width), int(i / width));
    }
    return at;
}

using Points = std::vector<std::pair<int, int>>;

// Maps of a few rows around a profile: zeros, the profile on the middle row, zeros.
ImageMat<float> profile_map(const std::vector<float>& profile) {
    const int w = int(profile.size());
    std::vector<float> values(std::size_t(3) * w, 0.0f);
    std::copy(profile.begin(), profile.end(), values.begin() + w);
    return image_of(3, w, values);
}

TEST(FindMaximaTest, AcceptedMaximaAndTheirAreas) {
    struct Case {
        const char* name;
        ImageMat<float> map;
        Options options;
        Points peaks;
        Points areas;
    };
    Options tol2;
    tol2.tolerance = 2.0f;
    Options tol15;
    tol15.tolerance = 1.5f;
    Options thresholded;
    thresholded.threshold = 5.0f;
    Options strict;
    strict.tolerance = 1.0f;
    strict.exclude_on_edges = true;
    strict.strict = true;
    Options edges = strict;
    edges.strict = false;
    const std::vector<float> plateau = {0, 0, 0, 0, 0, 0,  //
                                        0, 5, 5, 5, 0, 0,  //
                                        0, 5, 5, 5, 0, 0,  //
                                        0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"two separate peaks",
         profile_map({0, 5, 9, 5, 0, 0, 4, 6, 4, 0}),
         Options{},
         {{2, 1}, {7, 1}},
         {{2, 1}, {7, 1}}},
        // The lower maximum lies in the higher one's area within 2 and is never analysed.
        {"lower inside the area",
         profile_map({0, 5, 9, 7, 8, 0}),
         tol2,
         {{2, 1}},
         {{2, 1}, {3, 1}, {4, 1}}},
        // Its own flood down to 6.5 reaches the higher one's area: rejected.
        {"lower reaches the area", profile_map({0, 5, 9, 7, 8, 0}), tol15, {{2, 1}}, {{2, 1}}},
        // Six equal pixels: the one nearest their centroid (2, 1.5) that the flood listed first.
        {"plateau",
         image_of(4, 6, plateau),
         Options{},
         {{2, 2}},
         {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}},
        {"below the threshold", profile_map({0, 4, 0, 9, 0}), thresholded, {{3, 1}}, {{3, 1}}},
        // A border pixel of 7.5 within the tolerance of the peak 8: only strict rejects it.
        {"area on the border, strict",
         profile_map({7.5f, 8, 0, 0, 6, 0}),
         strict,
         {{4, 1}},
         {{4, 1}}},
        {"area on the border",
         profile_map({7.5f, 8, 0, 0, 6, 0}),
         edges,
         {{1, 1}, {4, 1}},
         {{0, 1}, {1, 1}, {4, 1}}},
        {"peak on the border", profile_map({9, 0, 0, 6, 0}), edges, {{3, 1}}, {{3, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o = c.options;
        o.type = MaximaOutputType::PeakPoints;
        const Result points = run(c.map, o);
        ASSERT_EQ(points.code, Status::ErrorCode::Ok);
        EXPECT_EQ(marked(points.out, c.map.width), c.peaks);
        o.type = MaximaOutputType::PeakAreas;
        const Result areas = run(c.map, o);
        ASSERT_EQ(areas.code, Status::ErrorCode::Ok);
        EXPECT_EQ(marked(areas.out, c.map.width), c.areas);
        EXPECT_EQ(areas.types, points.types);
    }
}

TEST(FindMaximaTest, RejectedMaximumIsVisitedWithoutArea) {
    const ImageMat<float> map = profile_map({0, 5, 9, 7, 8, 0});
    Options o;
    o.tolerance = 1.5f;
    const Result r = run(map, o);
    const std::uint8_t lower = r.types[std::size_t(map.width) + 4];
    EXPECT_EQ(lower, flag::LocalMax | flag::Visited);
    const std::uint8_t higher = r.types[std::size_t(map.width) + 2];
    EXPECT_EQ(higher, flag::LocalMax | flag::Visited | flag::PeakArea | flag::EqualHeight |
                          flag::PeakPoint);
}

TEST(FindMaximaTest, ConstantMapIsOneAreaWithoutPeak) {
    const ImageMat<float> map = image_of(3, 4, std::vector<float>(12, 2.5f));
    const std::pair<MaximaOutputType, std::uint8_t> cases[] = {
        {MaximaOutputType::PeakPoints, 0},
        {MaximaOutputType::PeakAreas, 255},
        {MaximaOutputType::Segmented, 255},
    };
    for (const auto& [type, expected] : cases) {
        SCOPED_TRACE(int(type));
        Options o;
        o.type = type;
        const Result r = run(map, o);
        ASSERT_EQ(r.code, Status::ErrorCode::Ok);
        EXPECT_EQ(r.types, std::vector<std::uint8_t>(12, flag::Visited | flag::PeakArea));
        EXPECT_EQ(r.out, std::vector<std::uint8_t>(12, expected));
    }
    // A distance map without foreground: everything is below the 8-bit threshold of 0.5.
    Options edm;
    edm.type = MaximaOutputType::Segmented;
    edm.is_edm = true;
    EXPECT_EQ(run(image_of(3, 4, std::vector<float>(12, 0.0f)), edm).out,
              std::vector<std::uint8_t>(12, 0));
}

// Two discs that overlap a little: the distance map has one peak in each, and the particle mask
// cuts the neck along the one column half way between the centres.
TEST(FindMaximaTest, SegmentedSplitsTwoTouchingDiscsByOneLine) {
    const ImageMat<std::uint8_t> mask = disc_mask(40, 60, {{20, 20, 12}, {38, 20, 12}});
    ImageMat<float> map;
    ASSERT_EQ(distance_transform(mask, map, false, 0), Status::ErrorCode::Ok);
    Options o;
    o.type = MaximaOutputType::Segmented;
    o.is_edm = true;
    const Result r = run(map, o);
    ASSERT_EQ(r.code, Status::ErrorCode::Ok);
    const ImageMat<std::uint8_t> particles = image_of(40, 60, r.out);
    EXPECT_EQ(count_particles(particles), 2);
    int cut = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 60; ++x) {
            const bool inside = mask.at(y, x) == 255;
            ASSERT_TRUE(inside || particles.at(y, x) == 0) << x << "," << y;
            if (inside && particles.at(y, x) == 0) {
                ASSERT_EQ(x, 29) << y;
                ++cut;
            }
        }
    }
    // Column 29 lies inside both discs from row 13 to row 27.
    EXPECT_EQ(cut, 15);
}

// Every accepted maximum of a distance map seeds exactly one particle, and particles never
// leave the foreground.
TEST(FindMaximaTest, EveryPeakOfADistanceMapGrowsOneParticle) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<std::uint8_t> values(std::size_t(64) * 80, 0);
        for (int k = 0; k < 14; ++k) {
            const int cx = int(rng() % 80);
            const int cy = int(rng() % 64);
            const int r = 3 + int(rng() % 9);
            for (int y = 0; y < 64; ++y) {
                for (int x = 0; x < 80; ++x) {
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) {
                        values[std::size_t(y) * 80 + x] = 255;
                    }
                }
            }
        }
        const ImageMat<std::uint8_t> mask = image_of(64, 80, values);
        ImageMat<float> map;
        ASSERT_EQ(distance_transform(mask, map, false, 0), Status::ErrorCode::Ok);
        Options o;
        o.is_edm = true;
        const Result peaks = run(map, o);
        o.type = MaximaOutputType::Segmented;
        const Result segmented = run(map, o);
        ASSERT_EQ(segmented.code, Status::ErrorCode::Ok);
        const ImageMat<std::uint8_t> particles = image_of(64, 80, segmented.out);
        EXPECT_EQ(count_particles(particles), int(marked(peaks.out, 80).size()));
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_TRUE(values[i] == 255 || segmented.out[i] == 0) << i;
            ASSERT_TRUE(peaks.out[i] == 0 || segmented.out[i] == 255) << i;
        }
    }
}

// The tile pipeline's call: the distance map of the nucleus mask, then the particle mask, with
// every plane carved from one shared buffer of 20 bytes per pixel (the point buffer at its
// start, the map at 8N, the mask at 16N, the output at 17N, the type buffer at 19N). The result
// must be the one the same call gives with buffers of its own.
TEST(FindMaximaTest, PipelineCallOnASharedBuffer) {
    const int h = 45;
    const int w = 70;
    const std::size_t n = std::size_t(h) * w;
    const ImageMat<std::uint8_t> nuclei =
        disc_mask(h, w, {{12, 12, 9}, {26, 14, 9}, {50, 30, 11}, {60, 40, 8}, {5, 40, 6}});
    std::vector<char> shared(20 * n, char(0x5C));
    ImageMat<std::uint8_t> mask;
    ImageMat<float> map;
    ImageMat<std::uint8_t> out;
    ASSERT_TRUE(mask.set_shared_buffer(
        h, w, 1, reinterpret_cast<std::uint8_t*>(shared.data() + 16 * n), LayoutRight));
    ASSERT_TRUE(map.set_shared_buffer(h, w, 1, reinterpret_cast<float*>(shared.data() + 8 * n),
                                      LayoutRight));
    ASSERT_TRUE(out.set_shared_buffer(
        h, w, 1, reinterpret_cast<std::uint8_t*>(shared.data() + 17 * n), LayoutRight));
    std::copy(nuclei.data, nuclei.data + n, mask.data);
    ASSERT_EQ(distance_transform(mask, map, false, 0), Status::ErrorCode::Ok);
    const ImageMat<std::uint8_t> no_mask;
    ASSERT_EQ(find_maxima_into(map, no_mask, out, false, MaximaOutputType::Segmented, false, 0.5f,
                               kNoMaximaThreshold, true,
                               reinterpret_cast<GenericCoordinate2d<int>*>(shared.data()),
                               reinterpret_cast<std::uint8_t*>(shared.data() + 19 * n)),
              Status::ErrorCode::Ok);
    EXPECT_EQ(out.data, reinterpret_cast<std::uint8_t*>(shared.data() + 17 * n));
    EXPECT_EQ(elements(mask), elements(nuclei));

    ImageMat<float> own_map;
    ASSERT_EQ(distance_transform(nuclei, own_map, false, 0), Status::ErrorCode::Ok);
    EXPECT_EQ(elements(own_map), elements(map));
    ImageMat<std::uint8_t> own_out;
    ASSERT_EQ(find_maxima_into(own_map, no_mask, own_out, false, MaximaOutputType::Segmented, false,
                               0.5f, kNoMaximaThreshold, true, nullptr, nullptr),
              Status::ErrorCode::Ok);
    EXPECT_EQ(elements(own_out), elements(out));
    // The two touching discs on the left are cut apart; the others stay whole.
    EXPECT_EQ(count_particles(out), 5);
}

// The same map stored column by column gives the same result.
TEST(FindMaximaTest, BothLayoutsAgree) {
    const ImageMat<std::uint8_t> mask = disc_mask(30, 41, {{10, 12, 8}, {22, 15, 7}, {33, 20, 6}});
    ImageMat<float> map;
    ASSERT_EQ(distance_transform(mask, map, false, 0), Status::ErrorCode::Ok);
    const ImageMat<float> left = image_of(30, 41, elements(map), LayoutLeft);
    for (const MaximaOutputType type :
         {MaximaOutputType::PeakPoints, MaximaOutputType::PeakAreas, MaximaOutputType::Segmented}) {
        SCOPED_TRACE(int(type));
        Options o;
        o.type = type;
        o.is_edm = true;
        ImageMat<std::uint8_t> out_left;
        out_left.layout = LayoutLeft;
        ASSERT_EQ(find_maxima_impl(left, ImageMat<std::uint8_t>(), out_left, false, type, false,
                                   0.5f, kNoMaximaThreshold, true, nullptr, nullptr),
                  Status::ErrorCode::Ok);
        EXPECT_EQ(out_left.layout, LayoutLeft);
        EXPECT_EQ(elements(out_left), run(map, o).out);
    }
}

// On a distance map the corrected height of a peak can pass the map's maximum, and its scaled
// sort key 2^31 (here 4 with neighbours 3.9, corrected 4.707, in a map of range 4). It must still
// sort last, to be analysed first; the lower peak (3.5) then climbs into its area and is
// rejected.
TEST(FindMaximaTest, TallestDistancePeakSortsLast) {
    const std::vector<float> values = {0, 0,   0,   0,   0,   0,   0,   0, 0,  //
                                       0, 3.9, 3.9, 3.9, 3.0, 3.0, 3.0, 3, 0,  //
                                       0, 3.9, 4.0, 3.9, 3.2, 3.2, 3.5, 3, 0,  //
                                       0, 3.9, 3.9, 3.9, 3.0, 3.0, 3.0, 3, 0,  //
                                       0, 0,   0,   0,   0,   0,   0,   0, 0};
    const ImageMat<float> map = image_of(5, 9, values);
    ImageMat<std::uint8_t> types(5, 9, 1, LayoutRight);
    std::vector<telv::image_proc::detail::MaxPoint> maxima;
    ASSERT_TRUE(telv::image_proc::detail::collect_sorted_maxima(
        map, types, false, true, maxima, 0.0f, 4.0f, kNoMaximaThreshold, nullptr));
    ASSERT_EQ(maxima.size(), 2u);
    EXPECT_EQ(maxima[0].value, 2000000000);  // (6, 2): corrected height 4.0
    EXPECT_GT(maxima[1].value, std::int64_t{1} << 31);
    EXPECT_EQ(std::make_pair(maxima[1].x, maxima[1].y), std::make_pair(2, 2));
    Options o;
    o.is_edm = true;
    EXPECT_EQ(marked(run(map, o).out, 9), (Points{{2, 2}}));
}

// An output whose bytes lie in the map's storage (from its row 6 on, so that the first output
// rows would overwrite the disc centres before they are read): the map is read from a copy, and
// the result is the one of separate storage.
TEST(FindMaximaTest, OutputOverlappingTheMapReadsACopy) {
    const ImageMat<std::uint8_t> nuclei = disc_mask(12, 20, {{5, 6, 4}, {12, 6, 4}});
    ImageMat<float> map;
    ASSERT_EQ(distance_transform(nuclei, map, false, 0), Status::ErrorCode::Ok);
    Options o;
    o.type = MaximaOutputType::Segmented;
    o.is_edm = true;
    const std::vector<std::uint8_t> expected = run(map, o).out;
    ImageMat<std::uint8_t> inside_map;
    ASSERT_TRUE(inside_map.set_shared_buffer(
        12, 20, 1, reinterpret_cast<std::uint8_t*>(map.data + 6 * 20), LayoutRight));
    ASSERT_EQ(find_maxima_impl(map, ImageMat<std::uint8_t>(), inside_map, false, o.type, false,
                               0.5f, kNoMaximaThreshold, true, nullptr, nullptr),
              Status::ErrorCode::Ok);
    EXPECT_EQ(elements(inside_map), expected);
    EXPECT_EQ(count_particles(inside_map), 2);
}

TEST(FindMaximaTest, MaskOfTheMapsShapeZeroesTheOutput) {
    const ImageMat<float> map = profile_map({0, 5, 9, 5, 0, 0, 4, 6, 4, 0});
    std::vector<std::uint8_t> keep(30, 1);
    keep[10 + 7] = 0;
    const ImageMat<std::uint8_t> mask = image_of(3, 10, keep);
    Options o;
    EXPECT_EQ(marked(run(map, o, mask).out, 10), (Points{{2, 1}}));
    const ImageMat<std::uint8_t> other = image_of(3, 9, std::vector<std::uint8_t>(27, 0));
    EXPECT_EQ(marked(run(map, o, other).out, 10), (Points{{2, 1}, {7, 1}}));
}

TEST(FindMaximaTest, OutputTypesThreeToFiveLeaveTheOutputAlone) {
    const ImageMat<float> map = profile_map({0, 5, 9, 5, 0});
    for (const int type : {3, 4, 5, 6, 200}) {
        SCOPED_TRACE(type);
        ImageMat<std::uint8_t> out(2, 2, 1, LayoutRight);
        std::fill(out.data, out.data + 4, std::uint8_t{77});
        const std::uint8_t* before = out.data;
        telv::testing::LogCapture log;
        const Status::ErrorCode code = find_maxima_impl(
            map, ImageMat<std::uint8_t>(), out, false, static_cast<MaximaOutputType>(type), false,
            0.5f, kNoMaximaThreshold, false, nullptr, nullptr);
        EXPECT_EQ(code, type > 5 ? Status::ErrorCode::Unknown : Status::ErrorCode::Ok);
        EXPECT_EQ(out.data, before);
        EXPECT_EQ(elements(out), std::vector<std::uint8_t>(4, 77));
        const std::string text =
            "error|find_maxima_impl|cast out type to int value got some "
            "error,the value " +
            std::to_string(type) + " is not expected!";
        EXPECT_EQ(log.contains(text), type > 5) << log.text();
    }
}

TEST(FindMaximaTest, Refusals) {
    ImageMat<float> two_channels(3, 3, 2, LayoutRight);
    std::fill(two_channels.data, two_channels.data + 18, 1.0f);
    const ImageMat<float> empty;
    ImageMat<float> empty_one_channel;
    empty_one_channel.channels = 1;
    struct Case {
        const char* name;
        const ImageMat<float>* map;
        bool with_buffers;
        Status::ErrorCode code;
        const char* log;
    };
    const Case cases[] = {
        {"two channels", &two_channels, false, Status::ErrorCode::InvalidMatChannel,
         "error|find_maxima_impl|we only support 1 chanel image here,if you pass multi "
         "channels,will not error,but maybe get unexpected result!"},
        {"no channels", &empty, false, Status::ErrorCode::InvalidMatChannel,
         "we only support 1 chanel image here"},
        {"empty, own type image", &empty_one_channel, false, Status::ErrorCode::InvalidMatShape,
         "the height:0 widht:0 channels:1 maybe have invalid value"},
        {"empty, type buffer", &empty_one_channel, true, Status::ErrorCode::InvalidMatShape,
         "error|set_shared_buffer|the matrix got invalid data shape (0,0,1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GenericCoordinate2d<int>> points(4);
        std::vector<std::uint8_t> types(4);
        ImageMat<std::uint8_t> out(1, 2, 1, LayoutRight);
        out.data[0] = 9;
        telv::testing::LogCapture log;
        EXPECT_EQ(find_maxima_impl(*c.map, ImageMat<std::uint8_t>(), out, false,
                                   MaximaOutputType::Segmented, false, 0.5f, kNoMaximaThreshold,
                                   true, c.with_buffers ? points.data() : nullptr,
                                   c.with_buffers ? types.data() : nullptr),
                  c.code);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_TRUE(out.same_shape(1, 2, 1));
        EXPECT_EQ(out.data[0], 9);
    }
}

TEST(FindMaximaTest, NewImageEntry) {
    const ImageMat<float> map = profile_map({0, 5, 9, 5, 0});
    const ImageMat<std::uint8_t> out =
        find_maxima(map, ImageMat<std::uint8_t>(), false, MaximaOutputType::PeakPoints, false, 0.5f,
                    kNoMaximaThreshold, false);
    EXPECT_EQ(out.layout, LayoutRight);
    EXPECT_EQ(marked(elements(out), 5), (Points{{2, 1}}));

    ImageMat<float> two_channels(2, 2, 2, LayoutRight);
    ImageMat<float> empty;
    const std::pair<const ImageMat<float>*, const char*> refused[] = {
        {&empty, "error|find_maxima|the input mat is an invalid mat..."},
        {&two_channels, "error|find_maxima|the input_mat should have channels 1,but get 2"},
    };
    for (const auto& [input, message] : refused) {
        telv::testing::LogCapture log;
        const ImageMat<std::uint8_t> none =
            find_maxima(*input, ImageMat<std::uint8_t>(), false, MaximaOutputType::Segmented, false,
                        0.5f, kNoMaximaThreshold, true);
        EXPECT_TRUE(none.empty());
        EXPECT_TRUE(log.contains(message)) << log.text();
    }
}

}  // namespace
