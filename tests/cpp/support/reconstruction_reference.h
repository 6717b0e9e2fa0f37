#pragma once

// Reconstruction by dilation the slow way: every pixel of `marker` is raised to
// min(largest 8-neighbour, mask) until nothing changes. Row-major planes of h x w.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace telv::testing {

inline std::vector<float> reference_reconstruction(std::vector<float> marker,
                                                   const std::vector<float>& mask, int h, int w) {
    for (bool changed = true; changed;) {
        changed = false;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                float& v = marker[static_cast<std::size_t>(y) * w + x];
                float m = -std::numeric_limits<float>::infinity();
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int yy = y + dy, xx = x + dx;
                        if ((dy || dx) && yy >= 0 && yy < h && xx >= 0 && xx < w) {
                            m = std::max(m, marker[static_cast<std::size_t>(yy) * w + xx]);
                        }
                    }
                }
                const float candidate = std::min(m, mask[static_cast<std::size_t>(y) * w + x]);
                if (candidate > v) {
                    v = candidate;
                    changed = true;
                }
            }
        }
    }
    return marker;
}

}  // namespace telv::testing
