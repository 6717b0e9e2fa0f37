// The search for local maxima and their analysis within the noise tolerance.

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "core/simd.h"
#include "find_maximum_detail.h"

namespace telv::image_proc::detail {
namespace {

// The float or vector of floats at p (a reference keeps a 32-byte vector off the call ABI).
template <typename V>
[[gnu::always_inline]] inline void load_at(V& v, const float* p) noexcept {
    if constexpr (std::is_same_v<V, float>) {
        v = *p;
    } else {
        core::simd::load_into(v, p);
    }
}

// The corrected height of a pixel off the border whose value is not 0, from the opposite pairs
// of its neighbours (`up` and `right` the element offsets of those two neighbours). V is float
// or a vector of floats at contiguous pixels: the formula runs lane by lane with the operations
// of the scalar form in the same order, so that both give the same bits.
template <typename V>
[[gnu::always_inline]] inline void ridge_of(V& out, const float* p, std::ptrdiff_t up,
                                            std::ptrdiff_t right) noexcept {
    constexpr float kDiagonalStep = 1.4142135f;
    // Opposite pairs (up, down), (up-right, down-left), (left, right), (up-left, down-right).
    const std::ptrdiff_t pairs[4] = {up, up + right, -right, up - right};
    constexpr float kSteps[4] = {1.0f, kDiagonalStep, 1.0f, kDiagonalStep};
    V v;
    load_at(v, p);
    V h = v + 0.70710677f;
    decltype(v < v) ridge{};
    for (int k = 0; k < 4; ++k) {
        V a;
        V b;
        load_at(a, p + pairs[k]);
        load_at(b, p - pairs[k]);
        const decltype(v < v) between = (v >= a) & (v >= b);
        // The mean of a pair the pixel tops, else the lower of the two (as std::min).
        const V d = between ? (a + b) * 0.5f : (b < a ? b : a);
        const V stepped = d + kSteps[k];
        h = stepped < h ? stepped : h;
        ridge |= between;
    }
    out = ridge ? h : v;
}

inline float ridge_height(const float* p, std::ptrdiff_t up, std::ptrdiff_t right) noexcept {
    float h = 0.0f;
    ridge_of(h, p, up, right);
    return h;
}

// The height the analysis compares and orders pixels by, read from a plane of precomputed
// heights (raster order) when there is one.
class Heights {
public:
    Heights(const ImageMat<float>& map, bool is_edm, const float* plane = nullptr)
        : map_(map), width_(map.width), is_edm_(is_edm), plane_(plane) {}
    float operator()(int x, int y) const {
        if (plane_ != nullptr) return plane_[std::ptrdiff_t{y} * width_ + x];
        return is_edm_ ? interpolated_edm_height(x, y, map_) : map_.at(y, x);
    }
    const float* plane() const noexcept { return plane_; }

private:
    const ImageMat<float>& map_;
    int width_;  // a copy: the map's own field would be read again after every byte store
    bool is_edm_;
    const float* plane_;
};

// The number of pixels from column x of a contiguous row on that equal `value`, up to `end`:
// most of a distance map is background, and the search passes it by.
int run_of(const float* row, int x, int end, float value) noexcept {
    return core::simd::end_of_run(row, x, end, value) - x;
}

// The end of the columns from 1 on that the row loops below cover with whole vectors of the
// width run_vectorised picks, short of the last column.
int vector_end(int width) noexcept {
    const int lanes = core::simd::run_vectorised_lanes<float>();
    return 1 + (width - 2) / lanes * lanes;
}

// The corrected heights of columns [1, end) of a contiguous map row off the border, a vector at
// a time (end - 1 a multiple of the lanes); vectors of background alone keep their values.
struct HeightsRowLoop {
    template <int kBytes>
    TELV_VECTOR_LOOP void run(const float* row, std::ptrdiff_t up, float* out, int end) noexcept {
        using core::simd::vec_at;
        using V = core::simd::Vec<float, kBytes>;
        constexpr int kLanes = core::simd::kLanes<float, kBytes>;
        for (int x = 1; x < end; x += kLanes) {
            const float* p = row + x;
            const V v = vec_at<kBytes>(p);
            const auto background = v == 0.0f;
            if (!core::simd::any_lane(~background)) {
                vec_at<kBytes>(out + x) = v;
                continue;
            }
            V ridge;
            ridge_of(ridge, p, up, 1);
            vec_at<kBytes>(out + x) = background ? v : ridge;
        }
    }
};

// Row y of the corrected heights, so that the search computes each one once rather than again
// from each neighbour.
void heights_row(const ImageMat<float>& map, int y, float* out) {
    const Grid grid = grid_of(map);
    const std::ptrdiff_t up = -std::ptrdiff_t{map.row_step};
    const std::ptrdiff_t right = map.col_step;
    const float* row = &map.at(y, 0);
    int x = 0;
    if (right == 1 && y > 0 && y < grid.height - 1 && grid.width > 2) {
        // The vectors cover columns 1 to vector_end - 1; the border columns and the rest of the
        // row take the scalar path below.
        const int end = vector_end(grid.width);
        out[0] = row[0];
        core::simd::run_vectorised<HeightsRowLoop>(row, up, out, end);
        x = end;
    }
    const bool border_row = y == 0 || y == grid.height - 1;
    for (; x < grid.width; ++x) {
        const float* p = row + x * right;
        const float v = *p;
        if (v == 0.0f && right == 1) {
            // A run of background keeps its values (+0 or -0).
            const int n = run_of(row, x, grid.width, 0.0f);
            std::copy(p, p + n, out + x);
            x += n - 1;
            continue;
        }
        const bool border = border_row || x == 0 || x == grid.width - 1;
        out[x] = (border || v == 0.0f) ? v : ridge_height(p, up, right);
    }
}

// The local maxima among columns [1, end) of a contiguous map row off the border, a vector at
// a time (end - 1 a multiple of the lanes), by the tests of the scalar search: a value other
// than the global minimum, not under the threshold, and no neighbour higher in value and in
// height. `heights` is the row's corrected heights, `width` the step between their rows; the
// columns found go to `found` in order, their number to `count`.
struct SearchRowLoop {
    template <int kBytes>
    TELV_VECTOR_LOOP void run(const float* row, std::ptrdiff_t row_step, const float* heights,
                              std::ptrdiff_t width, int end, float global_min, bool thresholded,
                              float threshold, std::int32_t* found, int* count) noexcept {
        using core::simd::vec_at;
        using V = core::simd::Vec<float, kBytes>;
        constexpr int kLanes = core::simd::kLanes<float, kBytes>;
        int n = 0;
        for (int x = 1; x < end; x += kLanes) {
            const float* p = row + x;
            const float* q = heights + x;
            const V v = vec_at<kBytes>(p);
            auto candidate = ~(v == global_min);
            if (!core::simd::any_lane(candidate)) continue;
            if (thresholded) candidate &= ~(v < threshold);
            const V h = vec_at<kBytes>(q);
            for (int d = 0; d < 8; ++d) {
                const V neighbour = vec_at<kBytes>(p + kDirDy[d] * row_step + kDirDx[d]);
                const V neighbour_height = vec_at<kBytes>(q + kDirDy[d] * width + kDirDx[d]);
                candidate &= ~((neighbour > v) & (neighbour_height > h));
            }
            if (!core::simd::any_lane(candidate)) continue;
            for (int i = 0; i < kLanes; ++i) {
                if (candidate[i] != 0) found[n++] = x + i;
            }
        }
        *count = n;
    }
};

// The sort key of a scaled height: truncated towards zero, saturated, NaN as 0.
std::int64_t sort_key(float scaled) noexcept {
    constexpr double kLimit = 9.2e18;  // below 2^63
    const double v = scaled;
    if (!(v == v)) return 0;
    return static_cast<std::int64_t>(std::clamp(v, -kLimit, kLimit));
}

// A neighbour higher than the pixel in value and in height denies it the maximum.
bool is_local_maximum(const ImageMat<float>& map, const Heights& height, const Grid& grid, int x,
                      int y, float v, float h) {
    if (height.plane() != nullptr && !grid.on_border(x, y)) {
        // Off the border, with the heights at hand: plain offsets, no bounds tests.
        const float* p = &map.at(y, x);
        const float* q = height.plane() + std::ptrdiff_t{y} * grid.width + x;
        for (int d = 0; d < 8; ++d) {
            const std::ptrdiff_t map_offset =
                kDirDy[d] * std::ptrdiff_t{map.row_step} + kDirDx[d] * std::ptrdiff_t{map.col_step};
            const std::ptrdiff_t plane_offset = kDirDy[d] * std::ptrdiff_t{grid.width} + kDirDx[d];
            if (p[map_offset] > v && q[plane_offset] > h) return false;
        }
        return true;
    }
    bool maximum = true;
    visit_neighbours(grid, x, y, [&](int nx, int ny) {
        maximum = !(map.at(ny, nx) > v && height(nx, ny) > h);
        return maximum;
    });
    return maximum;
}

}  // namespace

float interpolated_edm_height(int x, int y, const ImageMat<float>& map) {
    const float* p = &map.at(y, x);
    const float v = *p;
    if (grid_of(map).on_border(x, y) || v == 0.0f) return v;
    return ridge_height(p, -std::ptrdiff_t{map.row_step}, map.col_step);
}

bool collect_sorted_maxima(const ImageMat<float>& map, ImageMat<std::uint8_t>& types,
                           bool exclude_edges_now, bool is_edm, std::vector<MaxPoint>& maxima,
                           float global_min, float global_max, float threshold,
                           float* height_scratch) {
    const Grid grid = grid_of(map);
    const bool cached = is_edm && height_scratch != nullptr;
    const Heights height(map, is_edm, cached ? height_scratch : nullptr);
    std::fill(types.data, types.data + types.element_count(), std::uint8_t{0});
    const bool thresholded = threshold != kNoMaximaThreshold;
    const float factor = 2e9f / (global_max - global_min);
    const auto add = [&](int x, int y, float h) {
        types.at(y, x) = LocalMax;
        maxima.push_back(MaxPoint{sort_key((h - global_min) * factor), x, y});
    };
    // Columns [begin, end) of row y, a pixel at a time.
    const auto search = [&](int y, int begin, int end) {
        const float* row = &map.at(y, 0);
        for (int x = begin; x < end; ++x) {
            const float v = row[std::ptrdiff_t{x} * map.col_step];
            if (v == global_min) {
                if (map.col_step == 1) x += run_of(row, x, end, global_min) - 1;
                continue;
            }
            if (exclude_edges_now && grid.on_border(x, y)) continue;
            if (thresholded && v < threshold) continue;
            const float h = height(x, y);
            if (is_local_maximum(map, height, grid, x, y, v, h)) add(x, y, h);
        }
    };
    // With the heights at hand and contiguous rows, the columns off the border are searched a
    // vector at a time. The heights are computed a row ahead of the search, while the map rows
    // they share are still in the cache.
    const bool vectorised = cached && map.col_step == 1 && grid.width > 2;
    const int end = vectorised ? vector_end(grid.width) : 0;
    maxima.clear();
    // The maxima are listed as they are found, in raster order: a second scan of the type image
    // for them cost a tenth of the search on the pipeline's distance map.
    try {
        std::vector<std::int32_t> found(vectorised ? std::size_t(grid.width) : 0);
        if (cached) heights_row(map, 0, height_scratch);
        for (int y = 0; y < grid.height; ++y) {
            if (cached && y + 1 < grid.height) {
                heights_row(map, y + 1, height_scratch + std::ptrdiff_t{y + 1} * grid.width);
            }
            int x = 0;
            if (vectorised && y > 0 && y < grid.height - 1) {
                search(y, 0, 1);
                int count = 0;
                core::simd::run_vectorised<SearchRowLoop>(
                    &map.at(y, 0), std::ptrdiff_t{map.row_step},
                    height_scratch + std::ptrdiff_t{y} * grid.width, std::ptrdiff_t{grid.width},
                    end, global_min, thresholded, threshold, found.data(), &count);
                for (int i = 0; i < count; ++i) {
                    add(found[i], y, height_scratch[std::ptrdiff_t{y} * grid.width + found[i]]);
                }
                x = end;
            }
            search(y, x, grid.width);
        }
    } catch (const std::bad_alloc&) {
        std::vector<MaxPoint>().swap(maxima);
        return false;
    }
    std::sort(maxima.begin(), maxima.end());
    return true;
}

namespace {

// The flood of one maximum within the tolerance (one step of mark_maxima). The list holds the
// flooded pixels by raster index y * width + x.
class MaximumFlood {
public:
    MaximumFlood(const ImageMat<float>& map, ImageMat<std::uint8_t>& types, const Heights& height,
                 bool strict, bool exclude_edges_now, bool is_edm, bool background_by_height,
                 double tolerance, float max_sorting_error, std::int32_t* list)
        : map_(view_of(map)),
          types_(view_of(types)),
          raster_types_(types.col_step == 1 && types.row_step == types.width),
          height_(height),
          grid_(grid_of(map)),
          strict_(strict),
          exclude_edges_now_(exclude_edges_now),
          is_edm_(is_edm),
          background_by_height_(background_by_height),
          tolerance_(tolerance),
          max_sorting_error_(max_sorting_error),
          list_(list) {}

