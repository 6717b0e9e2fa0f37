#pragma once

// The particle growth of the maxima finder the slow, obvious way: level by level from 254 down,
// every pass asks every waiting pixel of the level for its 255 neighbours on a copy of the image
// taken before the pass. Row-major h x w bytes; 255 particle, 0 background, 1 to 254 levels.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telv::testing {

namespace particle_growth {

constexpr int kDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int kDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kPassOrder[8] = {7, 3, 1, 5, 0, 4, 2, 6};

// Whether (x, y) may grow in direction d: its neighbour on the opposite side is 255, and its 255
// neighbours (each side one widened to its two corners) form one group around it.
inline bool grows(const std::vector<std::uint8_t>& img, int h, int w, int x, int y, int d) {
    bool set[8];
    for (int k = 0; k < 8; ++k) {
        const int nx = x + kDx[k], ny = y + kDy[k];
        set[k] = nx >= 0 && ny >= 0 && nx < w && ny < h &&
                 img[static_cast<std::size_t>(ny) * w + nx] == 255;
    }
    if (!set[(d + 4) % 8]) return false;
    bool ring[8];
    for (int k = 0; k < 8; ++k) ring[k] = set[k];
    for (int k = 0; k < 8; k += 2) {
        if (set[k]) ring[(k + 1) % 8] = ring[(k + 7) % 8] = true;
    }
    int changes = 0;
    for (int k = 0; k < 8; ++k) changes += ring[k] != ring[(k + 1) % 8];
    return changes < 4;
}

inline bool touches_background(const std::vector<std::uint8_t>& img, int h, int w, int x, int y) {
    if (x == 0 || y == 0 || x == w - 1 || y == h - 1) return true;
    for (int k = 0; k < 8; ++k) {
        if (img[static_cast<std::size_t>(y + kDy[k]) * w + x + kDx[k]] == 0) return true;
    }
    return false;
}

}  // namespace particle_growth

inline std::vector<std::uint8_t> reference_particle_growth(std::vector<std::uint8_t> img, int h,
                                                           int w) {
    using namespace particle_growth;
    struct Pixel {
        int x, y;
    };
    std::vector<Pixel> waiting[256];
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int v = img[static_cast<std::size_t>(y) * w + x];
            if (v != 0 && v != 255) waiting[v].push_back({x, y});
        }
    }
    for (int level = 254; level >= 1; --level) {
        std::vector<Pixel>& run = waiting[level];
        if (run.empty()) continue;
        int idle = 0;
        for (int pass = 0;; ++pass) {
            const std::vector<std::uint8_t> before = img;
            std::vector<Pixel> kept;
            for (const Pixel& p : run) {
                if (grows(before, h, w, p.x, p.y, kPassOrder[pass % 8])) {
                    img[static_cast<std::size_t>(p.y) * w + p.x] = 255;
                } else {
                    kept.push_back(p);
                }
            }
            const bool changed = kept.size() != run.size();
            run.swap(kept);
            if (run.empty()) break;
            if (changed) {
                idle = 1;
            } else if (idle > 7) {
                break;
            } else {
                ++idle;
            }
        }
        if (run.empty() || level == 1) continue;
        // What is left waits at the next level with pixels, when a lower level can reach it.
        int next = level - 1;
        while (next > 1 && waiting[next].empty()) --next;
        for (const Pixel& p : run) {
            if (touches_background(img, h, w, p.x, p.y)) waiting[next].push_back(p);
        }
    }
    return img;
}

}  // namespace telv::testing
