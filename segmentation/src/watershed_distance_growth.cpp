#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "utils/logger.h"
#include "watershed_distance_growth_detail.h"

namespace telv::segmentation::detail {

using core::base::Status;
using core::mat::ImageMat;

namespace {

// The states of a free pixel in the labels plane while the parts grow; every seed and grown
// label is positive, so "present" is "> 0" and these read as absent, as the 0 of the general
// flood does. A free pixel not queued yet holds its squared distance n as kFree - n: the flood
// then reads one plane, where the general flood reads the labels, the values and the flags.
constexpr std::int32_t kQueued = -1;  // waiting in the queue
constexpr std::int32_t kLine = -2;    // left the queue between two labels, or beside none
constexpr std::int32_t kFree = -3;    // kFree - n: free, not queued, squared distance n

using Run = DistanceGrowthScratch::Run;

struct PixelXY {
    std::int32_t x;
    std::int32_t y;
};

struct Planes {
    const float* distance;
    std::int32_t* labels;
    std::ptrdiff_t distance_row;
    std::ptrdiff_t labels_row;
    int h;
    int w;
    float radius;

    std::int32_t* label_at(int x, int y) const noexcept { return labels + y * labels_row + x; }
    const float* distance_at(int x, int y) const noexcept {
        return distance + y * distance_row + x;
    }
    // A pixel the flood may take: not excluded by the threshold -radius of the negated map
    // (-radius >= -d is d >= radius), no seed and not queued yet.
    bool is_free(std::int32_t label, float d) const noexcept {
        return label == 0 && !(d >= radius);
    }
};

// A free pixel's state in the labels plane, from its distance below the largest radius: the
// square of the root of an integer n below 2^12 lies within 2^-10 of n, so it rounds back to n
// (and roots of distinct integers below 2^22 are distinct floats, in the same order: n ranks
// the distances as the queue of the general flood does).
inline std::int32_t free_state(float d) noexcept {
    return kFree - static_cast<std::int32_t>(d * d + 0.5f);
}
inline std::size_t bucket_of(std::int32_t state) noexcept {
    return static_cast<std::size_t>(kFree - state);
}

// First in, first out per squared distance; the smallest distance leaves first (the largest
// value of the negated map).
class DistanceQueue {
public:
    DistanceQueue(DistanceGrowthScratch& s, std::size_t count)
        : buckets_(s.buckets), heads_(s.heads), nonempty_(s.nonempty) {
        if (buckets_.size() < count) buckets_.resize(count);
        for (auto& bucket : buckets_) bucket.clear();
        heads_.assign(count, 0);
        nonempty_.assign((count + 63) / 64, 0);
        top_ = count;
    }

    // The number of buckets stands for "none": top_ is past them all.
    bool empty() const noexcept { return top_ == heads_.size(); }

    void enqueue(std::size_t n, PixelXY p) {
        buckets_[n].push_back(static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.y)) << 32 |
                              static_cast<std::uint32_t>(p.x));
        nonempty_[n >> 6] |= std::uint64_t{1} << (n & 63);
        top_ = std::min(top_, n);
    }

    // The item that will leave kLookAhead pops later unless a nearer pixel is queued meanwhile.
    template <typename F>
    void look_ahead(F&& on_next) const {
        const auto& bucket = buckets_[top_];
        const std::size_t next = heads_[top_] + kLookAhead;
        if (next < bucket.size()) on_next(unpack(bucket[next]));
    }

    PixelXY pop() noexcept {
        auto& bucket = buckets_[top_];
        const std::uint64_t item = bucket[heads_[top_]++];
        if (heads_[top_] == bucket.size()) {
            bucket.clear();
            heads_[top_] = 0;
            nonempty_[top_ >> 6] &= ~(std::uint64_t{1} << (top_ & 63));
            advance();
        }
        return unpack(item);
    }

private:
    static constexpr std::size_t kLookAhead = 8;

