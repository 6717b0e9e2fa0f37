// distance_transform against two references written here: the exact Euclidean distance by brute
// force (which the row sweeps reach on small masks) and a plain transcription of the sweeps for
// larger masks, where the sweeps may overshoot the exact distance.

#include "image_proc/distance_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/images.h"

namespace {

using telv::image_proc::distance_transform;
using telv::image_proc::distance_transform_below;
using namespace telv::testing;

// A mask as rows of booleans: true = background.
struct Mask {
    int height;
    int width;
    std::vector<bool> background;
    bool at(int y, int x) const { return background[std::size_t(y) * width + x]; }
};

Mask random_mask(int height, int width, double density, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution is_background(density);
    Mask m{height, width, std::vector<bool>(std::size_t(height) * width)};
    for (std::size_t i = 0; i < m.background.size(); ++i) m.background[i] = is_background(rng);
    return m;
}

// Background everywhere but in a few random discs: the shape of a nucleus mask.
Mask disc_mask(int height, int width, int discs, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Mask m{height, width, std::vector<bool>(std::size_t(height) * width, true)};
    for (int k = 0; k < discs; ++k) {
        const int cx = int(rng() % unsigned(width));
        const int cy = int(rng() % unsigned(height));
        const int r = 2 + int(rng() % 15u);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) {
                    m.background[std::size_t(y) * width + x] = false;
                }
            }
        }
    }
    return m;
}

// The mask as an image of T: `bg` at background pixels, `fg` elsewhere.
template <typename T>
ImageMat<T> to_image(const Mask& m, T bg, T fg, std::uint8_t layout = LayoutRight) {
    ImageMat<T> img(m.height, m.width, 1, layout);
    for (int y = 0; y < m.height; ++y) {
        for (int x = 0; x < m.width; ++x) img.at(y, x) = m.at(y, x) ? bg : fg;
    }
    return img;
}

float root(std::int64_t squared) { return std::sqrt(static_cast<float>(squared)); }

// Exact distances: the nearest background pixel over the whole mask (and the border rows and
// columns when they count as background); 2^31 squared where there is none.
std::vector<float> brute_force(const Mask& m, bool edges) {
    std::vector<float> out(std::size_t(m.height) * m.width);
    for (int y = 0; y < m.height; ++y) {
        for (int x = 0; x < m.width; ++x) {
            std::int64_t best = std::numeric_limits<std::int32_t>::max() + std::int64_t{1};
            if (edges) {
                const std::int64_t e = std::min({x + 1, m.width - x, y + 1, m.height - y});
                best = e * e;
            }
            for (int by = 0; by < m.height; ++by) {
                for (int bx = 0; bx < m.width; ++bx) {
                    if (!m.at(by, bx)) continue;
                    const std::int64_t dx = x - bx;
                    const std::int64_t dy = y - by;
                    best = std::min(best, dx * dx + dy * dy);
                }
            }
            out[std::size_t(y) * m.width + x] = root(best);
        }
    }
    return out;
}

// The row sweeps as described: per pass and row, a left-to-right sweep over buffer A and a
// right-to-left one over buffer B; each foreground pixel tries its column's point, the point
// its neighbour had before this row (diagonal) and the one just stored for that neighbour
// (previous), in that order, replacing only on a strictly smaller distance.
std::vector<float> reference_sweeps(const Mask& m, bool edges) {
    struct P {
        bool known = false;
        std::int64_t x = 0;
        std::int64_t y = 0;
    };
    const int h = m.height;
    const int w = m.width;
    const std::int64_t none = std::int64_t{1} << 62;
    std::vector<std::int64_t> best(std::size_t(h) * w, none);
    auto sweep = [&](std::vector<P>& buf, int y, std::int64_t e, bool rightwards) {
        P previous;
        P diagonal;
        for (int i = 0; i < w; ++i) {
            const int x = rightwards ? i : w - 1 - i;
            const P old = buf[x];
            if (m.at(y, x)) {
                buf[x] = P{true, x, y};
            } else {
                auto dist = [&](const P& p) {
                    return (x - p.x) * (x - p.x) + (y - p.y) * (y - p.y);
                };
                std::int64_t d = none;
                if (edges) d = std::min<std::int64_t>(i + 1, e) * std::min<std::int64_t>(i + 1, e);
                P nearest = buf[x];
                if (buf[x].known && dist(buf[x]) < d) d = dist(buf[x]);
                if (diagonal.known && dist(diagonal) < d) {
                    d = dist(diagonal);
                    nearest = diagonal;
                }
                if (previous.known && dist(previous) < d) {
                    d = dist(previous);
                    nearest = previous;
                }
                buf[x] = nearest;
                std::int64_t& cell = best[std::size_t(y) * w + x];
                cell = std::min(cell, d);
            }
            previous = buf[x];
            diagonal = old;
        }
    };
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<P> a(w);
        std::vector<P> b(w);
        for (int k = 0; k < h; ++k) {
            const int y = pass == 0 ? k : h - 1 - k;
            sweep(a, y, k + 1, true);
            sweep(b, y, k + 1, false);
        }
    }
    std::vector<float> out(best.size());
    for (std::size_t i = 0; i < best.size(); ++i) {
        out[i] = m.background[i] ? 0.0f : root(best[i] == none ? std::int64_t{1} << 31 : best[i]);
    }
    return out;
}

