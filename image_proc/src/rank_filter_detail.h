#pragma once

// Shared machinery of the rank filters: the circular kernel, the rolling cache of padded image
// lines every kind reads its input through, the row walk, and the per-call scratch memory.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/mat.h"
#include "filter_median_network_detail.h"
#include "filter_scratch_detail.h"
#include "image_proc/rank_filter.h"
#include "rank_filter_median_sliding_detail.h"

namespace telv::image_proc::detail {

using core::mat::ImageMat;

// ---------------------------------------------------------------------------------------------
// Kernel

// The disc of a radius, line by line. line_radii holds, for kernel line i (dy = i - k_radius,
// top line first), -dx at 2i and +dx at 2i + 1, then n_points and k_radius.
struct RankKernel {
    std::vector<int> line_radii;
    int k_radius = 0;
    int k_height = 0;
    int n_points = 0;

    int dx(int line) const { return line_radii[2 * static_cast<std::size_t>(line) + 1]; }
};

// Whether r2 = int(radius^2) + 1 of `radius` fits in int32; false for NaN and infinities.
bool radius_fits_kernel(double radius);
// Lines above the centre of the kernel of `radius`; radius must fit the kernel.
int kernel_radius_of(double radius);
// Whether the line cache of a `width`-pixel image (k_height lines of width + 2*k_radius
// elements) can be indexed with int32 offsets.
bool line_cache_fits(double radius, int width);

// Whether the disc of `radius` (which fits the kernel) holds, around every pixel of a
// height x width image, every other pixel of it: the line height - 1 rows from the centre, the
// shortest one that needs to, spans width - 1 columns on either side.
bool kernel_reaches_whole_plane(double radius, int height, int width);

std::vector<int> make_line_radii(double radius);
RankKernel make_rank_kernel(double radius);

// For each kernel line i, the flat cache offsets of its first and last cell at output column 0
// while line i reads slot i: i*cache_width + k_radius + line_radii[2i] (and [2i + 1]).
std::vector<int> make_cache_pointers(const std::vector<int>& line_radii, int cache_width,
                                     int k_radius);

// ---------------------------------------------------------------------------------------------
// Line cache

// Copies row y of `channel` into cache slot `slot` at element k_radius and replicates its
// first and last pixels k_radius times in front of and behind it.
template <typename T>
void read_line_to_cache(const ImageMat<T>& image, T* cache, int slot, int cache_width, int y,
                        int channel, int k_radius) {
    T* line = cache + static_cast<std::ptrdiff_t>(slot) * cache_width;
    T* pixels = line + k_radius;
    const T* src = image.data + image.offset(y, 0, channel);
    const int width = image.width;
    if (image.col_step == 1) {
        std::memcpy(pixels, src, static_cast<std::size_t>(width) * sizeof(T));
    } else {
        const std::ptrdiff_t step = image.col_step;
        for (int x = 0; x < width; ++x) pixels[x] = src[x * step];
    }
    std::fill(line, pixels, pixels[0]);
    std::fill(pixels + width, line + cache_width, pixels[width - 1]);
}

// Writes `values` into row y of `channel`.
template <typename T>
void write_line(ImageMat<T>& image, int y, int channel, const T* values) {
    T* dst = image.data + image.offset(y, 0, channel);
    const int width = image.width;
    if (image.col_step == 1) {
        std::memcpy(dst, values, static_cast<std::size_t>(width) * sizeof(T));
    } else {
        const std::ptrdiff_t step = image.col_step;
        for (int x = 0; x < width; ++x) dst[x * step] = values[x];
    }
}

// k_height + lookahead slots of cache_width elements, one per image row the kernel reaches and
// per row read ahead of it, and the cache pointers that tell each kernel line where to read.
// Rows are never moved: the pointers rotate by one slot per output row, so image row r lives
// in slot r mod slot_count().
template <typename T>
class LineCache {
public:
    // `lookahead`: rows below the kernel's last line that are read before an output row is
    // computed, for a worker that computes several output rows at once.
    bool allocate(const RankKernel& kernel, int width, int lookahead = 0) {
        kernel_ = &kernel;
        slots_ = kernel.k_height + lookahead;
        cache_width_ = width + 2 * kernel.k_radius;
        total_ = static_cast<std::int64_t>(slots_) * cache_width_;
        base_pointers_ = make_cache_pointers(kernel.line_radii, cache_width_, kernel.k_radius);
        return cache_.allocate(static_cast<std::size_t>(total_)) &&
               pointers_.allocate(base_pointers_.size());
    }