    static PixelXY unpack(std::uint64_t item) noexcept {
        return {static_cast<std::int32_t>(item & 0xFFFFFFFFu),
                static_cast<std::int32_t>(item >> 32)};
    }

    void advance() noexcept {
        for (std::size_t word = top_ >> 6; word < nonempty_.size(); ++word) {
            if (nonempty_[word] != 0) {
                top_ = word * 64 + static_cast<std::size_t>(__builtin_ctzll(nonempty_[word]));
                return;
            }
        }
        top_ = heads_.size();
    }

    std::vector<std::vector<std::uint64_t>>& buckets_;
    std::vector<std::size_t>& heads_;
    std::vector<std::uint64_t>& nonempty_;
    std::size_t top_ = 0;
};

// The free pixels of row y as bytes: 0 for another pixel, kFreeMark for a free one, and
// kFreeMark | kStartMark for a start pixel (on the border, or beside a seed: the general flood
// queues those at the start); the free pixels take their state in the labels plane, which the
// start tests of the next pixel and row read as absent, as they read the 0 it replaces. Inside
// the border every test is made, without a branch, so that the row vectorises.
constexpr std::uint8_t kFreeMark = 1;
constexpr std::uint8_t kStartMark = 2;

void mark_row(const Planes& p, int y, std::uint8_t* marks) {
    std::int32_t* label = p.label_at(0, y);
    const float* d = p.distance_at(0, y);
    const auto mark = [&](int x, bool start) {
        const bool free = p.is_free(label[x], d[x]);
        if (free) label[x] = free_state(d[x]);
        return static_cast<std::uint8_t>(free ? kFreeMark | (start ? kStartMark : 0) : 0);
    };
    if (y == 0 || y == p.h - 1 || p.w < 3) {
        for (int x = 0; x < p.w; ++x) marks[x] = mark(x, true);
        return;
    }
    const std::int32_t* above = label - p.labels_row;
    const std::int32_t* below = label + p.labels_row;
    marks[0] = mark(0, true);
    for (int x = 1; x < p.w - 1; ++x) {
        const bool free = (label[x] == 0) & !(d[x] >= p.radius);
        const bool start =
            (label[x - 1] > 0) | (label[x + 1] > 0) | (above[x] > 0) | (below[x] > 0);
        marks[x] = static_cast<std::uint8_t>(free) * static_cast<std::uint8_t>(1 + 2 * start);
        label[x] = free ? free_state(d[x]) : label[x];
    }
    marks[p.w - 1] = mark(p.w - 1, true);
}

std::uint64_t word_at(const std::uint8_t* bytes) noexcept {
    std::uint64_t w;
    std::memcpy(&w, bytes, sizeof w);
    return w;
}

constexpr std::uint64_t kEveryByte = 0x0101010101010101u;

// The first column from x on, below `end`, whose mark `wanted` says yes; eight marks at a time
// where `none` says none of them does.
template <typename None, typename Wanted>
int next_mark(const std::uint8_t* marks, int x, int end, None&& none, Wanted&& wanted) {
    while (x + 8 <= end && none(word_at(marks + x))) x += 8;
    while (x < end && !wanted(marks[x])) ++x;
    return x;
}

std::uint32_t find_root(std::vector<Run>& runs, std::uint32_t r) noexcept {
    while (runs[r].parent != r) {
        runs[r].parent = runs[runs[r].parent].parent;  // path halving
        r = runs[r].parent;
    }
    return r;
}

