/*
 * Runs FloodFiller's 4- and 8-connected fills on row-major and column-major images of several
 * pixel types, and compares each result with a hand-written expectation or with a breadth-first
 * component taken from the same grid. The text helper turns an image into one string, with rows
 * joined by '/' and NaN written as 'n', and the fill helper picks the connectivity so that one
 * case can run both ways. Other tests check that the fill value is cast to the pixel type, that
 * some seeds are refused, that the point stack grows by doubling, and that a stack too large to
 * allocate throws.
 */
#include "image_proc/flood_filler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/outline_reference.h"

namespace {

using telv::core::mat::ImageMat;
using telv::core::mat::LayoutLeft;
using telv::core::mat::LayoutRight;
using telv::image_proc::FloodFiller;
using telv::testing::component;
using telv::testing::draw;
using telv::testing::Grid;

// Pixels are written as integers, so "701/010/000" is three rows of three; each value goes through
// double for the NaN check so that integer pixel types compile too.
template <typename T>
std::string text(const ImageMat<T>& m) {
    std::string s;
    for (int y = 0; y < m.height; ++y) {
        if (y > 0) s += '/';
        for (int x = 0; x < m.width; ++x) {
            const T v = m.at(y, x);
            s += std::isnan(static_cast<double>(v)) ? std::string("n")
                                                    : std::to_string(static_cast<int>(v));
        }
    }
    return s;
}

// The int literals the tests pass, such as 7 or 5, convert to FloodFiller::FillValue<T> at this
// call.
template <typename T>
bool fill(FloodFiller& f, ImageMat<T>& m, int x, int y, FloodFiller::FillValue<T> v, bool eight) {
    return eight ? f.fill_8_connected(m, x, y, v) : f.fill_4_connected(m, x, y, v);
}

TEST(FloodFiller, FillsRunsAcrossRows) {
    struct Case {
        std::vector<std::string> rows;
        int x, y;
        bool eight;
        const char* expected;
    };
    // In draw's rows '.' reads as 0, as the expected strings show; x comes before y in each case.
    const Case cases[] = {
        // Row 1 leads back up into row 0 at (2, 0).
        {{"101", "111"}, 0, 0, false, "707/777"},
        {{"101", "010", "000"}, 0, 0, false, "701/010/000"},
        {{"101", "010", "000"}, 0, 0, true, "707/070/000"},
        // The same value elsewhere, unconnected, stays.
        {{"1...1", ".1.1.", "..1.."}, 2, 2, false, "10001/01010/00700"},
        {{"1...1", ".1.1.", "..1.."}, 2, 2, true, "70007/07070/00700"},
        // A background seed fills the background.
        {{"1..", "1.1", "111"}, 1, 0, false, "177/171/111"},
    };
    FloodFiller filler;
    for (const Case& c : cases) {
        ImageMat<std::int32_t> m = draw<std::int32_t>(c.rows);
        EXPECT_TRUE(fill(filler, m, c.x, c.y, 7, c.eight));
        EXPECT_EQ(text(m), c.expected);
        // The same drawing stored column by column must fill identically, so the fill may not
        // depend on memory order.
        ImageMat<std::int32_t> left = draw<std::int32_t>(c.rows, LayoutLeft);
        EXPECT_TRUE(fill(filler, left, c.x, c.y, 7, c.eight));
        EXPECT_EQ(text(left), c.expected) << "column-major";
    }
}

TEST(FloodFiller, RefusesOrStoresInThePixelType) {
    FloodFiller filler;
    ImageMat<std::uint8_t> bytes = draw<std::uint8_t>({"11", "00"});
    EXPECT_FALSE(filler.fill_4_connected(bytes, 0, 0, 1));   // already the new value
    // 256 is stored as 0 in a byte, which differs from the seed's 1, so the fill happens and the
    // 1s become 0.
    EXPECT_TRUE(filler.fill_4_connected(bytes, 0, 0, 256));  // low 8 bits: 0
    EXPECT_EQ(text(bytes), "00/00");
    EXPECT_FALSE(filler.fill_8_connected(bytes, 1, 1, 256));  // a seed of 0 and 256 -> 0
    EXPECT_FALSE(filler.fill_8_connected(bytes, 2, 0, 5));    // outside the image
    EXPECT_FALSE(filler.fill_4_connected(bytes, 0, -1, 5));
    EXPECT_EQ(text(bytes), "00/00");

    ImageMat<std::int16_t> shorts = draw<std::int16_t>({"10"});
    // 65536 + 9 is stored in an int16 as 9.
    EXPECT_TRUE(filler.fill_4_connected(shorts, 0, 0, 65536 + 9));
    EXPECT_EQ(text(shorts), "90");

    ImageMat<float> plane = draw<float>({"11", "11"});
    plane.at(0, 0) = std::numeric_limits<float>::quiet_NaN();
    plane.at(1, 0) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(filler.fill_8_connected(plane, 0, 0, 3.5f));  // a NaN seed fills nothing
    EXPECT_EQ(text(plane), "n1/n1");
    // Seed x = 1, y = 0 fills column 1, because at() takes y first; the NaNs in column 0 never
    // equal the seed's 1, so they stay.
    EXPECT_TRUE(filler.fill_4_connected(plane, 1, 0, 0.5f));
    EXPECT_EQ(plane.at(0, 1), 0.5f);
    EXPECT_EQ(plane.at(1, 1), 0.5f);
}

TEST(FloodFiller, StackDoublesForLargeRegions) {
    // A comb: one column joins many rows, each a run of its own, all seeded at once.
    const int h = 3001;
    ImageMat<std::uint8_t> comb(h, 3, 1, LayoutRight);
    for (int y = 0; y < h; ++y) {
        comb.at(y, 0) = 1;
        comb.at(y, 1) = y % 2 == 0 ? 1 : 0;
        comb.at(y, 2) = 1;
    }
    FloodFiller filler;
    EXPECT_EQ(filler.capacity, 500u);
    ASSERT_TRUE(filler.fill_4_connected(comb, 1, 0, 9));
    EXPECT_GE(filler.capacity, 1000u);
    // A capacity divided by 500 that is a power of two shows that the stack only grows by doubling
    // from 500.
    const std::uint64_t doublings = filler.capacity / 500;
    EXPECT_EQ(filler.capacity % 500, 0u);
    EXPECT_EQ(doublings & (doublings - 1), 0u);
    for (int y = 0; y < h; ++y) {
        ASSERT_EQ(comb.at(y, 0), 9);
        ASSERT_EQ(comb.at(y, 1), y % 2 == 0 ? 9 : 0);
    }
    // A requested capacity of 0 becomes 1, and the second push doubles it to 2.
    FloodFiller tiny(0);
    EXPECT_EQ(tiny.capacity, 1u);
    tiny.push(1, 2);
    tiny.push(3, 4);
    EXPECT_EQ(tiny.capacity, 2u);
    EXPECT_EQ(tiny.size, 2u);
    EXPECT_EQ(tiny.stack[1].x, 3);
    EXPECT_EQ(tiny.stack[1].y, 4);
}

TEST(FloodFiller, ThrowsWhenTheStackCannotBeAllocated) {
    telv::testing::LogCapture log;
    for (const std::uint64_t points : {std::uint64_t{1} << 60, std::uint64_t{1} << 62}) {
        EXPECT_THROW(FloodFiller filler(points), std::bad_alloc);
    }
    // The message has no placeholder for the byte count it is given.
    EXPECT_EQ(log.text(),
              "error|FloodFiller|fail to allocate memory with %ld bytes,will exit....\n"
              "error|FloodFiller|fail to allocate memory with %ld bytes,will exit....\n");
}

// The fill changes exactly the seed's component (as found breadth-first) on random images of
// three values, for every pixel type.
template <typename T>
void check_random_fills() {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> value(0, 2);
    // Starting at a capacity of 1 makes the stack grow during these fills.
    FloodFiller filler(1);
    for (int trial = 0; trial < 200; ++trial) {
        const int h = 1 + trial % 8;
        const int w = 1 + (trial / 8) % 9;
        Grid g(h, w);
        for (auto& c : g.cells) c = static_cast<std::uint8_t>(value(rng));
        const int sx = trial % w;
        const int sy = (trial / 3) % h;
        for (const bool eight : {false, true}) {
            ImageMat<T> m = telv::testing::image_of<T>(g);
            // 5 never occurs in a grid of 0 to 2, so every fill changes the seed and must return
            // true.
            ASSERT_TRUE(fill(filler, m, sx, sy, 5, eight));
            const Grid region = component(g, sx, sy, eight);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    // Grid::at takes (x, y) and ImageMat::at takes (y, x); pixels in the seed's
                    // component must be 5 and all others unchanged.
                    ASSERT_EQ(m.at(y, x), static_cast<T>(region.at(x, y) ? 5 : g.at(x, y)))
                        << "trial " << trial << " eight " << eight << " (" << x << "," << y << ")";
                }
            }
        }
    }
}

TEST(FloodFiller, MatchesBreadthFirstComponentsOnRandomImages) {
    check_random_fills<std::uint8_t>();
    check_random_fills<std::int16_t>();
    check_random_fills<std::int32_t>();
    check_random_fills<float>();
}

}  // namespace