template <typename T>
std::vector<float> run(const Mask& m, bool edges, std::uint8_t layout, T bg, T fg) {
    const ImageMat<T> input = to_image<T>(m, bg, fg, layout);
    ImageMat<float> output;
    output.layout = layout;
    EXPECT_EQ(distance_transform(input, output, edges, bg), Status::ErrorCode::Ok);
    EXPECT_TRUE(output.same_shape(m.height, m.width, 1));
    return elements(output);
}

// Runs the mask through every pixel type and both layouts; all must give `expected` bit for bit.
void expect_all_forms(const Mask& m, bool edges, const std::vector<float>& expected) {
    for (const std::uint8_t layout : {LayoutRight, LayoutLeft}) {
        SCOPED_TRACE(::testing::Message() << "layout " << int(layout) << " edges " << edges);
        EXPECT_EQ(run<std::uint8_t>(m, edges, layout, 0, 255), expected);
        EXPECT_EQ(run<std::uint16_t>(m, edges, layout, 7, 65535), expected);
        EXPECT_EQ(run<float>(m, edges, layout, 0.5f, std::numeric_limits<float>::quiet_NaN()),
                  expected);
    }
}

TEST(DistanceTransformTest, SmallMasksGiveTheExactDistance) {
    const int sizes[][2] = {{1, 1}, {1, 7},  {6, 1},   {3, 1},  {2, 2},
                            {5, 5}, {7, 12}, {18, 18}, {13, 17}};
    std::uint32_t seed = 1;
    for (const auto& size : sizes) {
        for (const double density : {0.0, 0.02, 0.1, 0.5, 1.0}) {
            const Mask m = random_mask(size[0], size[1], density, seed++);
            SCOPED_TRACE(::testing::Message() << size[0] << "x" << size[1] << " p=" << density);
            for (const bool edges : {false, true}) {
                expect_all_forms(m, edges, brute_force(m, edges));
            }
        }
    }
}

TEST(DistanceTransformTest, LargerMasksFollowTheSweeps) {
    const Mask masks[] = {random_mask(34, 34, 0.01, 265 * 7 + 34), random_mask(57, 83, 0.01, 12),
                          disc_mask(70, 90, 12, 13), disc_mask(30, 160, 6, 14)};
    bool some_differ = false;
    for (const Mask& m : masks) {
        SCOPED_TRACE(::testing::Message() << m.height << "x" << m.width);
        for (const bool edges : {false, true}) {
            const std::vector<float> expected = reference_sweeps(m, edges);
            expect_all_forms(m, edges, expected);
            // Every value is a distance to a real background point: never below the exact one.
            const std::vector<float> exact = brute_force(m, edges);
            for (std::size_t i = 0; i < exact.size(); ++i) {
                ASSERT_GE(expected[i], exact[i]) << i;
                ASSERT_LT(expected[i], exact[i] + 1.0f) << i;
                some_differ = some_differ || expected[i] != exact[i];
            }
        }
    }
    EXPECT_TRUE(some_differ) << "the masks no longer tell the sweeps from the exact transform";
}