// One raster pass: the runs of free pixels, each joined with the runs of the row above it
// overlaps (4-connected; the lower index becomes the root, so a part's root is its first run),
// and the start pixels, by raster index, with their runs.
void scan_rows(const Planes& p, DistanceGrowthScratch& s) {
    std::vector<Run>& runs = s.runs;
    runs.clear();
    s.starts.clear();
    s.start_runs.clear();
    s.marks.assign(static_cast<std::size_t>(p.w), 0);
    std::uint8_t* marks = s.marks.data();
    const auto w = static_cast<std::uint32_t>(p.w);
    const auto no_free = [](std::uint64_t word) { return word == 0; };
    const auto all_free = [](std::uint64_t word) {
        return ((word - kEveryByte) & ~word & (kEveryByte << 7)) == 0;  // no zero byte
    };
    const auto no_start = [](std::uint64_t word) {
        return (word & (kEveryByte * kStartMark)) == 0;
    };
    std::size_t above_begin = 0, above_end = 0;
    for (int y = 0; y < p.h; ++y) {
        mark_row(p, y, marks);
        const std::size_t row_begin = runs.size();
        const std::uint32_t row_index = static_cast<std::uint32_t>(y) * w;
        for (int x = 0;;) {
            x = next_mark(marks, x, p.w, no_free, [](std::uint8_t m) { return m != 0; });
            if (x == p.w) break;
            const int begin = x;
            x = next_mark(marks, x, p.w, all_free, [](std::uint8_t m) { return m == 0; });
            const auto run = static_cast<std::uint32_t>(runs.size());
            runs.push_back(Run{y, begin, x, run});
            for (int k = begin;; ++k) {
                k = next_mark(marks, k, x, no_start, [](std::uint8_t m) { return m > kFreeMark; });
                if (k == x) break;
                s.starts.push_back(row_index + static_cast<std::uint32_t>(k));
                s.start_runs.push_back(run);
            }
        }
        // Joins by a merge of the two sorted rows of runs.
        std::size_t a = above_begin;
        for (std::size_t b = row_begin; b < runs.size(); ++b) {
            while (a < above_end && runs[a].end <= runs[b].begin) ++a;
            for (std::size_t k = a; k < above_end && runs[k].begin < runs[b].end; ++k) {
                const std::uint32_t ra = find_root(runs, static_cast<std::uint32_t>(k));
                const std::uint32_t rb = find_root(runs, static_cast<std::uint32_t>(b));
                if (ra < rb) {
                    runs[rb].parent = ra;
                } else if (rb < ra) {
                    runs[ra].parent = rb;
                }
            }
        }
        above_begin = row_begin;
        above_end = runs.size();
    }
}

// The start pixels part by part, each part's in raster order; returns the number of parts.
std::size_t group_starts(DistanceGrowthScratch& s) {
    std::vector<Run>& runs = s.runs;
    s.part_of.resize(runs.size());
    std::uint32_t parts = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const std::uint32_t root = find_root(runs, static_cast<std::uint32_t>(r));
        s.part_of[r] = root == r ? parts++ : s.part_of[root];  // roots come first
    }
    // A stable counting sort by part keeps each part's starts in raster order.
    s.part_first.assign(parts + 1, 0);
    for (const std::uint32_t r : s.start_runs) ++s.part_first[s.part_of[r] + 1];
    for (std::uint32_t k = 0; k < parts; ++k) s.part_first[k + 1] += s.part_first[k];
    s.next_slot.assign(s.part_first.begin(), s.part_first.end() - 1);
    s.grouped.resize(s.starts.size());
    for (std::size_t i = 0; i < s.starts.size(); ++i) {
        s.grouped[s.next_slot[s.part_of[s.start_runs[i]]]++] = s.starts[i];
    }
    return parts;
}

