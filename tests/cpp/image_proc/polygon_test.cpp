/*
 * Tests the integer and float polygon helpers: bounding rectangle, point containment, shifting to
 * the origin, int-to-float conversion, offset and scale, decimating smoothing, perimeter, and
 * segment–circle intersection. Most tests are tables of worked cases. Containment is also compared
 * on random polygons with an exact crossing count from the outline reference. The segment form of
 * the circle intersection is compared bit for bit with a slow version built from angles. Fixed
 * seeds keep the random cases repeatable, and no state is shared between tests.
 */
#include "image_proc/polygon.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory_resource>
#include <random>
#include <vector>

#include "support/outline_reference.h"

namespace {

using telv::image_proc::compute_polygon_perimeter;
using telv::image_proc::convert_polygon_2_f32;
using telv::image_proc::decimate_smooth_polygon;
using telv::image_proc::DoublePoint;
using telv::image_proc::FloatPoint;
using telv::image_proc::FloatPolygon;
using telv::image_proc::get_polygon_bounding_rect;
using telv::image_proc::intersect_segment_with_circle;
using telv::image_proc::IntPoint;
using telv::image_proc::offset_scale_polygon;
using telv::image_proc::polygon_contains_point;
using telv::image_proc::PolygonBoundingRect;
using telv::image_proc::shift_polygon_to_origin;

using IntPolygon = std::vector<IntPoint>;

// kSquare covers 0..2 on both axes; kConcave is an L covering 0..4 with the quadrant x 0..2, y
// 2..4 cut out, so (1, 3) lies in the notch and (3, 3) does not.
const IntPolygon kSquare = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
const IntPolygon kConcave = {{0, 0}, {4, 0}, {4, 4}, {2, 4}, {2, 2}, {0, 2}};

// The rectangle counts corners inclusively, so the 0..2 square is 3 by 3; an empty polygon gives
// all zeros and a single vertex a 1 by 1 rectangle.
TEST(PolygonBoundingRect, CountsCornersHeightBeforeWidth) {
    struct Case {
        IntPolygon polygon;
        PolygonBoundingRect expected;
    };
    // For {(1,2), (5,3), (2,-4)}: x runs 1..5, a width of 5, and y runs -4..3, a height of 8, so
    // the expected {1, -4, 8, 5} holds the height before the width.
    const Case cases[] = {
        {{}, {0, 0, 0, 0}},
        {{{3, 5}}, {3, 5, 1, 1}},
        {kSquare, {0, 0, 3, 3}},
        {{{1, 2}, {5, 3}, {2, -4}}, {1, -4, 8, 5}},
    };
    for (const Case& c : cases) {
        const PolygonBoundingRect r = get_polygon_bounding_rect(c.polygon);
        EXPECT_EQ(r.x, c.expected.x);
        EXPECT_EQ(r.y, c.expected.y);
        EXPECT_EQ(r.height, c.expected.height);
        EXPECT_EQ(r.width, c.expected.width);
    }
    // The pointer form and a polygon whose storage comes from a pool.
    std::pmr::monotonic_buffer_resource pool;
    // A pmr vector checks that the function takes polygons with another allocator; kConcave spans
    // 0..4 on both axes, so both it and the pointer form with all 6 vertices give 5 by 5.
    const std::pmr::vector<IntPoint> pooled(kConcave.begin(), kConcave.end(), &pool);
    const PolygonBoundingRect r = get_polygon_bounding_rect(pooled);
    const PolygonBoundingRect p = get_polygon_bounding_rect(kConcave.data(), 6);
    EXPECT_EQ(r.height, 5);
    EXPECT_EQ(r.width, 5);
    EXPECT_EQ(p.height, r.height);
    EXPECT_EQ(p.width, r.width);
}

// With y growing downward, the square's sides at x = 0 and y = 0 count as inside and those at x =
// 2 and y = 2 as outside, so it holds exactly the pixels 0..1 on each axis.
TEST(PolygonContainsPoint, EvenOddWithLeftAndTopSidesInside) {
    struct Case {
        const IntPolygon* polygon;
        int x, y;
        bool inside;
    };
    // A two-vertex polygon encloses nothing, so even its own end points are outside.
    const IntPolygon two = {{0, 0}, {4, 4}};
    const IntPolygon triangle = {{0, 0}, {4, 0}, {0, 4}};
    const Case cases[] = {
        {&kSquare, 1, 1, true},
        {&kSquare, 0, 1, true},
        {&kSquare, 1, 0, true},
        {&kSquare, 0, 0, true},
        {&kSquare, 2, 1, false},
        {&kSquare, 1, 2, false},
        {&kSquare, 3, 1, false},
        {&kSquare, -1, 1, false},
        {&kConcave, 1, 1, true},
        {&kConcave, 3, 3, true},
        {&kConcave, 1, 3, false},
        {&kConcave, 2, 3, true},
        {&two, 0, 0, false},
        {&two, 4, 4, false},
        {&two, 1, 1, false},
        // On the sloped side x + y = 4: not inside; left of it: inside.
        {&triangle, 2, 2, false},
        {&triangle, 1, 2, true},
        {&triangle, 0, 3, true},
        {&triangle, 3, 0, true},
        {&triangle, 4, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(polygon_contains_point(*c.polygon, c.x, c.y), c.inside)
            << "(" << c.x << "," << c.y << ")";
    }
}

// The crossing number in exact integer arithmetic: sides crossing row y strictly right of x.
bool reference_contains(const IntPolygon& p, int x, int y) {
    // The point is widened to 64 bits before doubling, so 2 * x cannot overflow int for any x.
    return telv::testing::odd_crossings(p, 2 * std::int64_t{x}, 2 * std::int64_t{y}, false);
}

// Vertex counts 0..9 include empty, one- and two-vertex polygons, and the query grid -1..8 reaches
// one step past the 0..7 coordinates on every side; ASSERT stops at the first mismatch.
TEST(PolygonContainsPoint, MatchesExactCrossingNumberOnRandomPolygons) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coordinate(0, 7);
    std::uniform_int_distribution<int> vertices(0, 9);
    for (int trial = 0; trial < 400; ++trial) {
        // The vertex count is drawn first, then both coordinates of each vertex.
        IntPolygon p(vertices(rng));
        for (IntPoint& v : p) v = {coordinate(rng), coordinate(rng)};
        for (int y = -1; y <= 8; ++y) {
            for (int x = -1; x <= 8; ++x) {
                ASSERT_EQ(polygon_contains_point(p, x, y), reference_contains(p, x, y))
                    << "trial " << trial << " point (" << x << "," << y << ")";
            }
        }
    }
}

TEST(PolygonShift, MovesToOriginAndReturnsOffset) {
    IntPolygon points = {{5, 7}, {6, 9}, {8, 7}};
    IntPolygon out;
    // The copying form must run first: the pointer form below shifts points in place, and after
    // that the copy would see a polygon already at the origin and return an offset of zero.
    const IntPoint copied = shift_polygon_to_origin(points, out);
    const IntPoint offset = shift_polygon_to_origin(points.data(), points.size());
    // The offset is the minimum x and minimum y, (5, 7), taken separately, so (6, 9) becomes (1,
    // 2).
    for (const IntPolygon* p : {&points, &out}) {
        ASSERT_EQ(p->size(), 3u);
        EXPECT_EQ((*p)[0].x, 0);
        EXPECT_EQ((*p)[0].y, 0);
        EXPECT_EQ((*p)[1].x, 1);
        EXPECT_EQ((*p)[1].y, 2);
        EXPECT_EQ((*p)[2].x, 3);
        EXPECT_EQ((*p)[2].y, 0);
    }
    for (const IntPoint& o : {offset, copied}) {
        EXPECT_EQ(o.x, 5);
        EXPECT_EQ(o.y, 7);
    }
    // The output starts non-empty to show that an empty input clears it and returns a zero offset.
    IntPolygon empty_out = {{1, 1}};
    const IntPoint none = shift_polygon_to_origin(IntPolygon{}, empty_out);
    EXPECT_TRUE(empty_out.empty());
    EXPECT_EQ(none.x, 0);
    EXPECT_EQ(none.y, 0);
}

TEST(PolygonConvert, IntToNearestFloat) {
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; rounding to
    // nearest-even gives 16777216.
    const IntPolygon in = {{1, -2}, {16777217, 3}};
    FloatPolygon out(2);
    convert_polygon_2_f32(in.data(), out.data(), in.size());
    EXPECT_EQ(out[0].x, 1.0f);
    EXPECT_EQ(out[0].y, -2.0f);
    EXPECT_EQ(out[1].x, 16777216.0f);
    EXPECT_EQ(out[1].y, 3.0f);
}

// With offsets -1 and 2 and scale 0.5, the expected values fit (x + 1) * 0.5 and (y + 2) * 0.5:
// the negative offset acts by its absolute value, so (-3, 0.5) becomes (-1, 1.25).
TEST(PolygonOffsetScale, AbsoluteOffsetsInEveryForm) {
    const FloatPolygon in = {{1.0f, 1.0f}, {-3.0f, 0.5f}};
    const FloatPolygon expected = {{1.0f, 1.5f}, {-1.0f, 1.25f}};
    FloatPolygon in_place = in;
    offset_scale_polygon(in_place, -1.0f, 2.0f, 0.5f);
    const FloatPolygon copy = offset_scale_polygon(in, -1.0f, 2.0f, 0.5f);
    // Seven elements beforehand show that the output form leaves exactly as many vertices as the
    // input.
    FloatPolygon out(7);
    offset_scale_polygon(in, out, -1.0f, 2.0f, 0.5f);
    for (const FloatPolygon* p : {static_cast<const FloatPolygon*>(&in_place), &copy,
                                  static_cast<const FloatPolygon*>(&out)}) {
        ASSERT_EQ(p->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ((*p)[i].x, expected[i].x);
            EXPECT_EQ((*p)[i].y, expected[i].y);
        }
    }
}

// Output i averages vertices 2i-1, 2i and 2i+1, wrapping round, so n vertices give (n+1)/2
// outputs; e.g. the square's first output is ((0+0+3), (3+0+0)) * third = (1, 1). The expected
// sums keep that order and multiply by the float third, so EXPECT_EQ can compare bit for bit.
TEST(PolygonDecimate, MeanOfThreeTimesFloatThird) {
    constexpr float kThird = 0.33333334f;
    struct Case {
        FloatPolygon in;
        FloatPolygon expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{{0, 0}, {3, 0}, {3, 3}, {0, 3}}, {{1, 1}, {2, 2}}},
        {{{2, 5}}, {{((2.0f + 2.0f) + 2.0f) * kThird, ((5.0f + 5.0f) + 5.0f) * kThird}}},
        {{{0, 0}, {1, 0}, {2, 1}, {1, 2}, {0.1f, 1}},
         {{((0.1f + 0.0f) + 1.0f) * kThird, ((1.0f + 0.0f) + 0.0f) * kThird},
          {((1.0f + 2.0f) + 1.0f) * kThird, ((0.0f + 1.0f) + 2.0f) * kThird},
          {((1.0f + 0.1f) + 0.0f) * kThird, ((2.0f + 1.0f) + 0.0f) * kThird}}},
    };
    for (const Case& c : cases) {
        // Four stale vertices show that the output is replaced and resized, down to empty for an
        // empty input.
        FloatPolygon out = {{9, 9}, {9, 9}, {9, 9}, {9, 9}};
        decimate_smooth_polygon(c.in, out);
        const FloatPolygon returned = decimate_smooth_polygon(c.in);
        for (const FloatPolygon* p : {static_cast<const FloatPolygon*>(&out), &returned}) {
            ASSERT_EQ(p->size(), c.expected.size());
            for (std::size_t i = 0; i < p->size(); ++i) {
                EXPECT_EQ((*p)[i].x, c.expected[i].x);
                EXPECT_EQ((*p)[i].y, c.expected[i].y);
            }
        }
    }
}