    int cache_width() const noexcept { return cache_width_; }
    int slot_count() const noexcept { return slots_; }
    const T* data() const noexcept { return cache_.data(); }
    T* slot(int s) noexcept {
        return cache_.data() + static_cast<std::ptrdiff_t>(s) * cache_width_;
    }
    const T* slot(int s) const noexcept {
        return cache_.data() + static_cast<std::ptrdiff_t>(s) * cache_width_;
    }
    // The rotated cache pointers of the current output row, 2 per kernel line.
    const int* pointers() const noexcept { return pointers_.data(); }
    int pointer_count() const noexcept { return static_cast<int>(base_pointers_.size()); }
    // The slot kernel line `line` reads at the current output row.
    int slot_of_line(int line) const noexcept { return pointers_.data()[2 * line] / cache_width_; }
    // The slot of image row y + dy at output row y, for -k_radius <= dy <= k_radius + lookahead.
    const T* row_at(int dy) const noexcept {
        return slot((slot_of_line(0) + kernel_->k_radius + dy) % slots_);
    }

    // Walks the output rows of `channel` top to bottom. `on_slot(s)` runs whenever slot s has
    // received a row (read or copied), `on_row(y)` computes output row y with the pointers
    // rotated to it. Every input row is read once and before any output row that could
    // overwrite it is computed, so input and output may be the same image.
    template <typename OnSlot, typename OnRow>
    void walk(const ImageMat<T>& input, int channel, OnSlot&& on_slot, OnRow&& on_row) {
        const int k = kernel_->k_radius;
        const int ahead = slots_ - 1 - k;  // rows below the output row held in the cache
        const int height = input.height;
        std::copy(base_pointers_.begin(), base_pointers_.end(), pointers_.data());

        const int first_rows = std::min(height, ahead + 1);
        for (int row = 0; row < first_rows; ++row) {
            read_line_to_cache(input, cache_.data(), row, cache_width_, row, channel, k);
            on_slot(row);
        }
        for (int row = height; row <= ahead; ++row) copy_slot(height - 1, row, on_slot);
        for (int s = ahead + 1; s < slots_; ++s) copy_slot(0, s, on_slot);  // rows -k .. -1

        rotate(static_cast<std::int64_t>(slots_ - k) * cache_width_);
        on_row(0);
        for (int y = 1; y < height - ahead; ++y) {
            rotate(cache_width_);
            const int s = (y + ahead) % slots_;
            read_line_to_cache(input, cache_.data(), s, cache_width_, y + ahead, channel, k);
            on_slot(s);
            on_row(y);
        }
        for (int y = std::max(1, height - ahead); y < height; ++y) {
            rotate(cache_width_);
            copy_slot((height - 1) % slots_, (y + ahead) % slots_, on_slot);
            on_row(y);
        }
    }

private:
    template <typename OnSlot>
    void copy_slot(int from, int to, OnSlot& on_slot) {
        std::memcpy(slot(to), slot(from), static_cast<std::size_t>(cache_width_) * sizeof(T));
        on_slot(to);
    }
    void rotate(std::int64_t by) {
        int* p = pointers_.data();
        for (int i = 0; i < pointer_count(); ++i) p[i] = static_cast<int>((p[i] + by) % total_);
    }

