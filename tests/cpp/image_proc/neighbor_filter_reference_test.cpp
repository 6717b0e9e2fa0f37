// Every kind, pixel type, pad_edges value and shape class against a slow window reference, bit
// for bit. The reference builds each pixel's 3 x 3 window from clamped coordinates, notes which
// positions lie inside the image, and applies the kind's definition to it directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "core/mat.h"
#include "image_proc/neighbor_filter.h"
#include "neighbor_filter_kinds_detail.h"
#include "support/images.h"

namespace {

using namespace telv::testing;
using telv::image_proc::neighbor_filter_with_3x3_window;
using Kind = telv::image_proc::NeighborFilterType;
namespace detail = telv::image_proc::detail;

// Quiet NaN and the infinities are among the float specials, so the reference and the filter must
// agree on how they spread, bit for bit.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One pixel's neighbourhood in row-major order, index (dy + 1) * 3 + (dx + 1), so p[4] is the
// centre and p[0], p[2], p[6], p[8] are the corners.
template <typename T>
struct Window {
    T p[9];          // p1 .. p9, out-of-image positions holding the nearest edge pixel
    bool inside[9];  // whether the position lies in the image
};

// Clamping both coordinates repeats the nearest edge pixel outside the image, while inside keeps
// which taps are real; in a 1 x 1 image all nine entries hold the one pixel and only inside[4] is
// true.
template <typename T>
Window<T> window_at(const ImageMat<T>& in, int y, int x, int k) {
    Window<T> w{};
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int i = (dy + 1) * 3 + (dx + 1);
            const int sy = y + dy;
            const int sx = x + dx;
            w.inside[i] = sy >= 0 && sy < in.height && sx >= 0 && sx < in.width;
            w.p[i] = in.at(std::clamp(sy, 0, in.height - 1), std::clamp(sx, 0, in.width - 1), k);
        }
    }
    return w;
}

// Largest r with r * r <= n.
std::int64_t integer_sqrt(std::int64_t n) {
    // The double square root can land one off for large n, so the two loops correct it either way;
    // for n = 24 the start is 4, 16 <= 24 and 25 > 24 keep it at 4.
    std::int64_t r = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

template <typename T>
T middle_of_three(T u, T v, T w) {
    T s[3] = {u, v, w};
    std::sort(s, s + 3);
    return s[1];
}

// Integers count only exact 0; floats count the closed band [-1e-5, 1e-5], so -0.0 and 1e-6 are in
// it and 1.001e-5 is not.
template <typename T>
bool is_zero_class(T v) {
    if constexpr (std::is_integral_v<T>) return v == 0;
    else return v >= -1e-5f && v <= 1e-5f;
}

template <typename T>
bool is_255_class(T v) {
    return v == T(255);  // for float, 255 is the one value within 1e-5 of 255
}

// count and pad_edges matter only for ERODE and DILATE; every other kind reads just the clamped
// values.
template <typename T>
T reference_pixel(const ImageMat<T>& in, Kind kind, bool pad_edges, int count, int y, int x,
                  int k) {
    const Window<T> w = window_at(in, y, x, k);
    const T* p = w.p;
    constexpr bool kInt = std::is_integral_v<T>;
    switch (kind) {
        case Kind::BLUR_MORE: {
            if constexpr (kInt) {
                // Starting the sum at 4 makes the division by 9 round to nearest: a window summing
                // to 14 gives 18 / 9 = 2 instead of 1.
                std::int64_t sum = 4;
                for (T v : w.p) sum += v;
                return static_cast<T>(sum / 9);
            } else {
                // The float sum runs p[0] to p[8] in that order and adds 4 before dividing,
                // mirroring the integer offset; a different order could change the last bit.
                float sum = p[0];
                for (int i = 1; i < 9; ++i) sum += p[i];
                return (sum + 4.0f) / 9.0f;
            }
        }
        case Kind::FIND_EDGES: {
            if constexpr (kInt) {
                // Widening to int64 keeps the sums and squares exact for uint16: each sum is at
                // most 4 * 65535 in size, and the sum of two such squares is about 6.9e10.
                const std::int64_t q[9] = {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]};
                const std::int64_t s1 = q[0] + 2 * q[1] + q[2] - q[6] - 2 * q[7] - q[8];
                const std::int64_t s2 = q[0] + 2 * q[3] + q[6] - q[2] - 2 * q[5] - q[8];
                const std::int64_t m = integer_sqrt(s1 * s1 + s2 * s2);
                return static_cast<T>(std::min<std::int64_t>(m, std::numeric_limits<T>::max()));
            } else {
                const float s1 = p[0] + 2.0f * p[1] + p[2] - p[6] - 2.0f * p[7] - p[8];
                const float s2 = p[0] + 2.0f * p[3] + p[6] - p[2] - 2.0f * p[5] - p[8];
                // The float magnitude is truncated toward zero, not rounded.
                return std::trunc(std::sqrt(s1 * s1 + s2 * s2));
            }
        }
        case Kind::MEDIAN_FILTER: {
            // Border pixels keep their own value; inside, the result is the middle of the three
            // row middles, not the middle of all nine values.
            if (y == 0 || x == 0 || y == in.height - 1 || x == in.width - 1) return p[4];
            return middle_of_three(middle_of_three(p[0], p[1], p[2]),
                                   middle_of_three(p[3], p[4], p[5]),
                                   middle_of_three(p[6], p[7], p[8]));
        }
        case Kind::MIN:
        case Kind::MAX: {
            // Only a strictly smaller or larger value replaces r, so with floats a NaN in p[0]
            // stays and a NaN elsewhere never wins a comparison.
            T r = p[0];
            for (int i = 1; i < 9; ++i) {
                if (kind == Kind::MIN ? p[i] < r : p[i] > r) r = p[i];
            }
            return r;
        }
        case Kind::ERODE: {
            // A centre equal to 0 (-0.0 too) gives 0 at once; otherwise a centre in the zero class
            // counts as one zero, and an outside tap counts as a zero only when pad_edges is
            // false. With count -1 the result is always 0.
            if (p[4] == T(0)) return 0;
            int zeros = is_zero_class(p[4]) ? 1 : 0;
            for (int i = 0; i < 9; ++i) {
                if (i == 4) continue;
                if (w.inside[i]) zeros += is_zero_class(p[i]) ? 1 : 0;
                else zeros += pad_edges ? 0 : 1;
            }
            return zeros <= count ? T(255) : T(0);
        }
        case Kind::DILATE: {
            // Outside taps never count for DILATE, whatever pad_edges is; with count 0 or -1 every
            // pixel becomes 255, and with count 9 only a centre in the 255 class does.
            if (is_255_class(p[4])) return 255;
            int ones = 0;
            for (int i = 0; i < 9; ++i) {
                if (i != 4 && w.inside[i] && is_255_class(p[i])) ++ones;
            }
            return ones >= count ? T(255) : T(0);
        }
        // An unlisted kind fails the test instead of returning a silent value.
        default: ADD_FAILURE() << "no reference for kind " << int(kind); return 0;
    }
}

