// ERODE and DILATE: 0/255 morphology by counting the window's zeros or 255s.
//
// Neither reads outside the image: an outside neighbour has a fixed class, which the walk
// supplies as a fill value of that class (0 is a zero and not 255, 255 is not a zero). The
// pixel's own value is only tested where it cannot change the count: an ERODE pixel that gets
// this far is non-zero, so it adds to the zeros only as a float with 0 < |v| <= 1e-5, as it
// must; a DILATE pixel that counts as 255 is 255 whatever the count.

#include <cmath>
#include <type_traits>

#include "core/pixel_types.h"
#include "neighbor_filter_detail.h"
#include "neighbor_filter_walk_detail.h"

namespace telv::image_proc::detail {
namespace {

using core::mat::ImageMat;

// Value classes. Float compares within 1e-5 (in single precision, where 255 is the only value
// within 1e-5 of 255); a NaN is neither.
template <typename T>
bool counts_as_zero(T v) noexcept {
    if constexpr (std::is_integral_v<T>) return v == 0;
    else return std::fabs(v) <= 1e-5f;
}

template <typename T>
bool counts_as_255(T v) noexcept {
    if constexpr (std::is_integral_v<T>) return v == 255;
    else return std::fabs(v - 255.0f) <= 1e-5f;
}

template <typename T, typename Test>
int count_window(const T* a, const T* b, const T* c, int x, Test test) noexcept {
    return int{test(a[x - 1])} + int{test(a[x])} + int{test(a[x + 1])} + int{test(b[x - 1])} +
           int{test(b[x])} + int{test(b[x + 1])} + int{test(c[x - 1])} + int{test(c[x])} +
           int{test(c[x + 1])};
}

constexpr int kForeground = 255;

// 255 where the pixel is not 0 and at most `count` window values count as zero, else 0.
// Outside neighbours count as zero unless `pad_edges`.
template <typename T>
struct Erode3x3 {
    static constexpr Outside3x3 kOutside = Outside3x3::Constant;
    int count;
    bool pad_edges;

    T fill() const noexcept { return static_cast<T>(pad_edges ? kForeground : 0); }

    void operator()(const T* a, const T* b, const T* c, T* __restrict out, int n) const noexcept {
        for (int x = 0; x < n; ++x) {
            const bool keep =
                b[x] != T{0} && count_window(a, b, c, x, counts_as_zero<T>) <= count;
            out[x] = static_cast<T>(keep ? kForeground : 0);
        }
    }
};

// 255 where the pixel counts as 255 or at least `count` of its in-image neighbours do, else 0.
template <typename T>
struct Dilate3x3 {
    static constexpr Outside3x3 kOutside = Outside3x3::Constant;
    int count;

    T fill() const noexcept { return T{0}; }

    void operator()(const T* a, const T* b, const T* c, T* __restrict out, int n) const noexcept {
        for (int x = 0; x < n; ++x) {
            const bool set =
                counts_as_255(b[x]) || count_window(a, b, c, x, counts_as_255<T>) >= count;
            out[x] = static_cast<T>(set ? kForeground : 0);
        }
    }
};

}  // namespace

template <typename T, bool kPadEdges>
void filter_3x3_erode(const ImageMat<T>& input, ImageMat<T>& output, int channel, int count) {
    walk_3x3(input, output, channel, Erode3x3<T>{count, kPadEdges});
}

template <typename T, bool kPadEdges>
void filter_3x3_dilate(const ImageMat<T>& input, ImageMat<T>& output, int channel, int count) {
    walk_3x3(input, output, channel, Dilate3x3<T>{count});
}

#define TELV_INSTANTIATE_BINARY_KINDS(T)                                                           \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_erode, T)                                          \
    TELV_INSTANTIATE_NEIGHBOR_WORKER(filter_3x3_dilate, T)
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_BINARY_KINDS)
#undef TELV_INSTANTIATE_BINARY_KINDS

}  // namespace telv::image_proc::detail
