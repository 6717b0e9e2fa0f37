// The clean-up after the particle growth: line ends, lines that end inside particles, and the
// removal of particles whose maximum area touches the image border.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "find_maximum_detail.h"
#include "image_proc/distance_map.h"
#include "image_proc/find_maximum.h"
#include "image_proc/maxima_fixtures.h"
#include "support/log_capture.h"

namespace {

using telv::image_proc::Wand;
using namespace telv::image_proc::detail;
using namespace telv::testing;
using namespace telv::testing::maxima;

constexpr std::uint8_t L = 60;  // line

TEST(CountLineRadiiTest, RunsOfNonParticleAroundAPixel) {
    struct Case {
        const char* name;
        int height;
        int width;
        Bytes image;
        int x;
        int y;
        int radii;
    };
    const Case cases[] = {
        {"enclosed by particle", 3, 3, {P, P, P, P, L, P, P, P, P}, 1, 1, 0},
        {"end of a line", 3, 3, {P, L, P, P, L, P, P, P, P}, 1, 1, 1},
        {"on a line", 3, 3, {P, L, P, P, L, P, P, L, P}, 1, 1, 2},
        {"junction", 3, 3, {P, L, P, L, L, L, P, P, P}, 1, 1, 3},
        {"a corner alone", 3, 3, {L, P, P, P, L, P, P, P, P}, 1, 1, 0},
        {"no particle around", 3, 3, {0, L, 0, L, L, 0, 0, 0, L}, 1, 1, 0},
        // The outside of the image counts as non-particle.
        {"top border", 2, 3, {P, L, P, P, P, P}, 1, 0, 1},
        {"corner of the image", 2, 2, {L, P, P, P}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_line_radii(image_of(c.height, c.width, c.image), c.x, c.y), c.radii);
    }
}

TEST(RemoveExtraLinesTest, LinesEndingInsideParticlesAreEaten) {
    const ByteImageCase cases[] = {
        {"enclosed dot", 3, 3, {P, P, P, P, L, P, P, P, P}, Bytes(9, P)},
        // A stub leaves the vertical line into the right particle: eaten back to the junction.
        {"stub",
         5,
         6,
         {P, P, L, P, P, P,  //
          P, P, L, P, P, P,  //
          P, P, L, L, L, P,  //
          P, P, L, P, P, P,  //
          P, P, L, P, P, P},
         {P, P, L, P, P, P,  //
          P, P, L, P, P, P,  //
          P, P, L, P, P, P,  //
          P, P, L, P, P, P,  //
          P, P, L, P, P, P}},
        {"line between two particles",
         3,
         3,
         {P, L, P, P, L, P, P, L, P},
         {P, L, P, P, L, P, P, L, P}},
        {"background stays", 2, 2, {0, P, P, P}, {0, P, P, P}},
    };
    for (const ByteImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImageMat<std::uint8_t> image = image_of(c.height, c.width, c.in);
        remove_extra_lines(image);
        EXPECT_EQ(elements(image), c.expected);
        clear_non_particle_pixels(image);
        for (const std::uint8_t v : elements(image)) EXPECT_TRUE(v == 0 || v == P);
    }
}

TEST(DeleteEdgeParticlesTest, RemovesParticlesWhoseAreaTouchesTheBorder) {
    const std::uint8_t A = PeakArea;
    struct Case {
        const char* name;
        int height;
        int width;
        Bytes image;
        Bytes types;
        Bytes expected;
    };
    const Case cases[] = {
        // The left particle's area reaches the border, the right one's does not; the hole of the
        // left one stays background.
        {"area on the border",
         4,
         8,
         {P, P, P, 0, 0, P, P, 0,  //
          P, 0, P, 0, 0, P, P, 0,  //
          P, P, P, 0, 0, P, P, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0,  //
          A, 0, 0, 0, 0, A, 0, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, P, P, 0,  //
          0, 0, 0, 0, 0, P, P, 0,  //
          0, 0, 0, 0, 0, P, P, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0}},
        // A particle touching the first only at a corner: the few particle pixels right of the
        // first one's run make the trace 8-connected, and both go.
        {"sparse corner neighbour",
         5,
         14,
         {P, P, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          P, P, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, P, P, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, P, P, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         Bytes(70, A),
         Bytes(70, 0)},
        // The same with a wide neighbour: the block is dense, the trace 4-connected, and the
        // neighbour stays.
        {"dense corner neighbour",
         5,
         14,
         {P, P, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          P, P, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, P, P, P, P, P, P, P, P, P, P, P, 0,  //
          0, 0, P, P, P, P, P, P, P, P, P, P, P, 0,  //
          0, 0, P, P, P, P, P, P, P, P, P, P, P, 0},
         {A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
          0, 0, P, P, P, P, P, P, P, P, P, P, P, 0,  //
          0, 0, P, P, P, P, P, P, P, P, P, P, P, 0,  //
          0, 0, P, P, P, P, P, P, P, P, P, P, P, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageMat<std::uint8_t> image = image_of(c.height, c.width, c.image);
        delete_edge_particles(image, image_of(c.height, c.width, c.types));
        EXPECT_EQ(elements(image), c.expected);
    }
}

// Only a particle pixel starts a removal.
TEST(DeleteEdgeParticlesTest, DeleteParticleIgnoresNonParticlePixels) {
    ImageMat<std::uint8_t> image = image_of(2, 3, Bytes{0, P, P, 0, P, P});
    Wand<std::uint8_t> wand;
    telv::image_proc::PolygonRasterizer rasterizer;
    telv::testing::LogCapture log;
    delete_particle(0, 0, image, wand, rasterizer);
    EXPECT_EQ(elements(image), (Bytes{0, P, P, 0, P, P}));
    EXPECT_EQ(log.text(), "");
}

// Through the entry: a disc cut by the left border has its distance peak on the border and goes;
// without exclude_on_edges it stays.
TEST(DeleteEdgeParticlesTest, ExcludeOnEdgesThroughTheEntry) {
    const ImageMat<std::uint8_t> mask = disc_mask(30, 40, {{0, 14, 8}, {25, 15, 8}});
    ImageMat<float> map;
    ASSERT_EQ(telv::image_proc::distance_transform(mask, map, false, 0), Status::ErrorCode::Ok);
    for (const bool exclude : {false, true}) {
        SCOPED_TRACE(exclude);
        ImageMat<std::uint8_t> out;
        ASSERT_EQ(telv::image_proc::find_maxima_impl(
                      map, ImageMat<std::uint8_t>(), out, false,
                      telv::image_proc::MaximaOutputType::Segmented, exclude, 0.5f,
                      telv::image_proc::kNoMaximaThreshold, true, nullptr, nullptr),
                  Status::ErrorCode::Ok);
        EXPECT_EQ(count_particles(out), exclude ? 1 : 2);
        EXPECT_EQ(out.at(15, 25), P);
        EXPECT_EQ(out.at(14, 0), exclude ? 0 : P);
    }
}

}  // namespace