    const RankKernel* kernel_ = nullptr;
    int slots_ = 0;
    int cache_width_ = 0;
    std::int64_t total_ = 0;
    std::vector<int> base_pointers_;
    ScratchBuffer<T> cache_;
    ScratchBuffer<int> pointers_;
};

// ---------------------------------------------------------------------------------------------
// Per-call workspace and the per-channel workers

// Kernel extremes over runs of 2^p cells of every cache slot (p = 1 .. levels), so that the
// extreme of a kernel line takes two lookups whatever its length. Level 0 is the slot itself.
template <typename T>
struct ExtremeTables {
    // One lookup of a kernel line: the extreme of 2^level cells from `offset` in its slot.
    struct Lookup {
        int line;
        int level;
        int offset;
    };
    int levels = 0;
    ScratchBuffer<T> data;  // k_height x levels x cache_width
    std::vector<Lookup> lookups;
    ScratchBuffer<const T*> bases;  // per lookup, where it reads column 0 of the current row
};

// Everything one rank_filter call needs besides its input and output, allocated once and
// reused for every row and channel.
template <typename T>
struct RankWorkspace {
    RankKernel kernel;
    int width = 0;
    int height = 0;
    LineCache<T> cache;
    ScratchBuffer<T> row;                    // one output row
    ExtremeTables<T> tables;                 // MIN, MAX, CLOSE, TOP_HAT, OUTLIER
    ScratchBuffer<double> sums;              // MEAN, VARIANCE: the per-column change of the sums
    ScratchBuffer<double> squares;           // VARIANCE
    ScratchBuffer<T> median_values;          // MEDIAN, OUTLIER: the n_points values of one pixel
    ScratchBuffer<std::uint8_t> slot_flags;  // MEDIAN: what each cache slot holds
    // MEDIAN of kernels without a compiled network that are too small to slide: the network
    // built at run time, the cache offsets of a column's cells and the vectors it works on.
    std::vector<CompareExchange> median_network;
    ScratchBuffer<int> median_cells;
    ScratchBuffer<T> median_lanes;
    SlidingMedian<T> sliding;  // MEDIAN of large kernels
    ScratchBuffer<T> saved;    // TOP_HAT in place: the input channel
};

// The buffers a kind's worker needs besides the line cache and the output row, as bits.
enum WorkspaceNeeds : unsigned {
    kNeedsSums = 1u << 0,           // MEAN, VARIANCE
    kNeedsSquares = 1u << 1,        // VARIANCE
    kNeedsExtremeTables = 1u << 2,  // MIN, MAX and everything built from them
    kNeedsMedianValues = 1u << 3,   // the partition of MEDIAN and OUTLIER
    kNeedsMedianRows = 1u << 4,     // MEDIAN's networks or sliding window, and slot flags
    kNeedsSavedChannel = 1u << 5,   // TOP_HAT, when the output shares the input's storage
};

// Sizes the buffers `kind` needs for an image of the given width and height (kernel already
// set). `in_place`: the output shares the input's storage. False when an allocation fails or
// the kind has no worker.
template <typename T>
bool allocate_workspace(RankWorkspace<T>& ws, RankFilterType kind, bool in_place);

// Rows the line cache reads ahead for MEDIAN of the workspace's kernel and width: a block of
// the sliding median computes that many output rows more at once.
template <typename T>
int median_lookahead(const RankWorkspace<T>& ws);

// What MEDIAN needs besides the line cache (allocated with median_lookahead): the slot flags,
// and the sliding median's scratch, or the run-time network and its scratch when the kernel
// has no compiled network, or nothing.
template <typename T>
bool allocate_median_rows(RankWorkspace<T>& ws);

// The sliding median of output rows y .. y + rows - 1 into ws.sliding.band, at output row y
// of the cache's walk (rows <= ws.sliding.side).
template <typename T>
void sliding_median_band(RankWorkspace<T>& ws, int rows);

// The extreme tables for the workspace's kernel: levels within a memory budget, lookups.
template <typename T>
bool allocate_extreme_tables(RankWorkspace<T>& ws);

// Per-channel workers. Each writes every pixel of `channel` of `output` (of the input's shape
// and layout) and nothing else, reading the input only through the workspace's line cache.
template <typename T>
void rank_min(const ImageMat<T>& input, ImageMat<T>& output, int channel, RankWorkspace<T>& ws);
template <typename T>
void rank_max(const ImageMat<T>& input, ImageMat<T>& output, int channel, RankWorkspace<T>& ws);
// Which extreme comes first in a morphological filter: MAX then MIN is the closing, MIN then
// MAX the opening.
enum class MorphologyOrder { MaxThenMin, MinThenMax };
// What a morphological filter writes: the filtered image, or its top-hat, input - filtered +
// offset (the type's maximum, wrapping, or 0.0f).
enum class MorphologyResult { Filtered, TopHat };
template <typename T>
void rank_morphology(const ImageMat<T>& input, ImageMat<T>& output, MorphologyOrder order,
                     MorphologyResult result, int channel, RankWorkspace<T>& ws);
template <typename T>
void rank_mean(const ImageMat<T>& input, ImageMat<T>& output, int channel, RankWorkspace<T>& ws);
template <typename T>
void rank_variance(const ImageMat<T>& input, ImageMat<T>& output, int channel,
                   RankWorkspace<T>& ws);
template <typename T>
void rank_median(const ImageMat<T>& input, ImageMat<T>& output, int channel, RankWorkspace<T>& ws);
// Bright: a pixel more than `threshold` above the kernel minimum becomes the kernel median
// when that is smaller. Dark: a pixel more than `threshold` below the maximum becomes the
// median when that is larger.
enum class OutlierSide { Bright, Dark };
template <typename T>
void rank_outlier(const ImageMat<T>& input, ImageMat<T>& output, T threshold, OutlierSide side,
                  int channel, RankWorkspace<T>& ws);

enum class Extremum { Min, Max };

// Once the disc reaches the whole plane, every window holds every pixel of the channel (and
// edge copies of some), so MIN and MAX, and the closing and top-hat built from them, no longer
// depend on the radius: each extreme is the fold of the whole channel. The form of that result
// a kind takes, None for a kind whose result still depends on the radius.
enum class WholePlaneForm { None, Min, Max, Close, TopHat };

// For every channel of `input`, the constant that `form` writes: the channel's extreme (MIN,
// MAX) or its closing (CLOSE, TOP_HAT). False when a float channel's extreme (of the first
// pass) is a zero of both signs: which zero the running extreme keeps there depends on the
// order the disc meets them in, which only the filter over the disc itself tells.
template <typename T>
bool whole_plane_values(const ImageMat<T>& input, WholePlaneForm form, std::vector<T>& values);

// Writes the whole-plane result of `form` from `values` (of whole_plane_values) into every
// channel of `output`, of the input's shape and layout; `output` may be `input`.
template <typename T>
void write_whole_plane(const ImageMat<T>& input, ImageMat<T>& output, WholePlaneForm form,
                       const std::vector<T>& values);

// The extreme of the kernel around every pixel of the current output row, by value, into
// `row`: NaN skipped, never beyond the largest finite float. The sign of a zero result is not
// fixed (the outlier test does not need it).
template <typename T>
void kernel_extreme_values(RankWorkspace<T>& ws, Extremum extremum, T* row);

// Builds the extreme tables of cache slot `slot` after it received a row: replaces values the
// fold skips (NaN, and infinities beyond the seed) by the seed, then fills the levels.
template <typename T>
void prepare_extreme_slot(RankWorkspace<T>& ws, Extremum extremum, int slot);

// The median of the kernel values of column x by the partition around `guess` (the median of
// the left neighbour): the value of rank n/2 for odd n. `buffer` holds n values and is
// overwritten.
template <typename T>
T get_median(const T* cache, const int* pointers, int pointer_count, int x, T* buffer, int n,
             T guess);

}  // namespace telv::image_proc::detail