// The whole output the definition gives.
template <typename T>
ImageMat<T> reference_image(const ImageMat<T>& in, Kind kind, bool pad_edges, int count) {
    ImageMat<T> expected(in.height, in.width, in.channels, in.layout);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int k = 0; k < in.channels; ++k)
                expected.at(y, x, k) = reference_pixel(in, kind, pad_edges, count, y, x, k);
    return expected;
}

// Values the images are drawn from: full-range noise with the extremes over-represented for the
// arithmetic and selecting kinds; the edges of the value classes for ERODE and DILATE.
template <typename T>
std::vector<T> special_values(Kind kind) {
    // For binary kinds 255 appears several times to weight it, and the float list straddles both
    // class edges (1e-5 against 1.001e-5, 255 against 254.99998); for uint8, T(256) wraps to 0.
    const bool binary = kind == Kind::ERODE || kind == Kind::DILATE;
    if constexpr (std::is_same_v<T, float>) {
        if (binary)
            return {0.0f,   -0.0f,     255.0f, 255.0f,     255.0f, 1e-5f,
                    -1e-5f, 1.001e-5f, 1e-6f,  254.99998f, kNaN,   100.0f};
        if (kind == Kind::MEDIAN_FILTER) return {0.0f, 255.0f, -7.5f};
        return {0.0f, -0.0f, kNaN, kInf, -kInf, 255.0f};
    } else {
        constexpr T kMax = std::numeric_limits<T>::max();
        if (binary) return {0, 255, 255, 255, 1, 100, T(256), kMax};
        return {0, kMax, kMax};
    }
}

template <typename T>
void fill_image(ImageMat<T>& img, Kind kind, std::mt19937& rng) {
    const std::vector<T> specials = special_values<T>(kind);
    const bool binary = kind == Kind::ERODE || kind == Kind::DILATE;
    // For arithmetic kinds one pixel in four is a special; for binary kinds pick is always 0, so
    // every pixel is a special.
    std::uniform_int_distribution<int> pick(0, binary ? 0 : 3);  // binary: specials only
    std::uniform_int_distribution<std::size_t> special(0, specials.size() - 1);
    // Floats are drawn from [-1000, 1000]; integers from the whole range, truncated by the cast.
    std::uniform_real_distribution<double> noise(
        std::is_same_v<T, float> ? -1000.0 : 0.0,
        std::is_same_v<T, float> ? 1000.0 : double(std::numeric_limits<T>::max()));
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            for (int k = 0; k < img.channels; ++k) {
                img.at(y, x, k) =
                    pick(rng) == 0 ? specials[special(rng)] : static_cast<T>(noise(rng));
            }
        }
    }
}

template <typename T>
class NeighborFilterReferenceTest : public ::testing::Test {};
using PixelTypes = ::testing::Types<std::uint8_t, std::uint16_t, float>;
TYPED_TEST_SUITE(NeighborFilterReferenceTest, PixelTypes);