    void analyse(int x0, int y0) {
        float peak_h = height_(x0, y0);
        while (!flood(x0, y0, peak_h)) {
            // A higher pixel was met within the tolerance: the maximum was sorted too late.
            // Forget everything this flood flagged and start again from that pixel.
            for (std::ptrdiff_t i = 0; i < length_; ++i) type_of(list_[i]) = 0;
        }
        finish();
    }

private:
    std::int32_t index_of(int x, int y) const noexcept { return y * grid_.width + x; }
    int x_of(std::int32_t i) const noexcept { return i % grid_.width; }
    int y_of(std::int32_t i) const noexcept { return i / grid_.width; }
    // The type image of the pipeline is stored in raster order: its index is the list's.
    // Background of a distance map: 0 or below. With background_by_height_ the height tells it,
    // which spares the flood a read of the map; its height is read next anyway.
    bool background(int x, int y) const noexcept {
        return (background_by_height_ ? height_(x, y) : map_.pixel(x, y)) <= 0.0f;
    }
    std::uint8_t& type_of(std::int32_t i) const noexcept {
        return raster_types_ ? types_.data[i] : types_.pixel(x_of(i), y_of(i));
    }

    // Floods from (x0, y0) at height peak_h. False after a sorting error, with (x0, y0) and
    // peak_h moved to the highest pixel met.
    bool flood(int& x0, int& y0, float& peak_h) {
        list_[0] = index_of(x0, y0);
        length_ = 1;
        types_.pixel(x0, y0) |= Queued | EqualHeight;
        sum_x_ = x0;
        sum_y_ = y0;
        n_equal_ = 1;
        accepted_ = true;
        bool sorting_error = false;
        // Rejection stops the look at this point's remaining neighbours, not the flood.
        const auto reject = [this] { return accepted_ = false; };
        for (std::ptrdiff_t i = 0; i < length_; ++i) {
            visit_neighbours(grid_, x_of(list_[i]), y_of(list_[i]), [&](int nx, int ny) {
                std::uint8_t& type = types_.pixel(nx, ny);
                if (type & Queued) return true;
                if (is_edm_ && background(nx, ny)) return true;
                if (type & Visited) return reject();  // the area of a higher maximum
                const float nh = height_(nx, ny);
                if (nh > peak_h + max_sorting_error_) return reject();
                if (double(nh) < double(peak_h) - tolerance_) return true;
                if (nh > peak_h) {
                    sorting_error = true;
                    x0 = nx;
                    y0 = ny;
                    peak_h = nh;
                }
                list_[length_++] = index_of(nx, ny);
                type |= Queued;
                if (grid_.on_border(nx, ny) && (strict_ || nh >= peak_h) && exclude_edges_now_) {
                    return reject();
                }
                if (nh == peak_h) {
                    type |= EqualHeight;
                    sum_x_ += nx;
                    sum_y_ += ny;
                    ++n_equal_;
                }
                return true;
            });
        }
        return !sorting_error;
    }

