// The steps of the particle segmentation one by one: the dilation table, the 8-bit height image,
// the flattening of maxima that were not accepted, one growth pass and the level-by-level growth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "find_maximum_detail.h"
#include "image_proc/maxima_fixtures.h"
#include "support/particle_growth_reference.h"

namespace {

using telv::image_proc::kNoMaximaThreshold;
using namespace telv::image_proc::detail;
using namespace telv::testing;
using namespace telv::testing::maxima;

constexpr std::uint8_t L = 100;  // a level between 1 and 254

TEST(DilationTableTest, EntriesFollowTheRule) {
    const std::pair<int, int> rows[] = {
        {0, 0},     {1, 16}, {16, 1}, {17, 0}, {68, 0},  {7, 112}, {85, 85},
        {255, 255}, {2, 32}, {5, 80}, {34, 0}, {65, 20}, {136, 0}, {129, 24},
    };
    for (const auto& [pattern, entry] : rows) {
        EXPECT_EQ(kDilationTable.entry[pattern], entry) << pattern;
    }
    // Every entry is 0 or the pattern turned half round: a pixel grows away from its particle.
    for (int n = 0; n < 256; ++n) {
        const int turned = ((n << 4) | (n >> 4)) & 255;
        EXPECT_TRUE(kDilationTable.entry[n] == 0 || kDilationTable.entry[n] == turned) << n;
    }
}

TEST(Make8BitMatTest, LevelsOfDistanceAndPlainMaps) {
    struct Case {
        const char* name;
        std::vector<float> map;
        Bytes types;
        bool is_edm;
        double threshold;
        Bytes expected;
    };
    const std::uint8_t A = PeakArea;
    const Case cases[] = {
        // Maximum at most 254: not stretched; 0.4 lies below 0.5; an accepted area is 255.
        {"distance map",
         {0, 0.4f, 0.5f, 1, 3.6f, 10, 2},
         {0, 0, 0, 0, 0, 0, A},
         true,
         kNoMaximaThreshold,
         {0, 0, 1, 1, 4, 10, 255}},
        // Maximum 507: factor 0.5.
        {"tall distance map", {0, 100, 507}, {0, 0, 0}, true, kNoMaximaThreshold, {0, 51, 254}},
        // Rounded before it is scaled: round(2.6 + 0.9995) = 4, * 0.5 + 1 = 3 (not 2).
        {"plain map", {0, 2.6f, 506}, {0, 0, 0}, false, kNoMaximaThreshold, {1, 3, 254}},
        {"threshold", {5, 10, 150, 263}, {0, 0, 0, 0}, false, 10.0, {0, 1, 141, 254}},
        // Without a threshold the value -808080 is still compared: lower values are 0.
        {"no threshold", {-900000, -808080, 0}, {0, 0, 0}, false, kNoMaximaThreshold, {0, 27, 254}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = int(c.map.size());
        const ImageMat<float> map = image_of(1, w, c.map);
        const ImageMat<std::uint8_t> types = image_of(1, w, c.types);
        float lo = c.map[0];
        float hi = c.map[0];
        for (const float v : c.map) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        ImageMat<std::uint8_t> out;
        make_8bit_mat(map, types, out, c.is_edm, lo, hi, c.threshold);
        EXPECT_EQ(elements(out), c.expected);
    }
}

TEST(RemoveIrrelevantMaximaTest, LowersToTheSaddle) {
    const std::uint8_t A = PeakArea;
    struct Case {
        const char* name;
        Bytes out;
        Bytes types;
        int max_x;
        Bytes expected;
    };
    const Case cases[] = {
        // From 140 down, the pixels above each level join, until the level 100 reaches the
        // accepted area: everything above it is cut to 100.
        {"valley",
         {0, P, P, 100, 120, 140, 130, 0},
         {0, A, A, 0, 0, LocalMax, 0, 0},
         5,
         {0, P, P, 100, 100, 100, 100, 0}},
        {"saddle at its own level", {0, P, 90, 0}, {0, A, LocalMax, 0}, 2, {0, P, 90, 0}},
        // Nothing accepted anywhere: it sinks to 0.
        {"no saddle", {3, 7, 5}, {0, LocalMax, 0}, 1, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = int(c.out.size());
        ImageMat<std::uint8_t> out = image_of(1, w, c.out);
        ImageMat<std::uint8_t> types = image_of(1, w, c.types);
        std::vector<MaximaPoint> list(c.out.size());
        const std::vector<MaxPoint> maxima = {{1, c.max_x, 0}};
        remove_irrelevant_maxima(out, types, maxima, list.data());
        EXPECT_EQ(elements(out), c.expected);
        const Bytes flags = elements(types);
        for (int x = 0; x < w; ++x) {
            const bool lowered = c.out[x] != c.expected[x] || x == c.max_x;
            EXPECT_EQ((flags[x] & Lowered) != 0, lowered) << x;
            EXPECT_EQ(flags[x] & Queued, 0) << x;
        }
    }
}

TEST(SegmentLevelTest, OnePassSeesTheImageBeforeIt) {
    ImageMat<std::uint8_t> image = image_of(1, 5, Bytes{P, L, L, L, 0});
    const PixelPacking packing(5);
    std::vector<std::int32_t> run = {packing.pack(1, 0), packing.pack(2, 0), packing.pack(3, 0)};
    // Growing right (2) needs a particle on the left: only x = 1 has one before the pass.
    EXPECT_EQ(segment_level(2, image, run.data(), 3, packing), 1);
    EXPECT_EQ(elements(image), (Bytes{P, P, L, L, 0}));
    EXPECT_EQ(run[0], packing.pack(2, 0));
    EXPECT_EQ(run[1], packing.pack(3, 0));
    // Growing left (6) needs one on the right: none.
    EXPECT_EQ(segment_level(6, image, run.data(), 2, packing), 0);
    EXPECT_EQ(segment_level(2, image, run.data(), 0, packing), 0);
}

TEST(PixelPackingTest, ShiftsAndLimits) {
    const std::pair<int, int> shifts[] = {{1, 1}, {2, 1},     {3, 2},    {4, 2},
                                          {5, 3}, {1024, 10}, {1025, 11}};
    for (const auto& [width, shift] : shifts) EXPECT_EQ(PixelPacking(width).shift, shift) << width;
    const PixelPacking packing(2048);
    const std::int32_t last = packing.pack(2047, (1 << 20) - 1);
    EXPECT_EQ(packing.x_of(last), 2047);
    EXPECT_EQ(packing.y_of(last), (1 << 20) - 1);
    EXPECT_TRUE(PixelPacking::fits(1 << 20, 2048));
    EXPECT_FALSE(PixelPacking::fits((1 << 20) + 1, 2048));
    EXPECT_TRUE(PixelPacking::fits(64, 262144));
    EXPECT_TRUE(PixelPacking::fits(4096, 4096));
}

TEST(WatershedSegmentTest, GrowsParticlesWithoutJoiningThem) {
    const ByteImageCase cases[] = {
        {"only particles and background", 2, 3, {0, P, P, P, 0, 0}, {0, P, P, P, 0, 0}},
        {"one seed floods its level", 3, 3, {L, L, L, L, P, L, L, L, L}, Bytes(9, P)},
        // The valley column has particles on both sides: it stays a line.
        {"valley",
         3,
         5,
         {P, P, 50, P, P,  //
          P, P, 50, P, P,  //
          P, P, 50, P, P},
         {P, P, 50, P, P,  //
          P, P, 50, P, P,  //
          P, P, 50, P, P}},
        // Particle above and below, nothing beside: two groups, although one particle.
        {"bend",
         3,
         4,
         {0, P, P, P,  //
          0, L, 0, P,  //
          0, P, P, P},
         {0, P, P, P,  //
          0, L, 0, P,  //
          0, P, P, P}},
        // 100 cannot grow at its level; it touches the background, so it waits at 50 and is
        // reached once the 50 next to the particle has grown.
        {"carried down",
         3,
         4,
         {0, 0, 0, 0,     //
          P, 50, 100, 0,  //
          0, 0, 0, 0},
         {0, 0, 0, 0,  //
          P, P, P, 0,  //
          0, 0, 0, 0}},
        // The 100 in the middle touches neither background nor border: it is not carried and
        // stays. The 50s to its right end with particle pixels above and below only (two
        // groups), so they stay too.
        {"left behind",
         5,
         5,
         {P, 50, 50,  50, 50,  //
          P, 50, 50,  50, 50,  //
          P, 50, 100, 50, 50,  //
          P, 50, 50,  50, 50,  //
          P, 50, 50,  50, 50},
         {P, P, P,   P,  P,   //
          P, P, P,   P,  P,   //
          P, P, 100, 50, 50,  //
          P, P, P,   P,  P,   //
          P, P, P,   P,  P}},
    };
    for (const ByteImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageMat<std::uint8_t> image = image_of(c.height, c.width, c.in);
        std::vector<std::int32_t> lists(c.in.size(), -1);
        watershed_segment(image, lists.data());
        EXPECT_EQ(elements(image), c.expected);
    }
}

// A random height image: levels drawn from a few values (plateaus and ties everywhere), or cones
// of rounded distance inside discs with particle seeds at their centres, as a distance map gives.
Bytes random_height_image(std::mt19937& rng, int h, int w) {
    Bytes img(std::size_t(h) * w, 0);
    auto uniform = [&rng](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    if (uniform(0, 2) == 0) {
        const std::uint8_t palette[] = {0, P, std::uint8_t(uniform(1, 254)),
                                        std::uint8_t(uniform(1, 254)), std::uint8_t(uniform(1, 3))};
        const int weights[] = {uniform(0, 4), uniform(1, 3), uniform(0, 6), uniform(0, 6), 2};
        std::discrete_distribution<int> pick(std::begin(weights), std::end(weights));
        for (std::uint8_t& v : img) v = palette[pick(rng)];
        return img;
    }
    const int step = uniform(1, 3);  // coarse steps make plateaus
    const int discs = uniform(1, 6);
    for (int k = 0; k < discs; ++k) {
        const int cx = uniform(0, w - 1);
        const int cy = uniform(0, h - 1);
        const int r = uniform(1, 12);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                if (d2 > r * r) continue;
                int level = 1;
                while ((r - level) * (r - level) >= d2 && level < r) ++level;
                level = std::min(254, (level - 1) / step * step + 1);
                std::uint8_t& v = img[std::size_t(y) * w + x];
                if (v != P) v = std::max<std::uint8_t>(v, std::uint8_t(level));
                if (d2 <= uniform(0, 2)) v = P;
            }
        }
    }
    return img;
}

// The growth leaves every pixel as the plain passes over every waiting pixel do: both layouts,
// the caller's pattern buffer (holding garbage) or none.
TEST(WatershedSegmentTest, MatchesThePlainPassesOnRandomImages) {
    std::mt19937 rng(19);
    for (int trial = 0; trial < 1500; ++trial) {
        const int h = std::uniform_int_distribution<int>(1, trial % 3 == 0 ? 6 : 40)(rng);
        const int w = std::uniform_int_distribution<int>(1, trial % 3 == 0 ? 6 : 40)(rng);
        const Bytes in = random_height_image(rng, h, w);
        const Bytes expected = telv::testing::reference_particle_growth(in, h, w);
        const std::uint8_t layout = trial % 4 == 3 ? 0 : LayoutRight;
        ImageMat<std::uint8_t> image = image_of(h, w, in, layout);
        std::vector<std::int32_t> lists(in.size(), -1);
        if (trial % 2 == 0) {
            watershed_segment(image, lists.data());
        } else {
            std::vector<std::uint8_t> patterns(PixelPacking(w).span(h), 0xA5);
            watershed_segment(image, lists.data(), patterns.data());
        }
        ASSERT_EQ(elements(image), expected) << "trial " << trial << ", " << h << " x " << w;
    }
}

// The pass with the pattern plane agrees with the pass that reads the image, and keeps the plane
// up to date.
TEST(SegmentLevelTest, PatternPlaneGivesThePlainPass) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const int h = std::uniform_int_distribution<int>(1, 20)(rng);
        const int w = std::uniform_int_distribution<int>(1, 20)(rng);
        const Bytes in = random_height_image(rng, h, w);
        const PixelPacking packing(w);
        ImageMat<std::uint8_t> plain = image_of(h, w, in);
        ImageMat<std::uint8_t> planed = image_of(h, w, in);
        std::vector<std::uint8_t> patterns(packing.span(h), 0);
        std::vector<std::int32_t> run;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::uint8_t v = in[std::size_t(y) * w + x];
                if (v != 0 && v != P) run.push_back(packing.pack(x, y));
                int pattern = 0;
                for (int d = 0; d < 8; ++d) {
                    const int nx = x + kDirDx[d];
                    const int ny = y + kDirDy[d];
                    if (nx >= 0 && ny >= 0 && nx < w && ny < h &&
                        in[std::size_t(ny) * w + nx] == P) {
                        pattern |= 1 << d;
                    }
                }
                patterns[packing.pack(x, y)] = std::uint8_t(pattern);
            }
        }
        std::vector<std::int32_t> plain_run = run;
        std::ptrdiff_t remaining = std::ptrdiff_t(run.size());
        std::ptrdiff_t plain_remaining = remaining;
        for (int pass = 0; pass < 6; ++pass) {
            const int direction = (trial + 3 * pass) % 8;
            const std::ptrdiff_t set =
                segment_level(direction, planed, run.data(), remaining, packing, patterns.data());
            const std::ptrdiff_t plain_set =
                segment_level(direction, plain, plain_run.data(), plain_remaining, packing);
            ASSERT_EQ(set, plain_set) << trial;
            remaining -= set;
            plain_remaining -= plain_set;
            ASSERT_EQ(elements(planed), elements(plain)) << trial;
            ASSERT_TRUE(std::equal(run.begin(), run.begin() + remaining, plain_run.begin()))
                << trial;
        }
    }
}

}  // namespace