struct Shape {
    int h, w, c;
    std::uint8_t layout;
};

// Every kind runs on every shape with both pad_edges values, and the counted kinds also run over
// counts that include -1 and 9, outside the 0 to 8 neighbours a pixel can have.
TYPED_TEST(NeighborFilterReferenceTest, EveryKindMatchesTheWindowDefinition) {
    using T = TypeParam;
    // 1 x 1, lines, 2 x 2, thin and odd sizes; rows longer than the walk's runs (512) read in
    // place and through stack lines (wider column steps, or a single row whose outside rows
    // ERODE and DILATE fill); interleaved and planar channels.
    const Shape shapes[] = {
        {1, 1, 1, LayoutRight},   {1, 2, 1, LayoutRight},    {1, 7, 1, LayoutRight},
        {2, 1, 1, LayoutRight},   {7, 1, 1, LayoutRight},    {2, 2, 1, LayoutRight},
        {2, 5, 1, LayoutRight},   {5, 2, 1, LayoutRight},    {3, 3, 1, LayoutRight},
        {37, 29, 1, LayoutRight}, {5, 1100, 1, LayoutRight}, {1, 1100, 1, LayoutRight},
        {1, 1, 3, LayoutRight},   {1, 9, 3, LayoutRight},    {9, 1, 3, LayoutRight},
        {13, 11, 3, LayoutRight}, {3, 600, 3, LayoutRight},  {13, 11, 2, LayoutLeft},
        {1, 6, 2, LayoutLeft},
    };
    const Kind kinds[] = {Kind::BLUR_MORE, Kind::FIND_EDGES, Kind::MEDIAN_FILTER, Kind::MIN,
                          Kind::MAX,       Kind::ERODE,      Kind::DILATE};
    std::mt19937 rng(2024);
    for (const Kind kind : kinds) {
        const bool counted = kind == Kind::ERODE || kind == Kind::DILATE;
        const std::vector<int> counts =
            counted ? std::vector<int>{-1, 0, 1, 2, 3, 5, 6, 7, 8, 9} : std::vector<int>{0};
        for (const Shape& s : shapes) {
            ImageMat<T> in(s.h, s.w, s.c, s.layout);
            fill_image(in, kind, rng);
            for (const bool pad_edges : {false, true}) {
                for (const int count : counts) {
                    SCOPED_TRACE(::testing::Message()
                                 << "kind " << int(kind) << " pad " << pad_edges << " count "
                                 << count << " " << s.h << "x" << s.w << "x" << s.c << " layout "
                                 << int(s.layout));
                    // The output starts as 1 x 1, so the call has to resize it before the
                    // reference comparison can pass.
                    ImageMat<T> out(1, 1, 1, s.layout);
                    ASSERT_EQ(neighbor_filter_with_3x3_window(in, out, kind, pad_edges, count),
                              Status::ErrorCode::Ok);
                    ASSERT_TRUE(same_pixels(reference_image(in, kind, pad_edges, count), out));
                }
            }
        }
    }
}

// The formulas as compiled for the baseline instruction set (this file's), which the library's
// dispatcher never runs on a processor with AVX2, give the interior row the entry point gave.
TYPED_TEST(NeighborFilterReferenceTest, BaselineFormulasMatchTheDispatchedOnes) {
    using T = TypeParam;
    constexpr int kWidth = 1100;
    std::mt19937 rng(7);
    // The formula gets pointers to column 1 of the three rows (above, centre, below) and writes
    // kWidth - 2 values, which must equal columns 1 to kWidth - 2 of the entry point's middle row.
    const auto check = [&](Kind kind, bool pad_edges, int count, const auto& formula) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(kind));
        ImageMat<T> in(3, kWidth, 1, LayoutRight);
        fill_image(in, kind, rng);
        ImageMat<T> out;
        ASSERT_EQ(neighbor_filter_with_3x3_window(in, out, kind, pad_edges, count),
                  Status::ErrorCode::Ok);
        std::vector<T> row(kWidth - 2);
        formula(&in.at(0, 1), &in.at(1, 1), &in.at(2, 1), row.data(), kWidth - 2);
        for (int x = 1; x < kWidth - 1; ++x)
            ASSERT_TRUE(same_bits(out.at(1, x), row[x - 1])) << "at x " << x;
    };
    check(Kind::BLUR_MORE, false, 0, detail::BlurMore<T>{});
    check(Kind::FIND_EDGES, false, 0, detail::FindEdges<T>{});
    check(Kind::MEDIAN_FILTER, false, 0, detail::Median3x3<T>{});
    check(Kind::MIN, false, 0, detail::Extreme3x3<T, false>{});
    check(Kind::MAX, false, 0, detail::Extreme3x3<T, true>{});
    // The ERODE and DILATE functors take the same count, and ERODE the same pad_edges, as the
    // entry point call, so both sides are given the same rule.
    check(Kind::ERODE, true, 2, detail::Erode3x3<T>{2, true});
    check(Kind::DILATE, false, 3, detail::Dilate3x3<T>{3});
}

}  // namespace
