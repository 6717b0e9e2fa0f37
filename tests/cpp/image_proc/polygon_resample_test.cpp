// Polygon resampling: the worked squares and polyline, smoothing, tuning of a negative interval,
// the refusal of tiny intervals, short inputs, and what sets the three forms apart.

#include "image_proc/polygon_resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"

namespace {

using telv::image_proc::FloatPoint;
using telv::image_proc::FloatPolygon;
using telv::image_proc::get_interpolated_polygon;
using telv::image_proc::InterpolationWorkspace;

const FloatPolygon kSquare = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
const FloatPolygon kPolyline = {{0, 0}, {10, 0}, {10, 10}};
const FloatPolygon kCorners = {{0, 0}, {3, 0}, {3, 3}, {0, 3}};
constexpr int kClosed = 2;
constexpr int kOpen = 6;

// Vertices as (x, y) pairs, which compare and print.
std::vector<std::pair<float, float>> xy(const FloatPolygon& p) {
    std::vector<std::pair<float, float>> pairs;
    for (const FloatPoint& v : p) pairs.emplace_back(v.x, v.y);
    return pairs;
}

double distance(FloatPoint a, FloatPoint b) { return std::hypot(b.x - a.x, b.y - a.y); }

void expect_near(const FloatPolygon& actual, const FloatPolygon& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, tolerance) << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, tolerance) << i;
    }
}

FloatPolygon resample(const FloatPolygon& input, bool smooth, int roi_type, double interval) {
    InterpolationWorkspace workspace;
    FloatPolygon output = {{-1, -1}};
    workspace.get_interpolated_polygon_impl(input, output, smooth, roi_type, interval);
    return output;
}

// The unit-step walk round the 10 x 10 square: every corner point of the perimeter, then the
// start again (reached on the closing side, up to rounding).
FloatPolygon unit_square_walk() {
    FloatPolygon p;
    for (int i = 0; i < 10; ++i) p.push_back({float(i), 0});
    for (int i = 0; i < 10; ++i) p.push_back({10, float(i)});
    for (int i = 10; i > 0; --i) p.push_back({float(i), 10});
    for (int i = 10; i >= 0; --i) p.push_back({0, float(i)});
    return p;
}

TEST(PolygonResampleTest, WalksAtTheInterval) {
    expect_near(resample(kSquare, false, kClosed, 1.0), unit_square_walk(), 1e-5);

    const FloatPolygon quarter = resample(kSquare, false, kClosed, 2.5);
    ASSERT_EQ(quarter.size(), 17u);
    for (std::size_t i = 1; i < quarter.size(); ++i) {
        EXPECT_NEAR(distance(quarter[i - 1], quarter[i]), 2.5, 1e-5) << i;
    }

    // 3 does not divide the perimeter: the closing gap is what is left.
    const FloatPolygon threes = resample(kSquare, false, kClosed, 3.0);
    ASSERT_EQ(threes.size(), 13u);
    expect_near(FloatPolygon(threes.begin(), threes.begin() + 5),
                {{0, 0}, {3, 0}, {6, 0}, {9, 0}, {10, 2.828427f}}, 1e-5);
    expect_near({threes.back()}, {{0, 1.267454f}}, 1e-5);

    const FloatPolygon line = resample(kPolyline, false, kOpen, 1.0);
    ASSERT_EQ(line.size(), 21u);
    expect_near({line.back()}, {{10, 10}}, 1e-5);
}

TEST(PolygonResampleTest, NegativeIntervalTunesTheLastGap) {
    const FloatPolygon square = resample(kSquare, false, kClosed, -3.0);
    ASSERT_EQ(square.size(), 13u);
    for (std::size_t i = 1; i < square.size(); ++i) {
        EXPECT_NEAR(distance(square[i - 1], square[i]), 2.8219, 1e-4) << i;
    }
    const double closing = distance(square.back(), square.front());
    EXPECT_NEAR(closing, 2.7988, 1e-4);
    EXPECT_LT(std::abs(closing - distance(square[0], square[1])), 0.05);

    // An adjusted open path keeps its end vertex.
    const FloatPolygon line = resample(kPolyline, false, kOpen, -1.0);
    ASSERT_EQ(line.size(), 22u);
    expect_near({line[20], line[21]}, {{10, 9.110576f}, {10, 10}}, 1e-5);
}