    // Marks the flooded area and, for an accepted maximum, the point nearest the centroid of
    // its equal-height pixels (the first listed on a tie).
    void finish() {
        const std::uint8_t keep_cleared =
            accepted_ ? std::uint8_t(~Queued) : std::uint8_t(~(Queued | EqualHeight));
        const std::uint8_t set =
            accepted_ ? std::uint8_t(Visited | PeakArea) : std::uint8_t(Visited);
        for (std::ptrdiff_t i = 0; i < length_; ++i) {
            std::uint8_t& type = type_of(list_[i]);
            type = std::uint8_t((type & keep_cleared) | set);
        }
        if (!accepted_) return;
        const double cx = sum_x_ / n_equal_;
        const double cy = sum_y_ / n_equal_;
        double best = 0.0;
        std::ptrdiff_t best_index = -1;
        for (std::ptrdiff_t i = 0; i < length_; ++i) {
            if ((type_of(list_[i]) & EqualHeight) == 0) continue;
            const double dx = x_of(list_[i]) - cx;
            const double dy = y_of(list_[i]) - cy;
            const double dist = dx * dx + dy * dy;
            if (best_index < 0 || dist < best) {
                best = dist;
                best_index = i;
            }
        }
        type_of(list_[best_index]) |= PeakPoint;
    }

