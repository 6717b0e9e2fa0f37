#pragma once

// Slow, obvious rank filters for the tests (the image builders are in support/images.h): every
// pixel reads its kernel cells straight from the image with clamped coordinates, and each kind
// follows its definition step by step (the running extreme, the running sums and the partition
// around a guess included, since those fix the last bit of float results).

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/mat.h"
#include "image_proc/rank_filter.h"
#include "support/images.h"

namespace telv::testing::rank {

using image_proc::rank_filter;
using image_proc::RankFilterType;

// ---------------------------------------------------------------------------------------------
// Kernel: the cells (d, dy) with d*d + dy*dy <= r2, found by counting, not by square roots.

struct Kernel {
    int k = 0;
    std::vector<int> dx;  // per line, top line first
    int n = 0;
};

inline Kernel kernel_of(double radius) {
    int r2 = 0;
    if (radius >= 1.5 && radius < 1.75) r2 = 4;
    else if (radius >= 2.5 && radius < 2.85) r2 = 9;
    else r2 = static_cast<int>(radius * radius) + 1;
    Kernel kernel;
    while ((kernel.k + 1) * (kernel.k + 1) <= r2) ++kernel.k;
    for (int dy = -kernel.k; dy <= kernel.k; ++dy) {
        int dx = 0;
        while ((dx + 1) * (dx + 1) + dy * dy <= r2) ++dx;
        kernel.dx.push_back(dx);
        kernel.n += 2 * dx + 1;
    }
    return kernel;
}

// ---------------------------------------------------------------------------------------------
// Images

template <typename T>
T pixel(const ImageMat<T>& img, int y, int x, int c) {
    y = std::clamp(y, 0, img.height - 1);
    x = std::clamp(x, 0, img.width - 1);
    return img.at(y, x, c);
}

// Pixel values of the kinds of data the filters meet. "ties" draws from a few values with
// both zeros; "special" adds NaN and infinities to it (float only).
enum class Data { Random, Ties, Special };

template <typename T>
std::vector<T> make_values(std::size_t count, Data data, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<T> v(count);
    if constexpr (std::is_floating_point_v<T>) {
        const float pool[] = {-2.5f, -1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 3.0f, 7.25f, 60.0f, 200.0f};
        std::uniform_real_distribution<float> uniform(-100.0f, 300.0f);
        std::uniform_int_distribution<int> pick(0, 9);
        std::uniform_int_distribution<int> special(0, 29);
        for (auto& x : v) {
            if (data == Data::Random) x = uniform(rng);
            else x = pool[pick(rng)];
            if (data == Data::Special) {
                const int s = special(rng);
                if (s == 0) x = std::numeric_limits<float>::quiet_NaN();
                else if (s == 1) x = std::numeric_limits<float>::infinity();
                else if (s == 2) x = -std::numeric_limits<float>::infinity();
            }
        }
    } else {
        const int top = std::numeric_limits<T>::max();
        std::uniform_int_distribution<int> uniform(0, top);
        std::uniform_int_distribution<int> pick(0, 5);
        const T pool[] = {0, 1, 10, 61, static_cast<T>(top - 1), static_cast<T>(top)};
        for (auto& x : v) x = data == Data::Random ? static_cast<T>(uniform(rng)) : pool[pick(rng)];
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Reference filters, one channel at a time, into an image of the input's shape.

template <typename T>
std::vector<T> window(const ImageMat<T>& img, const Kernel& kernel, int y, int x, int c) {
    std::vector<T> cells;
    for (int i = 0; i < static_cast<int>(kernel.dx.size()); ++i)
        for (int d = -kernel.dx[i]; d <= kernel.dx[i]; ++d)
            cells.push_back(pixel(img, y + i - kernel.k, x + d, c));
    return cells;
}

template <typename T, bool kMax>
struct Fold {
    static T seed() {
        if constexpr (std::is_floating_point_v<T>) return kMax ? -FLT_MAX : FLT_MAX;
        return kMax ? T{0} : std::numeric_limits<T>::max();
    }
    static bool beyond(T v, T m) { return kMax ? v > m : v < m; }
    static bool at_least(T v, T m) { return kMax ? v >= m : v <= m; }
    static void into(T v, T& m) {
        if (beyond(v, m)) m = v;
    }
};

// The running extreme of each row: full fold at x = 0, then entering right ends, leaving left
// ends and a refold of the whole window when the extreme may have left.
template <typename T, bool kMax>
void extreme(const ImageMat<T>& in, ImageMat<T>& out, double radius, int c) {
    using F = Fold<T, kMax>;
    const Kernel kr = kernel_of(radius);
    const int lines = static_cast<int>(kr.dx.size());
    for (int y = 0; y < in.height; ++y) {
        T m = F::seed();
        for (int x = 0; x < in.width; ++x) {
            if (kr.k < 2 || x == 0) {
                m = F::seed();
                for (T v : window(in, kr, y, x, c)) F::into(v, m);
            } else {
                T e = F::seed();
                for (int i = 0; i < lines; ++i)
                    F::into(pixel(in, y + i - kr.k, x + kr.dx[i], c), e);
                if (F::at_least(e, m)) {
                    m = e;
                } else {
                    T l = F::seed();
                    for (int i = 0; i < lines; ++i)
                        F::into(pixel(in, y + i - kr.k, x - 1 - kr.dx[i], c), l);
                    if (F::at_least(l, m)) {
                        m = e;
                        for (int i = 0; i < lines; ++i)
                            for (int d = -kr.dx[i]; d < kr.dx[i]; ++d)
                                F::into(pixel(in, y + i - kr.k, x + d, c), m);
                    }
                }
            }
            out.at(y, x, c) = m;
        }
    }
}

template <typename T>
double square(T v) {
    if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v * v);
    else return static_cast<double>(v) * static_cast<double>(v);
}

template <typename T>
T round_result(float f) {
    if constexpr (std::is_floating_point_v<T>) {
        return f;
    } else {
        const float top = static_cast<float>(std::numeric_limits<T>::max());
        if (f > 0.0f && f < top) return static_cast<T>(f + 0.5f);
        return f <= 0.0f ? T{0} : std::numeric_limits<T>::max();
    }
}

template <typename T, bool kVariance>
void sums(const ImageMat<T>& in, ImageMat<T>& out, double radius, int c) {
    const Kernel kr = kernel_of(radius);
    const int lines = static_cast<int>(kr.dx.size());
    const double inv = 1.0 / kr.n;
    for (int y = 0; y < in.height; ++y) {
        double s1 = 0.0;
        double s2 = 0.0;
        for (int x = 0; x < in.width; ++x) {
            if (kr.k < 2 || x == 0) {
                s1 = 0.0;
                s2 = 0.0;
                for (T v : window(in, kr, y, x, c)) {
                    s1 = s1 + static_cast<double>(v);
                    s2 = s2 + square(v);
                }
            } else {
                double d1 = 0.0;
                double d2 = 0.0;
                for (int i = 0; i < lines; ++i) {
                    const T l = pixel(in, y + i - kr.k, x - 1 - kr.dx[i], c);
                    const T r = pixel(in, y + i - kr.k, x + kr.dx[i], c);
                    d1 = d1 - static_cast<double>(l);
                    d2 = d2 - square(l);
                    d1 = d1 + static_cast<double>(r);
                    d2 = d2 + square(r);
                }
                s1 = s1 + d1;
                s2 = s2 + d2;
            }
            if (kVariance) {
                double t = s1 * s1;
                t = t * inv;
                const double v = (s2 - t) * inv;
                out.at(y, x, c) = v < 0.0 ? T{0} : round_result<T>(static_cast<float>(v));
            } else {
                out.at(y, x, c) = round_result<T>(static_cast<float>(s1 * inv));
            }
        }
    }
}

// Value of rank k of a[0 .. m - 1] by partition exchange, as defined: each round splits the
// part holding k around its current element k, until that part is one element.
template <typename T>
T select(T* a, int m, int k) {
    if (m <= 1) return a[k];
    int lo = 0;
    int hi = m - 1;
    while (lo < hi) {
        const T pivot = a[k];
        int i = lo;
        int j = hi;
        bool rescan = true;
        while (rescan) {
            while (a[i] < pivot) i++;
            while (a[j] > pivot) j--;
            std::swap(a[i], a[j]);
            i++;
            j--;
            rescan = false;
            if (j < k) {
                lo = i;
                if (k < i) hi = j;
            } else if (k < i) {
                hi = j;
            } else {
                rescan = true;
            }
        }
    }
    return a[k];
}

template <typename T>
T median_around(std::vector<T> cells, T guess) {
    const int n = static_cast<int>(cells.size());
    std::vector<T> buf(cells.size());
    int lo = 0;
    int hi = n;
    for (T v : cells) {
        if (v > guess) buf[--hi] = v;
        else buf[lo++] = v;
    }
    const int half = n / 2;
    const int high = n - hi;
    if (lo > half) return select(buf.data(), lo, half);
    if (high > half) return select(buf.data() + hi, high, high - half - 1);
    return guess;
}

template <typename T>
void median(const ImageMat<T>& in, ImageMat<T>& out, double radius, int c) {
    const Kernel kr = kernel_of(radius);
    for (int y = 0; y < in.height; ++y) {
        T guess = in.at(y, 0, c);
        for (int x = 0; x < in.width; ++x) {
            guess = median_around(window(in, kr, y, x, c), guess);
            out.at(y, x, c) = guess;
        }
    }
}

// `bright`: a pixel more than 50 above the window's minimum may drop to the median; otherwise
// a pixel more than 50 below the window's maximum may rise to it.
template <typename T>
void outlier(const ImageMat<T>& in, ImageMat<T>& out, double radius, int c, bool bright = true) {
    const Kernel kr = kernel_of(radius);
    for (int y = 0; y < in.height; ++y) {
        T guess = in.at(y, 0, c);
        for (int x = 0; x < in.width; ++x) {
            const std::vector<T> cells = window(in, kr, y, x, c);
            T lowest = Fold<T, false>::seed();
            T highest = Fold<T, true>::seed();
            for (T v : cells) {
                Fold<T, false>::into(v, lowest);
                Fold<T, true>::into(v, highest);
            }
            T v = in.at(y, x, c);
            const T above = bright ? v : highest;
            const T below = bright ? lowest : v;
            bool stands_out = false;
            if constexpr (std::is_floating_point_v<T>) stands_out = above - below > 50.0f;
            else stands_out = static_cast<int>(above) - static_cast<int>(below) > 50;
            if (stands_out) {
                guess = median_around(cells, guess);
                v = bright ? std::min(v, guess) : std::max(v, guess);
            }
            out.at(y, x, c) = v;
        }
    }
}

// What rank_filter should write for `kind` (CLOSE, TOP_HAT and 10 as compositions).
template <typename T>
void reference(const ImageMat<T>& in, ImageMat<T>& out, RankFilterType kind, double radius) {
    copy_into(in, out, in.layout);
    for (int c = 0; c < in.channels; ++c) {
        switch (static_cast<std::uint32_t>(kind)) {
            case 0: sums<T, false>(in, out, radius, c); break;
            case 1: extreme<T, false>(in, out, radius, c); break;
            case 2: extreme<T, true>(in, out, radius, c); break;
            case 3: sums<T, true>(in, out, radius, c); break;
            case 4: median(in, out, radius, c); break;
            case 5: outlier(in, out, radius, c); break;
            default: {  // CLOSE, TOP_HAT
                ImageMat<T> dilated;
                copy_into(in, dilated, in.layout);
                extreme<T, true>(in, dilated, radius, c);
                extreme<T, false>(dilated, out, radius, c);
                if (kind == RankFilterType::CLOSE) break;
                for (int y = 0; y < in.height; ++y) {
                    for (int x = 0; x < in.width; ++x) {
                        T& o = out.at(y, x, c);
                        if constexpr (std::is_floating_point_v<T>) o = in.at(y, x, c) - o + 0.0f;
                        else o = static_cast<T>(in.at(y, x, c) - o + std::numeric_limits<T>::max());
                    }
                }
            }
        }
    }
}

// rank_filter into a new image, in place, and between LayoutLeft images all give the
// reference's pixels.
template <typename T>
void expect_matches_reference(RankFilterType kind, double radius, int h, int w, int c, Data data,
                              unsigned seed) {
    ImageMat<T> in;
    fill(in, h, w, c, make_values<T>(static_cast<std::size_t>(h) * w * c, data, seed));
    ImageMat<T> expected;
    reference(in, expected, kind, radius);

    ImageMat<T> out;
    ASSERT_EQ(image_proc::rank_filter(in, out, kind, radius), Status::ErrorCode::Ok);
    EXPECT_TRUE(same_pixels(expected, out)) << "into a new image";

    ImageMat<T> in_place;
    copy_into(in, in_place, LayoutRight);
    ASSERT_EQ(image_proc::rank_filter(in_place, in_place, kind, radius), Status::ErrorCode::Ok);
    EXPECT_TRUE(same_pixels(expected, in_place)) << "in place";

    ImageMat<T> left;
    copy_into(in, left, LayoutLeft);
    ImageMat<T> left_out;
    left_out.layout = LayoutLeft;
    ASSERT_EQ(image_proc::rank_filter(left, left_out, kind, radius), Status::ErrorCode::Ok);
    EXPECT_TRUE(same_pixels(expected, left_out)) << "LayoutLeft";
}

// One comparison with the reference: a kind, a radius, a shape and the kind of data.
struct Case {
    RankFilterType kind;
    double radius;
    int h;
    int w;
    int c;
    Data data;
};

inline std::string data_label(Data d) {
    switch (d) {
        case Data::Random: return "random";
        case Data::Ties: return "ties";
        default: return "special";
    }
}

inline std::string kind_label(RankFilterType kind);

inline std::string case_label(const Case& c) {
    std::string r = std::to_string(c.radius);
    r = r.substr(0, r.find_last_not_of('0') + 1);
    for (char& ch : r)
        if (ch == '.') ch = '_';
    return kind_label(c.kind) + "_r" + r + "_" + std::to_string(c.h) + "x" + std::to_string(c.w) +
           "x" + std::to_string(c.c) + "_" + data_label(c.data);
}

// The cases of `kinds` over radii that reach every form of the kinds (full windows below
// 1.5, running ones from 1.5; compiled median networks up to 4.9, run-time ones up to about
// 20, the partition beyond) and over the shapes that matter.
inline std::vector<Case> cases_for(std::vector<RankFilterType> kinds, bool special) {
    struct Shape {
        int h, w, c;
    };
    const Shape shapes[] = {{1, 1, 1}, {1, 9, 1}, {9, 1, 1}, {3, 2, 1}, {23, 37, 1}, {13, 17, 3}};
    const double radii[] = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 4.5, 5.5, 10.0, 25.0};
    std::vector<Data> data = {Data::Random, Data::Ties};
    if (special) data.push_back(Data::Special);
    std::vector<Case> cases;
    for (RankFilterType kind : kinds) {
        for (double radius : radii)
            for (const Shape& s : shapes)
                for (Data d : data) cases.push_back({kind, radius, s.h, s.w, s.c, d});
        // A larger image at the radii the pipeline uses.
        for (double radius : {2.0, 10.0})
            for (Data d : data) cases.push_back({kind, radius, 129, 257, 1, d});
    }
    return cases;
}

inline std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return case_label(info.param);
}