// A refused interval hands back the working copy, smoothed when asked: what the walk would
// start from.
TEST(PolygonResampleTest, SmoothingAndTinyIntervals) {
    struct Case {
        const char* name;
        int roi_type;
        double interval;
        const char* shown;
        FloatPolygon expected;
    };
    const Case cases[] = {
        {"closed smoothable",
         4,
         0.005,
         "0.005",
         {{0.6666667f, 1.3333334f}, {2, 1}, {3, 3}, {1.2222223f, 2.4444447f}}},
        {"open smoothable", 7, -0.005, "0.005", {{0, 0}, {2, 1}, {3, 3}, {0, 3}}},
        {"not smoothable", kClosed, 0.0, "0", kCorners},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        telv::testing::LogCapture log;
        EXPECT_EQ(xy(resample(kCorners, true, c.roi_type, c.interval)), xy(c.expected));
        EXPECT_EQ(log.text(), std::string("error|get_interpolated_polygon_impl|Interval must >= "
                                          "0.01,bug got ") +
                                  c.shown + "\n");
        log.clear();
        FloatPolygon work;
        FloatPolygon output;
        get_interpolated_polygon(kCorners, work, output, true, c.roi_type, c.interval);
        EXPECT_EQ(xy(output), xy(c.expected));
        EXPECT_EQ(xy(work), xy(c.expected));
        EXPECT_EQ(xy(get_interpolated_polygon(kCorners, true, c.roi_type, c.interval)),
                  xy(c.expected));
        EXPECT_TRUE(log.contains("error|get_interpolated_polygon|Interval must >= 0.01"))
            << log.text();
    }
}

// Inputs of fewer than three vertices come back as they are; the two forms with their own
// buffers smooth a two-vertex input of a smoothable closed type first.
TEST(PolygonResampleTest, ShortInputs) {
    const FloatPolygon two = {{0, 0}, {3, 3}};
    const FloatPolygon smoothed_two = {{2, 2}, {2.3333335f, 2.3333335f}};
    struct Case {
        FloatPolygon input;
        bool smooth;
        int roi_type;
        FloatPolygon workspace_form;
        FloatPolygon other_forms;
    };
    const Case cases[] = {
        {two, false, 3, two, two}, {two, true, 3, two, smoothed_two},
        {two, true, 7, two, two},  {{{4, 5}}, true, 3, {{4, 5}}, {{4, 5}}},
        {{}, true, 3, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.size());
        telv::testing::LogCapture log;
        EXPECT_EQ(xy(resample(c.input, c.smooth, c.roi_type, 1.0)), xy(c.workspace_form));
        EXPECT_EQ(xy(get_interpolated_polygon(c.input, c.smooth, c.roi_type, 1.0)),
                  xy(c.other_forms));
        FloatPolygon work;
        FloatPolygon output = {{9, 9}};
        get_interpolated_polygon(c.input, work, output, c.smooth, c.roi_type, 1.0);
        EXPECT_EQ(xy(output), xy(c.other_forms));
        EXPECT_EQ(log.text(), "");
    }
}

// The form that builds its path in the output keeps an open path's end whatever the sign of
// the interval, and drops a closed polygon's closing copy; the workspace form and the
// new-polygon form give the same vertices.
TEST(PolygonResampleTest, FormsDifferOnlyWhereDescribed) {
    FloatPolygon work;
    FloatPolygon output;
    get_interpolated_polygon(kPolyline, work, output, false, kOpen, 1.0);
    ASSERT_EQ(output.size(), 22u);
    EXPECT_EQ(xy({output[20]}), xy({output[21]}));
    EXPECT_EQ(xy(work), xy(kPolyline));

    get_interpolated_polygon(kSquare, work, output, false, kClosed, 3.0);
    expect_near(output, resample(kSquare, false, kClosed, 3.0), 1e-5);

    const FloatPolygon blob = {{0.5f, 0.25f}, {7.75f, 1}, {12, 6.5f}, {6, 13}, {-2, 9}};
    for (const double interval : {0.5, 2.0, -1.5}) {
        for (const int roi_type : {kClosed, 4, kOpen, 7}) {
            SCOPED_TRACE(testing::Message() << interval << " type " << roi_type);
            EXPECT_EQ(xy(get_interpolated_polygon(blob, true, roi_type, interval)),
                      xy(resample(blob, true, roi_type, interval)));
        }
    }
}

// The workspace keeps only capacity between calls: the same call gives the same polygon.
TEST(PolygonResampleTest, WorkspaceIsReusable) {
    InterpolationWorkspace workspace;
    FloatPolygon first;
    FloatPolygon again;
    workspace.get_interpolated_polygon_impl(kSquare, first, false, kClosed, -3.0);
    workspace.get_interpolated_polygon_impl(kPolyline, again, false, kOpen, 1.0);
    workspace.get_interpolated_polygon_impl(kSquare, again, false, kClosed, -3.0);
    EXPECT_EQ(xy(again), xy(first));
    EXPECT_GE(workspace.path.capacity(), first.size());
}

}  // namespace