// The total includes the closing side, so a two-vertex polygon counts its one side twice: 5 + 5 =
// 10.
TEST(PolygonPerimeter, TotalAndClosingSide) {
    struct Case {
        FloatPolygon polygon;
        double total, closing;
    };
    const Case cases[] = {
        {{}, 0.0, 0.0},
        {{{3, 4}}, 0.0, 0.0},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 4.0, 1.0},
        {{{0, 0}, {3, 4}}, 10.0, 5.0},
        // The differences are taken in single precision before widening.
        {{{0.1f, 0}, {0.3f, 0}},
         2.0 * static_cast<double>(0.3f - 0.1f),
         static_cast<double>(0.3f - 0.1f)},
    };
    for (const Case& c : cases) {
        const auto p = compute_polygon_perimeter(c.polygon);
        EXPECT_EQ(p.total, c.total);
        EXPECT_EQ(p.closing, c.closing);
    }
}

// From the origin along x to 10, a unit circle at 5 meets at 4 and 6; centred at the origin only
// (1, 0) is kept, since -1 lies before A. The overload taking a leading false still finds 4 and 6
// on the segment 0..3, which the segment form rejects.
TEST(PolygonCircleIntersection, SegmentAndLine) {
    struct Case {
        bool segment_only;
        double ax, ay, bx, by, qx, qy, r;
        int count;
        std::vector<DoublePoint> points;
    };
    const Case cases[] = {
        {true, 0, 0, 10, 0, 5, 0, 1, 2, {{4, 0}, {6, 0}}},
        {true, 0, 0, 10, 0, 0, 0, 1, 1, {{1, 0}}},
        {true, 0, 0, 10, 0, 0, 1, 1, 1, {{0, 0}, {0, 0}}},  // tangent: both written, one counted
        {true, 0, 0, 3, 0, 5, 0, 1, 0, {}},
        {false, 0, 0, 3, 0, 5, 0, 1, 2, {{4, 0}, {6, 0}}},
        {false, 0, 0, 10, 0, 5, 3, 1, 0, {}},
        {true, 0, 0, 0, 10, 0, 5, 1, 2, {{0, 4}, {0, 6}}},
    };
    for (const Case& c : cases) {
        // Slots start at -1; only as many points as each case lists are checked.
        std::array<DoublePoint, 2> out = {{{-1, -1}, {-1, -1}}};
        const int n = c.segment_only ? intersect_segment_with_circle(out, c.ax, c.ay, c.bx, c.by,
                                                                     c.qx, c.qy, c.r)
                                     : intersect_segment_with_circle(false, out, c.ax, c.ay, c.bx,
                                                                     c.by, c.qx, c.qy, c.r);
        EXPECT_EQ(n, c.count);
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_NEAR(out[i].x, c.points[i].x, 1e-12);
            EXPECT_NEAR(out[i].y, c.points[i].y, 1e-12);
        }
    }
}

