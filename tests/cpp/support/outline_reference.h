#pragma once

// Small images drawn as text and slow, obvious references for the outline, fill and labelling
// tests: breadth-first components on a pixel grid, and the pixels an outer outline must enclose.

#include <cstddef>
#include <cstdint>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/mat.h"

namespace telv::testing {

using core::mat::GenericCoordinate2d;
using core::mat::ImageMat;
using core::mat::LayoutRight;

using Corner = GenericCoordinate2d<int>;
using Corners = std::vector<Corner>;

// One character per pixel: '#' is 255, '.' is 0, a digit d is d, a letter a..z is 10..35.
inline int glyph_value(char c) {
    if (c == '#') return 255;
    if (c == '.') return 0;
    if (c >= '0' && c <= '9') return c - '0';
    return 10 + (c - 'a');
}

template <typename T>
ImageMat<T> draw(const std::vector<std::string>& rows, std::uint8_t layout = LayoutRight) {
    const int h = static_cast<int>(rows.size());
    const int w = h == 0 ? 0 : static_cast<int>(rows[0].size());
    ImageMat<T> m(h, w, 1, layout);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at(y, x) = static_cast<T>(glyph_value(rows[y][x]));
    return m;
}

// A height x width 0/1 grid, row-major.
struct Grid {
    int height = 0;
    int width = 0;
    std::vector<std::uint8_t> cells;

    Grid(int h, int w) : height(h), width(w), cells(static_cast<std::size_t>(h) * w, 0) {}
    bool in(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    std::uint8_t& at(int x, int y) { return cells[static_cast<std::size_t>(y) * width + x]; }
    std::uint8_t at(int x, int y) const { return cells[static_cast<std::size_t>(y) * width + x]; }
    bool operator==(const Grid& o) const {
        return height == o.height && width == o.width && cells == o.cells;
    }
};

// '#' cells set, any other character clear.
inline Grid grid_of(const std::vector<std::string>& rows) {
    Grid g(static_cast<int>(rows.size()), rows.empty() ? 0 : static_cast<int>(rows[0].size()));
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) g.at(x, y) = rows[y][x] == '#';
    return g;
}

// The grid's cell values as a one-channel image, each multiplied by `scale`.
template <typename T>
ImageMat<T> image_of(const Grid& g, int scale = 1, std::uint8_t layout = LayoutRight) {
    ImageMat<T> m(g.height, g.width, 1, layout);
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) m.at(y, x) = static_cast<T>(g.at(x, y) * scale);
    return m;
}

// Whether an odd number of the polygon's sides cross the horizontal line through the point
// (X / 2, Y / 2) right of it (at or right of it with `count_on_side`), in exact arithmetic. A
// side counts for the rows from its lower y up to, not including, its upper y.
inline bool odd_crossings(const std::vector<Corner>& p, std::int64_t X, std::int64_t Y,
                          bool count_on_side) {
    if (p.size() < 3) return false;
    bool odd = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Corner a = p[i];
        const Corner b = p[(i + 1) % p.size()];
        if (a.y == b.y) continue;
        const Corner lo = a.y < b.y ? a : b;
        const Corner hi = a.y < b.y ? b : a;
        if (Y < 2 * std::int64_t{lo.y} || Y >= 2 * std::int64_t{hi.y}) continue;
        const std::int64_t dy = hi.y - lo.y;
        const std::int64_t dx = hi.x - lo.x;
        // 2 * crossing = 2 * lo.x + (Y - 2 * lo.y) * dx / dy, against X, times dy > 0.
        const std::int64_t crossing = 2 * lo.x * dy + (Y - 2 * std::int64_t{lo.y}) * dx;
        if (count_on_side ? crossing >= X * dy : crossing > X * dy) odd = !odd;
    }
    return odd;
}

// A random 0/1 grid with about `density` of its cells set.
inline Grid random_grid(std::mt19937& rng, int h, int w, double density) {
    Grid g(h, w);
    std::bernoulli_distribution bit(density);
    for (auto& c : g.cells) c = bit(rng) ? 1 : 0;
    return g;
}

