// MIN, MAX, CLOSE and TOP_HAT with a disc that reaches the whole plane from every pixel: one
// fold over each channel instead of the disc. The filter's cost grows with the disc's area
// (its line cache alone holds 2r + 1 padded rows), so a radius far beyond the image used to
// cost out of all proportion (3000 on an 86 x 103 plane: about 100 s and 0.8 GiB) for a result
// that every radius reaching across the plane shares bit for bit.

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/pixel_types.h"
#include "filter_extreme_fold_detail.h"
#include "rank_filter_detail.h"

namespace telv::image_proc::detail {
namespace {

// The fold of every pixel of one channel in raster order; false when its bits would depend on
// the order: a float zero result with zeros of both signs among the pixels (they compare
// equal, and the running extreme keeps whichever it met first).
template <typename T, bool kMax>
bool fold_channel(const ImageMat<T>& image, int channel, T& extreme) {
    using E = Extreme<T, kMax>;
    T m = E::seed();
    bool positive_zero = false;
    bool negative_zero = false;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const T v = image.at(y, x, channel);
            m = E::fold(v, m);
            if constexpr (std::is_floating_point_v<T>) {
                if (v == T{0}) (std::signbit(v) ? negative_zero : positive_zero) = true;
            }
        }
    }
    extreme = m;
    return !(m == T{0} && positive_zero && negative_zero);
}

}  // namespace

template <typename T>
bool whole_plane_values(const ImageMat<T>& input, WholePlaneForm form, std::vector<T>& values) {
    values.resize(static_cast<std::size_t>(input.channels));
    for (int c = 0; c < input.channels; ++c) {
        T& value = values[static_cast<std::size_t>(c)];
        const bool order_free = form == WholePlaneForm::Min
                                    ? fold_channel<T, false>(input, c, value)
                                    : fold_channel<T, true>(input, c, value);
        if (!order_free) return false;
        // The closing's second pass is the minimum of a constant plane: its one value, floored
        // at the minimum's seed (an infinite maximum comes back as the largest finite float).
        if (form == WholePlaneForm::Close || form == WholePlaneForm::TopHat)
            value = Extreme<T, false>::fold(value, Extreme<T, false>::seed());
    }
    return true;
}

template <typename T>
void write_whole_plane(const ImageMat<T>& input, ImageMat<T>& output, WholePlaneForm form,
                       const std::vector<T>& values) {
    for (int c = 0; c < input.channels; ++c) {
        const T value = values[static_cast<std::size_t>(c)];
        for (int y = 0; y < input.height; ++y) {
            for (int x = 0; x < input.width; ++x) {
                // Read before written: the output may be the input.
                output.at(y, x, c) =
                    form == WholePlaneForm::TopHat ? top_hat_of(input.at(y, x, c), value) : value;
            }
        }
    }
}

#define TELV_INSTANTIATE_RANK_WHOLE_PLANE(T)                                                       \
    template bool whole_plane_values(const ImageMat<T>&, WholePlaneForm, std::vector<T>&);         \
    template void write_whole_plane(const ImageMat<T>&, ImageMat<T>&, WholePlaneForm,              \
                                    const std::vector<T>&);
TELV_FOR_EACH_FILTER_TYPE(TELV_INSTANTIATE_RANK_WHOLE_PLANE)
#undef TELV_INSTANTIATE_RANK_WHOLE_PLANE

}  // namespace telv::image_proc::detail