// The sweeps visit the foreground runs alone and take the points of background pixels from the
// row before: runs that start or end at the border, single pixels, rows and columns of
// foreground, masks of every density and foreground in the first and last rows.
TEST(DistanceTransformTest, RunsOfForegroundFollowTheSweeps) {
    std::vector<Mask> masks;
    std::uint32_t seed = 40;
    for (const double density : {0.05, 0.3, 0.5, 0.7, 0.95}) {
        masks.push_back(random_mask(41, 67, density, seed++));
        masks.push_back(random_mask(1, 97, density, seed++));
        masks.push_back(random_mask(83, 1, density, seed++));
    }
    Mask stripes{23, 31, std::vector<bool>(23 * 31)};
    for (int y = 0; y < 23; ++y) {
        for (int x = 0; x < 31; ++x)
            stripes.background[std::size_t(y) * 31 + x] = (x + 2 * y) % 7 == 0;
    }
    masks.push_back(stripes);
    Mask frame = random_mask(30, 40, 0.0, 1);  // background in a ring inside the border only
    for (int y = 5; y < 25; ++y) {
        for (int x = 5; x < 35; ++x) {
            frame.background[std::size_t(y) * 40 + x] = y == 5 || y == 24 || x == 5 || x == 34;
        }
    }
    masks.push_back(frame);
    Mask holes = disc_mask(64, 96, 20, 41);
    holes.background.flip();
    masks.push_back(holes);
    for (const Mask& m : masks) {
        SCOPED_TRACE(::testing::Message() << m.height << "x" << m.width);
        for (const bool edges : {false, true})
            expect_all_forms(m, edges, reference_sweeps(m, edges));
    }
}

// Three background points where the sweeps miss the nearest one: pixel (18, 0) keeps (5, 1),
// at sqrt(170), although (6, 5) lies at 13.
TEST(DistanceTransformTest, SweepsCanMissTheNearestPoint) {
    Mask m = random_mask(8, 25, 0.0, 1);
    for (const auto& p : {std::make_pair(5, 1), std::make_pair(6, 5), std::make_pair(7, 7)}) {
        m.background[std::size_t(p.second) * m.width + p.first] = true;
    }
    std::vector<float> expected = brute_force(m, false);
    ASSERT_EQ(expected[18], 13.0f);
    expected[18] = std::sqrt(170.0f);
    EXPECT_EQ(reference_sweeps(m, false), expected);
    expect_all_forms(m, false, expected);
}