// The intersection from its angles alone, as documented, for the segment form: the slow
// reference for the shortcuts that skip the angles.
int reference_intersections(std::array<DoublePoint, 2>& output, double ax, double ay, double bx,
                            double by, double qx, double qy, double radius) {
    // theta is the segment's direction and phi the direction from A to the centre; h is the
    // centre's signed distance from the line and p its projection along it, so the crossings lie
    // at p - m and p + m from A.
    const double theta = std::atan2(by - ay, bx - ax);
    const double phi = std::atan2(qy - ay, qx - ax);
    const double dq = std::sqrt((qx - ax) * (qx - ax) + (qy - ay) * (qy - ay));
    const double db = std::sqrt((bx - ax) * (bx - ax) + (by - ay) * (by - ay));
    const double h = dq * std::sin(theta - phi);
    if (std::fabs(h) > radius) return 0;
    const double m = std::sqrt(radius * radius - h * h);
    const double p = dq * std::cos(theta - phi);
    int accepted = 0;
    for (const double t : {p - m, p + m}) {
        // The negated test also rejects a NaN t, which would fail both comparisons.
        if (!(t >= 0.0 && t <= db)) continue;
        output[accepted++] = {ax + t * std::cos(theta), ay + t * std::sin(theta)};
    }
    // A tangent gives two equal points, both written, but counts as one, as in the table above.
    if (accepted == 2 && m == 0.0) return 1;
    return accepted;
}