// The cells of `g` connected to (x0, y0), 4- or 8-wise, through cells for which
// `member(value)` holds; (x0, y0) itself is always taken.
template <typename Member>
Grid component_where(const Grid& g, int x0, int y0, bool eight, Member member) {
    Grid out(g.height, g.width);
    std::queue<std::pair<int, int>> todo;
    todo.push({x0, y0});
    out.at(x0, y0) = 1;
    while (!todo.empty()) {
        const auto [x, y] = todo.front();
        todo.pop();
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                if ((dx == 0 && dy == 0) || (!eight && dx != 0 && dy != 0)) continue;
                const int nx = x + dx;
                const int ny = y + dy;
                if (g.in(nx, ny) && member(g.at(nx, ny)) && !out.at(nx, ny)) {
                    out.at(nx, ny) = 1;
                    todo.push({nx, ny});
                }
            }
        }
    }
    return out;
}

// The cells of `g` that equal g(x0, y0) and connect to it.
inline Grid component(const Grid& g, int x0, int y0, bool eight) {
    const std::uint8_t v = g.at(x0, y0);
    return component_where(g, x0, y0, eight, [v](std::uint8_t c) { return c == v; });
}

// The pixels enclosed by the outer outline of `region`: the region and its holes, i.e.
// everything the outside cannot reach through non-region cells. A region traced 4-connected
// leaks to the outside through its diagonal contacts, so the outside spreads 8-connected then,
// and 4-connected for an 8-connected region.
inline Grid filled(const Grid& region, bool region_eight) {
    // One ring of outside cells around the image.
    Grid framed(region.height + 2, region.width + 2);
    for (int y = 0; y < region.height; ++y)
        for (int x = 0; x < region.width; ++x) framed.at(x + 1, y + 1) = region.at(x, y);
    const Grid reach = component(framed, 0, 0, !region_eight);
    Grid out(region.height, region.width);
    for (int y = 0; y < region.height; ++y)
        for (int x = 0; x < region.width; ++x) out.at(x, y) = reach.at(x + 1, y + 1) ? 0 : 1;
    return out;
}

// Components of the set cells numbered 1, 2, ... in raster order of their first cell.
inline std::vector<int> reference_labels(const Grid& g, bool eight) {
    std::vector<int> labels(g.cells.size(), 0);
    int next = 0;
    for (int y = 0; y < g.height; ++y) {
        for (int x = 0; x < g.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * g.width + x;
            if (!g.at(x, y) || labels[i] != 0) continue;
            ++next;
            const Grid c = component(g, x, y, eight);
            for (std::size_t k = 0; k < c.cells.size(); ++k)
                if (c.cells[k]) labels[k] = next;
        }
    }
    return labels;
}

// What an outline extraction must return for `g`: scanning in raster order, every cell not
// covered by an earlier result for which `starts(value)` holds gives the filled region of the
// cells connected to it through `joins(start value, value)`; the results in order.
template <typename Starts, typename Joins>
std::vector<Grid> reference_outlines(const Grid& g, bool eight, Starts starts, Joins joins) {
    std::vector<Grid> results;
    Grid covered(g.height, g.width);
    for (int y = 0; y < g.height; ++y) {
        for (int x = 0; x < g.width; ++x) {
            const std::uint8_t v = g.at(x, y);
            if (covered.at(x, y) || !starts(v)) continue;
            const Grid region =
                component_where(g, x, y, eight, [&](std::uint8_t c) { return joins(v, c); });
            results.push_back(filled(region, eight));
            for (std::size_t i = 0; i < covered.cells.size(); ++i)
                covered.cells[i] |= results.back().cells[i];
        }
    }
    return results;
}

// Two closed corner sequences that list the same corners in the same cyclic order.
inline bool same_cycle(const Corners& a, const Corners& b) {
    if (a.size() != b.size()) return false;
    const std::size_t n = a.size();
    if (n == 0) return true;
    for (std::size_t shift = 0; shift < n; ++shift) {
        bool all = true;
        for (std::size_t i = 0; i < n && all; ++i) {
            all = a[(i + shift) % n].x == b[i].x && a[(i + shift) % n].y == b[i].y;
        }
        if (all) return true;
    }
    return false;
}

inline std::string to_string(const Corners& c) {
    std::string s;
    for (const Corner& p : c) s += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
    return s;
}

}  // namespace telv::testing