template <typename T>
void expect_case(const Case& c, unsigned seed) {
    expect_matches_reference<T>(c.kind, c.radius, c.h, c.w, c.c, c.data, seed);
}

inline std::string kind_label(RankFilterType kind) {
    const char* names[] = {"MEAN",    "MIN",       "MAX",  "VARIANCE", "MEDIAN",
                           "OUTLIER", "DESPECKLE", "OPEN", "CLOSE",    "TOP_HAT"};
    const auto v = static_cast<std::uint32_t>(kind);
    return v < 10 ? names[v] : "KIND_" + std::to_string(v);
}

}  // namespace telv::testing::rank

// Defines Suite##U8, Suite##U16 and Suite##F32: rank_filter against the reference on every case
// of `kinds` (a std::vector<RankFilterType>) for each pixel type, the float suite with the
// special values too; `seed` picks the data.
#define TELV_RANK_REFERENCE_SUITES(Suite, kinds, seed)                                             \
    class Suite##U8 : public ::testing::TestWithParam<::telv::testing::rank::Case> {};             \
    class Suite##U16 : public ::testing::TestWithParam<::telv::testing::rank::Case> {};            \
    class Suite##F32 : public ::testing::TestWithParam<::telv::testing::rank::Case> {};            \
    TEST_P(Suite##U8, MatchesReference) {                                                          \
        ::telv::testing::rank::expect_case<std::uint8_t>(GetParam(), seed);                        \
    }                                                                                              \
    TEST_P(Suite##U16, MatchesReference) {                                                         \
        ::telv::testing::rank::expect_case<std::uint16_t>(GetParam(), seed);                       \
    }                                                                                              \
    TEST_P(Suite##F32, MatchesReference) {                                                         \
        ::telv::testing::rank::expect_case<float>(GetParam(), seed);                               \
    }                                                                                              \
    INSTANTIATE_TEST_SUITE_P(Cases, Suite##U8,                                                     \
                             ::testing::ValuesIn(::telv::testing::rank::cases_for(kinds, false)),  \
                             ::telv::testing::rank::case_name);                                    \
    INSTANTIATE_TEST_SUITE_P(Cases, Suite##U16,                                                    \
                             ::testing::ValuesIn(::telv::testing::rank::cases_for(kinds, false)),  \
                             ::telv::testing::rank::case_name);                                    \
    INSTANTIATE_TEST_SUITE_P(Cases, Suite##F32,                                                    \
                             ::testing::ValuesIn(::telv::testing::rank::cases_for(kinds, true)),   \
                             ::telv::testing::rank::case_name)