// Segments whose ends lie inside the circle, on it or just outside it, circles centred on the
// segment's start (as a resampling walk asks), signed zeros, and radii that are not positive
// or not finite: count and points bit for bit as the angles give them.
TEST(PolygonCircleIntersection, ShortcutsMatchTheAngles) {
    struct Case {
        double ax, ay, bx, by, qx, qy, r;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // just_in puts B a millionth inside the unit circle centred on A.
    const double just_in = 1.0 - 1e-6;
    std::vector<Case> cases = {
        {0, 0, 0.5, 0.5, 0, 0, 1},
        {0, 0, 1, 0, 0, 0, 1},        // B on the circle
        {0, 0, just_in, 0, 0, 0, 1},  // B at the margin
        {0, 0, std::nextafter(just_in, 0.0), 0, 0, 0, 1},
        {0.25, 0, std::nextafter(1.0, 0.0), 0, 0, 0, 1},
        {-0.0, 0, 0.5, 0.5, 0, 0, 1},  // Q - A is +0 - -0
        {0, -0.0, -0.5, 0, 0, 0, 1},
        {0, 0, -0.0, -0.5, -0.0, 0, 1},  // Q - A is -0 - +0: phi is pi
        {0, 0, 0, 0, 0, 0, 1},           // a point segment
        {0, 0, 0.5, 0, 0, 0, 0},
        {0, 0, 0.5, 0, 0, 0, -1},
        {0, 0, 0.5, 0, 0.2, 0, -1},
        {0, 0, 0.5, 0, 0.2, 0, nan},
        {0, 0, 0.5, 0, 0.2, 0, inf},
        {0, 0, 0.5, 0, 0, 0, 1e300},
        {inf, 0, 0.5, 0, inf, 0, 1},
        {nan, 0, 0.5, 0, nan, 0, 1},
        {1e6, 1e6, 1e6 + 0.5, 1e6 + 0.25, 1e6, 1e6, 1},
    };
    // A lattice of quarter pixels, as outlines and their walks produce, with the centre on the
    // start in a third of the draws.
    std::mt19937 rng(7);
    // Coordinates -12..12 over 4 give quarter steps from -3 to 3; pick below 2 centres the circle
    // on A in 2 of 6 draws, and pick % 5 maps both 0 and 5 to radius 0.5.
    std::uniform_int_distribution<int> coord(-12, 12);
    std::uniform_int_distribution<int> pick(0, 5);
    const double radii[] = {0.5, 1.0, 1.5, 2.0, 0.7};
    for (int k = 0; k < 20000; ++k) {
        const double ax = coord(rng) / 4.0, ay = coord(rng) / 4.0;
        const double bx = coord(rng) / 4.0, by = coord(rng) / 4.0;
        const bool centred = pick(rng) < 2;
        const double qx = centred ? ax : coord(rng) / 4.0;
        const double qy = centred ? ay : coord(rng) / 4.0;
        cases.push_back({ax, ay, bx, by, qx, qy, radii[pick(rng) % 5]});
    }
    // After 11 mismatches the loop stops, so one broken shortcut does not flood the log.
    int shortcut_misses = 0;
    for (const Case& c : cases) {
        std::array<DoublePoint, 2> got = {{{-7, -7}, {-7, -7}}};
        std::array<DoublePoint, 2> want = got;
        const int n = intersect_segment_with_circle(got, c.ax, c.ay, c.bx, c.by, c.qx, c.qy, c.r);
        const int expected = reference_intersections(want, c.ax, c.ay, c.bx, c.by, c.qx, c.qy, c.r);
        // memcmp compares raw bytes, so signed zeros and NaNs must match exactly, and so must the
        // slots left at -7 that neither side wrote.
        const bool same = n == expected && std::memcmp(got.data(), want.data(), sizeof got) == 0;
        shortcut_misses += same ? 0 : 1;
        EXPECT_TRUE(same) << "A (" << c.ax << ", " << c.ay << ") B (" << c.bx << ", " << c.by
                          << ") Q (" << c.qx << ", " << c.qy << ") r " << c.r << ": " << n << " vs "
                          << expected;
        if (shortcut_misses > 10) break;
    }
}

}  // namespace