// The general flood's step for each pixel that leaves the queue (agree_around and the takes of
// flood_4_connected), with present meaning positive. The labelled neighbours agree when every
// one equals the largest.
void flood_part(const Planes& p, DistanceQueue& queue) {
    const std::ptrdiff_t row = p.labels_row;
    while (!queue.empty()) {
        // A giant part's flood crosses the tile ring by ring: the rows around each pixel a few
        // pops ahead are fetched before its step reads them.
        queue.look_ahead([&](PixelXY next) {
            const std::int32_t* label = p.label_at(next.x, next.y);
            __builtin_prefetch(label);
            if (next.y > 0) __builtin_prefetch(label - row);
            if (next.y < p.h - 1) __builtin_prefetch(label + row);
        });
        const PixelXY q = queue.pop();
        const bool up = q.y > 0, left = q.x > 0, right = q.x < p.w - 1, down = q.y < p.h - 1;
        std::int32_t* label = p.label_at(q.x, q.y);
        const auto present = [](std::int32_t v) { return v > 0 ? v : 0; };
        const std::int32_t l = left ? present(label[-1]) : 0;
        const std::int32_t r = right ? present(label[1]) : 0;
        const std::int32_t u = up ? present(label[-row]) : 0;
        const std::int32_t dn = down ? present(label[row]) : 0;
        const std::int32_t largest = std::max(std::max(l, r), std::max(u, dn));
        const bool agree = largest > 0 && (l == 0 || l == largest) && (r == 0 || r == largest) &&
                           (u == 0 || u == largest) && (dn == 0 || dn == largest);
        if (!agree) {
            *label = kLine;
            continue;
        }
        *label = largest;
        const auto take = [&](std::ptrdiff_t to_label, int x, int y) {
            const std::int32_t state = label[to_label];
            if (state > kFree) return;
            label[to_label] = kQueued;
            queue.enqueue(bucket_of(state), PixelXY{x, y});
        };
        if (up) take(-row, q.x, q.y - 1);
        if (left) take(-1, q.x - 1, q.y);
        if (right) take(1, q.x + 1, q.y);
        if (down) take(row, q.x, q.y + 1);
    }
}

bool fits(const ImageMat<float>& distance, const ImageMat<std::int32_t>& labels) {
    return distance.channels == 1 && labels.channels == 1 && !distance.empty() && !labels.empty() &&
           distance.col_step == 1 && labels.col_step == 1 && labels.height == distance.height &&
           labels.width == distance.width &&
           std::int64_t{distance.height} * distance.width <=
               std::numeric_limits<std::int32_t>::max();
}

}  // namespace

Status::ErrorCode grow_labels_over_distance(const ImageMat<float>& distance,
                                            ImageMat<std::int32_t>& labels, float radius,
                                            DistanceGrowthScratch& scratch) {
    if (!fits(distance, labels)) {
        TELV_LOG_ERROR("the distance growth takes two one-channel planes of one shape, row by row");
        return Status::ErrorCode::InvalidMatShape;
    }
    if (!(radius > 0.0f && radius <= kLargestGrowthRadius)) {
        return Status::ErrorCode::ExceedMaxSupportedSize;
    }
    const Planes p{distance.data,  labels.data, distance.row_step, labels.row_step, distance.height,
                   distance.width, radius};
    const auto reach = static_cast<std::size_t>(std::ceil(radius));
    scan_rows(p, scratch);
    const std::size_t parts = group_starts(scratch);
    DistanceQueue queue(scratch, reach * reach + 1);
    const auto w = static_cast<std::uint32_t>(p.w);
    // A part without start pixels is never queued: its pixels keep 0.
    for (std::size_t k = 0; k < parts; ++k) {
        for (std::uint32_t j = scratch.part_first[k]; j < scratch.part_first[k + 1]; ++j) {
            const std::uint32_t i = scratch.grouped[j];
            const int y = static_cast<int>(i / w);
            const int x = static_cast<int>(i - static_cast<std::uint32_t>(y) * w);
            std::int32_t* label = p.label_at(x, y);
            queue.enqueue(bucket_of(*label), PixelXY{x, y});
            *label = kQueued;
        }
        flood_part(p, queue);
    }
    // The pixels on lines, and those of parts without start pixels, get their 0 back.
    for (const Run& run : scratch.runs) {
        std::int32_t* label = p.label_at(0, run.y);
        for (int x = run.begin; x < run.end; ++x) label[x] = std::max(label[x], 0);
    }
    return Status::ErrorCode::Ok;
}

}  // namespace telv::segmentation::detail
