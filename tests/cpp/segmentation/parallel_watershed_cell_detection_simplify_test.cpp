/*
 * Checks the area-based polygon simplifier against fixed expected outlines and against a slow
 * reference that follows the same rules. The rules are: drop consecutive repeats and a closing
 * copy of the first vertex, then keep removing the vertex whose triangle with its live neighbours
 * has the least area. Removal goes on while that vertex's height over its neighbours' base does
 * not exceed the tolerance and more than three vertices remain. Small fixed cases pin the edge
 * behaviour, a huge tolerance shows the three-vertex floor, and random half-pixel outlines compare
 * a reused simplifier with the reference vertex for vertex.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "parallel_watershed_cell_detection_extraction_detail.h"

namespace {

using namespace telv::segmentation::parallel_watershed_cell_detection;
using telv::segmentation::watershed_cell_detection::FloatPolygon;

std::vector<std::pair<float, float>> pairs(const FloatPolygon& p) {
    std::vector<std::pair<float, float>> out;
    for (const auto& v : p) out.emplace_back(v.x, v.y);
    return out;
}

// A slow, obvious version: areas recomputed from the current neighbours at every step, the
// candidate order kept as a plain index array swapped the same way.
FloatPolygon reference_simplify(const FloatPolygon& in, float tolerance) {
    // Zero or one vertex is returned unchanged; a single vertex would otherwise equal itself as
    // first and last and be popped below.
    if (in.size() <= 1) return in;
    FloatPolygon v{in[0]};
    for (std::size_t i = 1; i < in.size(); ++i)
        if (!(in[i].x == in[i - 1].x && in[i].y == in[i - 1].y)) v.push_back(in[i]);
    // The closing test looks at the input's ends, not at v: two equal vertices {(2,2),(2,2)} dedup
    // to one vertex, which is then popped, giving the empty outline the cases expect.
    if (in.back().x == in.front().x && in.back().y == in.front().y) v.pop_back();
    const std::size_t n = v.size();
    // Three or fewer vertices are already the floor the removal loop keeps, so no height is
    // tested.
    if (n <= 3) return v;
    std::vector<bool> alive(n, true);
    // Steps round the ring in direction step, skipping removed vertices; at least three stay
    // alive, so the loop always finds one.
    const auto neighbour = [&](std::size_t i, int step) {
        std::size_t j = i;
        do j = (j + n + step) % n;
        while (!alive[j]);
        return j;
    };
    // Half the absolute shoelace value of the triangle of i and its live neighbours, recomputed on
    // every call so each removal changes the areas beside it.
    const auto area = [&](std::size_t i) {
        const auto& a = v[neighbour(i, -1)];
        const auto& b = v[i];
        const auto& c = v[neighbour(i, +1)];
        return std::fabs(((b.y - c.y) * a.x + (c.y - a.y) * b.x) + (a.y - b.y) * c.x) * 0.5f;
    };
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    const std::size_t keep = 3;
    // Selection sort over the slots not yet taken: the smallest current area is swapped into slot
    // r, and the strict comparison keeps the earliest slot on ties, which is the tie order the
    // real simplifier must match.
    for (std::size_t r = 0; r < n; ++r) {
        std::size_t best = r;
        for (std::size_t i = r + 1; i < n; ++i)
            if (area(order[i]) < area(order[best])) best = i;
        std::swap(order[r], order[best]);
        const std::size_t k = order[r];
        const auto& p = v[neighbour(k, -1)];
        const auto& q = v[neighbour(k, +1)];
        const float base = std::sqrt((q.x - p.x) * (q.x - p.x) + (q.y - p.y) * (q.y - p.y));
        // Height is 2 * area / base: for (2,-1) between (0,0) and (4,0) the area is 2 and the base
        // 4, so the height is exactly 1.0; the 1e-9 keeps a zero base from dividing by zero.
        const float height = static_cast<float>(2.0 * area(k) / static_cast<float>(base + 1e-9));
        // A height equal to the tolerance is removed; the first candidate above it stops all
        // removal, even if a later candidate with a larger area would have a smaller height.
        if (height > tolerance) break;
        alive[k] = false;
        // Stops once three vertices remain: in the thin 2 by 1 outline with tolerance 5, three of
        // the six are removed and a triangle is left.
        if (n - (r + 1) <= keep) break;
    }
    FloatPolygon out;
    for (std::size_t i = 0; i < n; ++i)
        if (alive[i]) out.push_back(v[i]);
    return out;
}

FloatPolygon simplify(const FloatPolygon& in, float tolerance) {
    PolygonSimplifier s;
    // Seeded with a stray vertex so the comparisons show the output is replaced, not appended to.
    FloatPolygon out = {{7, 7}};
    s.simplify_polygon_by_area(in, out, tolerance);
    return out;
}

FloatPolygon circle(int n, float radius) {
    FloatPolygon p;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        p.push_back(
            {static_cast<float>(radius * std::cos(a)), static_cast<float>(radius * std::sin(a))});
    }
    return p;
}

TEST(PolygonSimplifierTest, SmallAndDegenerateInputs) {
    struct Case {
        const char* name;
        FloatPolygon in;
        float tolerance;
        FloatPolygon out;
    };
    const std::vector<Case> cases = {
        {"square with its closing copy",
         {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}},
         1.0f,
         {{0, 0}, {4, 0}, {4, 4}, {0, 4}}},
        {"two distinct vertices", {{1, 1}, {3, 2}}, 1.0f, {{1, 1}, {3, 2}}},
        {"triangle with its closing copy",
         {{0, 0}, {5, 0}, {0, 5}, {0, 0}},
         100.0f,
         {{0, 0}, {5, 0}, {0, 5}}},
        {"two equal vertices", {{2, 2}, {2, 2}}, 1.0f, {}},
        {"one vertex", {{2, 3}}, 1.0f, {{2, 3}}},
        {"nothing", {}, 1.0f, {}},
        {"consecutive duplicates",
         {{0, 0}, {0, 0}, {4, 0}, {4, 4}, {4, 4}, {0, 4}},
         1.0f,
         {{0, 0}, {4, 0}, {4, 4}, {0, 4}}},
        // (2, 1) sits exactly 1.0 above the base (0, 0)-(4, 0): removed, the test is strict.
        {"height equal to the tolerance",
         {{0, 0}, {2, -1}, {4, 0}, {4, 4}, {0, 4}},
         1.0f,
         {{0, 0}, {4, 0}, {4, 4}, {0, 4}}},
        {"height above the tolerance",
         {{0, 0}, {2, -1}, {4, 0}, {4, 4}, {0, 4}},
         0.99f,
         {{0, 0}, {2, -1}, {4, 0}, {4, 4}, {0, 4}}},
        // Every height is within the tolerance all the way down: a triangle stays.
        {"thin outline keeps a triangle",
         {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}},
         5.0f,
         {{0, 0}, {2, 1}, {0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairs(simplify(c.in, c.tolerance)), pairs(c.out));
        EXPECT_EQ(pairs(reference_simplify(c.in, c.tolerance)), pairs(c.out));
    }
}

TEST(PolygonSimplifierTest, AnyToleranceLeavesATriangle) {
    // The largest tolerance a factor can ask for covers every height of these rings.
    for (const int n : {4, 5, 99, 250, 500})
        EXPECT_EQ(simplify(circle(n, 50.0f), std::numeric_limits<float>::max()).size(), 3u) << n;
}

TEST(PolygonSimplifierTest, MatchesTheSlowReferenceOnOutlines) {
    // Random staircase outlines: integer corners give many equal areas, so the tie order is
    // exercised; a reused simplifier must give the same as a fresh one.
    std::mt19937 rng(12345);
    PolygonSimplifier reused;
    for (int trial = 0; trial < 300; ++trial) {
        // Rings of 4 to 183 vertices with radius 3 to 42, snapped to a half-pixel grid; small
        // rings with many vertices snap neighbours onto the same point, which exercises the
        // duplicate removal.
        const int n = 4 + static_cast<int>(rng() % 180);
        FloatPolygon p = circle(n, 3.0f + static_cast<float>(rng() % 40));
        for (auto& v : p) {
            v.x = std::round(v.x * 2.0f) * 0.5f;
            v.y = std::round(v.y * 2.0f) * 0.5f;
        }
        // Half the trials close the ring with a copy of its first vertex.
        if (rng() % 2) p.push_back(p.front());
        // Tolerances of 0 to 1.75 in steps of 0.25; at 0, only vertices with zero height, on a
        // straight run, can go.
        const float tolerance = 0.25f * static_cast<float>(rng() % 8);
        FloatPolygon out;
        reused.simplify_polygon_by_area(p, out, tolerance);
        ASSERT_EQ(pairs(out), pairs(reference_simplify(p, tolerance))) << "trial " << trial;
    }
}

}  // namespace