TEST(DistanceTransformTest, WorkedExamples) {
    const float no_background = 46340.95f;
    ASSERT_EQ(no_background, std::sqrt(2147483648.0f));
    struct Case {
        const char* name;
        Mask mask;
        bool edges;
        std::vector<float> expected;
    };
    const Mask full55 = random_mask(5, 5, 0.0, 1);
    const Case cases[] = {
        {"no background", full55, false, std::vector<float>(25, no_background)},
        {"no background, edges", full55, true, {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 2, 3,
                                                2, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1}},
        {"all background", random_mask(3, 4, 1.0, 1), true, std::vector<float>(12, 0.0f)},
        {"1x1 foreground", random_mask(1, 1, 0.0, 1), false, {no_background}},
        {"1x1 foreground, edges", random_mask(1, 1, 0.0, 1), true, {1.0f}},
        {"one column", Mask{4, 1, {false, true, false, false}}, false, {1, 0, 1, 2}},
        {"one row, edges",
         Mask{1, 6, {false, false, false, false, true, false}},
         true,
         {1, 1, 1, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_all_forms(c.mask, c.edges, c.expected);
    }
}

TEST(DistanceTransformTest, OneBackgroundPixelGivesTheEuclideanDistanceEverywhere) {
    Mask m = random_mask(23, 31, 0.0, 1);
    const int bx = 19;
    const int by = 7;
    m.background[std::size_t(by) * m.width + bx] = true;
    std::vector<float> expected(std::size_t(m.height) * m.width);
    for (int y = 0; y < m.height; ++y) {
        for (int x = 0; x < m.width; ++x) {
            expected[std::size_t(y) * m.width + x] =
                root((x - bx) * (x - bx) + (y - by) * (y - by));
        }
    }
    expect_all_forms(m, false, expected);
}

// Squared distances beyond 2^31 stay exact: a row longer than 46341 pixels.
TEST(DistanceTransformTest, LongRowsKeepDistancesBeyondTheInt32Square) {
    const int width = 70001;
    for (const int height : {1, 3}) {
        Mask m{height, width, std::vector<bool>(std::size_t(height) * width, false)};
        m.background[0] = true;  // (0, 0)
        const std::vector<float> d = run<std::uint8_t>(m, false, LayoutRight, 0, 255);
        SCOPED_TRACE(height);
        EXPECT_EQ(d[width - 1], 70000.0f);
        EXPECT_EQ(d[std::size_t(height - 1) * width + 50000],
                  root(50000LL * 50000 + (height - 1) * (height - 1)));
    }
}

// The tile pipeline maps a 0/255 mask with background 0 and with background 255: each pixel is
// 0 in exactly one of the two maps.
TEST(DistanceTransformTest, MapsOfBothBackgroundsAreComplementary) {
    const Mask m = disc_mask(60, 70, 8, 3);
    const ImageMat<std::uint8_t> mask = to_image<std::uint8_t>(m, 0, 255);
    ImageMat<float> inside;
    ImageMat<float> outside;
    ASSERT_EQ(distance_transform(mask, inside, false, 0), Status::ErrorCode::Ok);
    ASSERT_EQ(distance_transform(mask, outside, false, 255), Status::ErrorCode::Ok);
    for (std::ptrdiff_t i = 0; i < mask.element_count(); ++i) {
        ASSERT_NE(inside.data[i] == 0.0f, outside.data[i] == 0.0f) << i;
        ASSERT_EQ(inside.data[i] == 0.0f, bool(m.background[std::size_t(i)])) << i;
    }
}

TEST(DistanceTransformTest, FillsAnOutputOfTheRightShapeInPlace) {
    const Mask m = random_mask(9, 11, 0.2, 5);
    const ImageMat<std::uint8_t> input = to_image<std::uint8_t>(m, 0, 1);
    std::vector<float> buffer(99, -1.0f);
    ImageMat<float> view;
    ASSERT_TRUE(view.set_shared_buffer(9, 11, 1, buffer.data(), LayoutRight));
    ASSERT_EQ(distance_transform(input, view, false, 0), Status::ErrorCode::Ok);
    EXPECT_EQ(view.data, buffer.data());
    EXPECT_EQ(buffer, brute_force(m, false));

    ImageMat<float> other(4, 4, 2, LayoutRight);  // wrong shape: resized
    ASSERT_EQ(distance_transform(input, other, false, 0), Status::ErrorCode::Ok);
    EXPECT_TRUE(other.same_shape(9, 11, 1));
    EXPECT_TRUE(other.owns_data);
}

// A float map computed in place, or into a view that overlaps the input, reads the input from a
// copy.
TEST(DistanceTransformTest, OverlappingInputIsReadFromACopy) {
    const Mask m = random_mask(9, 11, 0.15, 8);
    const std::vector<float> expected = brute_force(m, false);
    ImageMat<float> plane = to_image<float>(m, 0.0f, 1.0f);
    ASSERT_EQ(distance_transform(plane, plane, false, 0.0f), Status::ErrorCode::Ok);
    EXPECT_EQ(elements(plane), expected);

    std::vector<float> buffer(10 * 11, 0.0f);
    for (int i = 0; i < 99; ++i)
        buffer[std::size_t(i)] = m.background[std::size_t(i)] ? 0.0f : 1.0f;
    ImageMat<float> input;
    ImageMat<float> shifted;  // one row further on
    ASSERT_TRUE(input.set_shared_buffer(9, 11, 1, buffer.data(), LayoutRight));
    ASSERT_TRUE(shifted.set_shared_buffer(9, 11, 1, buffer.data() + 11, LayoutRight));
    ASSERT_EQ(distance_transform(input, shifted, false, 0.0f), Status::ErrorCode::Ok);
    EXPECT_EQ(elements(shifted), expected);
}

// The bounded map against the whole one: the same bits below the limit, at least the limit
// elsewhere, on sparse background (the sweeps overshoot the exact distance there, and pixels
// far from background are skipped) in every pixel type and layout; a limit that bounds nothing
// gives the whole map.
TEST(DistanceTransformTest, BoundedMapKeepsEveryDistanceBelowTheLimit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Mask mask;
        float limit;
    };
    Mask nuclei = disc_mask(180, 257, 12, 21);
    nuclei.background.flip();  // background in a few discs, as the nuclei of a tile
    const Case cases[] = {
        {"sparse points, limit 10", random_mask(257, 129, 0.002, 4), 10.0f},
        {"sparse points, limit 3.5", random_mask(257, 129, 0.01, 6), 3.5f},
        {"sparse points, limit 0.5", random_mask(129, 257, 0.01, 7), 0.5f},
        {"nuclei, limit 10", nuclei, 10.0f},
        {"nuclei, limit 20.25", nuclei, 20.25f},
        {"nuclei, limit 1", nuclei, 1.0f},
        {"a tenth background, limit 6.5", random_mask(97, 131, 0.1, 11), 6.5f},
        {"half background, limit 2.5", random_mask(131, 97, 0.5, 12), 2.5f},
        {"mostly background, limit 1.5", random_mask(64, 65, 0.9, 13), 1.5f},
        {"one pixel", random_mask(1, 1, 0.0, 1), 4.0f},
        {"one row", random_mask(1, 300, 0.01, 2), 7.0f},
        {"one column", random_mask(300, 1, 0.01, 3), 7.0f},
        {"no background", random_mask(40, 50, 0.0, 1), 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> whole = reference_sweeps(c.mask, false);
        for (const std::uint8_t layout : {LayoutRight, LayoutLeft}) {
            SCOPED_TRACE(::testing::Message() << "layout " << int(layout));
            const auto u8 = to_image<std::uint8_t>(c.mask, 255, 0, layout);
            const auto u16 = to_image<std::uint16_t>(c.mask, 7, 65535, layout);
            const auto f32 = to_image<float>(c.mask, 0.5f, nan, layout);
            ImageMat<float> outputs[3];
            for (auto& o : outputs) o.layout = layout;
            ASSERT_EQ(distance_transform_below(u8, outputs[0], 255, c.limit),
                      Status::ErrorCode::Ok);
            ASSERT_EQ(distance_transform_below(u16, outputs[1], 7, c.limit), Status::ErrorCode::Ok);
            ASSERT_EQ(distance_transform_below(f32, outputs[2], 0.5f, c.limit),
                      Status::ErrorCode::Ok);
            for (const auto& o : outputs) {
                const std::vector<float> bounded = elements(o);
                ASSERT_EQ(bounded.size(), whole.size());
                for (std::size_t i = 0; i < whole.size(); ++i) {
                    if (whole[i] < c.limit) {
                        ASSERT_EQ(bounded[i], whole[i]) << i;
                    } else {
                        ASSERT_GE(bounded[i], c.limit) << i;
                    }
                }
            }
        }
    }
    const Mask m = random_mask(70, 90, 0.003, 9);
    const ImageMat<std::uint8_t> input = to_image<std::uint8_t>(m, 0, 1);
    ImageMat<float> whole;
    ASSERT_EQ(distance_transform(input, whole, false, 0), Status::ErrorCode::Ok);
    for (const float limit : {0.0f, -3.0f, nan, 5000.0f}) {
        SCOPED_TRACE(limit);
        ImageMat<float> bounded;
        ASSERT_EQ(distance_transform_below(input, bounded, 0, limit), Status::ErrorCode::Ok);
        EXPECT_EQ(elements(bounded), elements(whole));
    }
}

TEST(DistanceTransformTest, RefusalsLeaveTheOutputAlone) {
    ImageMat<std::uint8_t> good(3, 3, 1, LayoutRight);
    std::fill(good.data, good.data + 9, 0);
    ImageMat<std::uint8_t> empty;
    ImageMat<std::uint8_t> two_channels(3, 3, 2, LayoutRight);
    ImageMat<std::uint8_t> two_channels_left(3, 3, 2, LayoutLeft);
    struct Case {
        const char* name;
        const ImageMat<std::uint8_t>* input;
        std::uint8_t output_layout;
        bool output_empty;
        Status::ErrorCode code;
    };
    const Case cases[] = {
        {"empty input", &empty, LayoutLeft, false, Status::ErrorCode::InvalidMatShape},
        {"layouts differ", &good, LayoutLeft, false, Status::ErrorCode::MatLayoutMismatch},
        {"layouts differ, empty output", &good, LayoutLeft, true,
         Status::ErrorCode::MatLayoutMismatch},
        {"two channels", &two_channels, LayoutRight, false, Status::ErrorCode::InvalidMatChannel},
        {"two channels, layouts differ", &two_channels_left, LayoutRight, false,
         Status::ErrorCode::MatLayoutMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageMat<float> out;
        out.layout = c.output_layout;
        if (!c.output_empty) {
            ASSERT_TRUE(out.resize(2, 5, 1, true));
            out.at(1, 4) = 42.0f;
        }
        const float* before = out.data;
        EXPECT_EQ(distance_transform(*c.input, out, true, 0), c.code);
        EXPECT_EQ(out.data, before);
        if (!c.output_empty) {
            EXPECT_TRUE(out.same_shape(2, 5, 1));
            EXPECT_EQ(out.at(1, 4), 42.0f);
        }
    }
}

}  // namespace