    // Plain copies of the images' fields stay in registers across the byte stores.
    const PixelView<const float> map_;
    const PixelView<std::uint8_t> types_;
    const bool raster_types_;
    const Heights height_;
    const Grid grid_;
    const bool strict_;
    const bool exclude_edges_now_;
    const bool is_edm_;
    const bool background_by_height_;
    const double tolerance_;
    const float max_sorting_error_;
    std::int32_t* const list_;
    std::ptrdiff_t length_ = 0;
    double sum_x_ = 0.0;
    double sum_y_ = 0.0;
    int n_equal_ = 0;
    bool accepted_ = true;
};

}  // namespace

void mark_maxima(const ImageMat<float>& map, ImageMat<std::uint8_t>& types,
                 const std::vector<MaxPoint>& maxima, bool strict, bool exclude_edges_now,
                 bool is_edm, double tolerance, float max_sorting_error, float global_min,
                 const float* heights, std::int32_t* list) {
    if (maxima.empty()) {
        // No maximum: the whole map is one area within the tolerance.
        std::fill(types.data, types.data + types.element_count(), std::uint8_t(Visited | PeakArea));
        return;
    }
    const Heights height(map, is_edm, is_edm ? heights : nullptr);
    // Without values below 0 a height is 0 or below exactly where the value is: the corrected
    // height of a positive pixel is its value, its value + sqrt(0.5) or a step of at least 1
    // above values that are not negative; NaN stays NaN.
    const bool background_by_height = height.plane() != nullptr && global_min >= 0.0f;
    MaximumFlood flood(map, types, height, strict, exclude_edges_now, is_edm, background_by_height,
                       tolerance, max_sorting_error, list);
    for (auto it = maxima.rbegin(); it != maxima.rend(); ++it) {
        if (types.at(it->y, it->x) & Visited) continue;
        flood.analyse(it->x, it->y);
    }
}

}  // namespace telv::image_proc::detail
