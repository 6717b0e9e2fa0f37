#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

#include "core/mat.h"
#include "segmentation/parallel_watershed_cell_detection.h"

namespace telv::segmentation::parallel_watershed_cell_detection {

// The tile's memory plan. The pipeline allocates no plane of its own: a worker's scratch buffer
// of kRuntimeBytesPerPixel bytes for every pixel of the largest tile is carved into eight planes
// of N = height x width elements at fixed offsets, widest first so that every plane is aligned
// for its element. A step borrows the planes it needs through the named views of TilePlanes;
// where two views share a plane's bytes, the later one waits until the earlier one is released.
// Steps in the order the pipeline runs them: median, background, Laplacian; seeds, watershed,
// trace; first pass; merge (with its maxima search); refine; final trace, filter; cells.
//
// plane (B/px)   view (element)            holds                               steps
// work (4)       work (float)              the median-filtered tile, less its  median -> merge
//                                          background; then the Laplacian
//                maxima_points (2 x int32, the maxima search's points          merge's maxima
//                 over work and labels)                                        search
//                work (float)              the refinement Laplacian            refine
// labels (4)     queue (int32)             the background's, then the seeds'   background;
//                                          queue                               seeds
//                labels (int32)            seed labels, the watershed result   seeds -> trace
//                labels (int32)            cell seeds, the cell regions        cells
// second (4)     second (float)            background, blur, regional maxima,  each step on
//                                          distance maps, refinement blur      its own
// measure (4)    measure (float)           the image brightness is tested on   background ->
//                                                                              filter
// nucleus (1)    nucleus (uint8)           the 0/255 nucleus mask              first pass ->
//                                                                              cells
// scratch (1)    scratch (uint8)           visited planes, 3x3 outputs, the    each step on
//                                          maxima segmentation                 its own
// exclusion (1)  exclusion (uint8)         the background exclusion mask       background ->
//                                                                              first pass
//                positive_mask (uint8)     where the Laplacian is > 0          merge
//                fine_mask (uint8)         nucleus pixels whose refinement     refine
//                                          Laplacian is > 0
// arena (1)      mask_arena (first block)  the traced regions' masks; the      each trace ->
//                                          cell outlines                       its release
//                maxima_types (uint8)      the maxima search's types           merge's maxima
//                                                                              search
enum class TilePlane : std::size_t {
    Work,       // float
    Labels,     // int32
    Second,     // float
    Measure,    // float
    Nucleus,    // uint8
    Scratch,    // uint8
    Exclusion,  // uint8
    Arena,      // bytes
    Count,
};
inline constexpr std::size_t kTilePlaneCount = static_cast<std::size_t>(TilePlane::Count);

// Bytes a pixel of each plane, in buffer order.
inline constexpr std::array<std::size_t, kTilePlaneCount> kTilePlaneBytes = {4, 4, 4, 4,
                                                                             1, 1, 1, 1};

// Bytes a pixel before `plane`; TilePlane::Count gives the whole layout.
constexpr std::size_t tile_plane_offset(TilePlane plane) {
    std::size_t offset = 0;
    for (std::size_t p = 0; p < static_cast<std::size_t>(plane); ++p) offset += kTilePlaneBytes[p];
    return offset;
}

static_assert(tile_plane_offset(TilePlane::Count) ==
                  ParallelWatershedCellRunnerBase::kRuntimeBytesPerPixel,
              "the tile's planes must add up to the scratch bytes a worker has per pixel");

// Who holds a plane's bytes: one use per named view.
enum class PlaneUse : std::uint8_t {
    None,
    Work,
    MaximaPoints,
    Queue,
    Labels,
    Second,
    Measure,
    Nucleus,
    Scratch,
    Exclusion,
    PositiveMask,
    FineMask,
    MaskArena,
    MaximaTypes,
};

// The planes a use covers, first to last.
struct PlaneSpan {
    TilePlane first;
    TilePlane last;
};

constexpr PlaneSpan span_of(PlaneUse use) {
    switch (use) {
        case PlaneUse::Work: return {TilePlane::Work, TilePlane::Work};
        case PlaneUse::MaximaPoints: return {TilePlane::Work, TilePlane::Labels};
        case PlaneUse::Queue:
        case PlaneUse::Labels: return {TilePlane::Labels, TilePlane::Labels};
        case PlaneUse::Second: return {TilePlane::Second, TilePlane::Second};
        case PlaneUse::Measure: return {TilePlane::Measure, TilePlane::Measure};
        case PlaneUse::Nucleus: return {TilePlane::Nucleus, TilePlane::Nucleus};
        case PlaneUse::Scratch: return {TilePlane::Scratch, TilePlane::Scratch};
        case PlaneUse::Exclusion:
        case PlaneUse::PositiveMask:
        case PlaneUse::FineMask: return {TilePlane::Exclusion, TilePlane::Exclusion};
        case PlaneUse::MaskArena:
        case PlaneUse::MaximaTypes: return {TilePlane::Arena, TilePlane::Arena};
        case PlaneUse::None:
        default: return {TilePlane::Count, TilePlane::Count};  // holds nothing
    }
}

// Bytes a pixel a use covers.
constexpr std::size_t span_bytes(PlaneUse use) {
    const PlaneSpan span = span_of(use);
    return tile_plane_offset(span.last) + kTilePlaneBytes[static_cast<std::size_t>(span.last)] -
           tile_plane_offset(span.first);
}

// The planes of one tile over a worker's scratch buffer (at least kRuntimeBytesPerPixel x N
// bytes), and the arena the traces take their masks from, whose first block is the arena plane.
// Every accessor borrows the planes of its use. A use whose planes another use takes over later
// is released once its content is spent; in a debug build a borrow of a plane whose previous
// holder has not released it fails an assertion, in a release build nothing is checked.
class TilePlanes {
public:
    using Arena = std::pmr::monotonic_buffer_resource;
    using Point = core::mat::GenericCoordinate2d<int>;
    template <typename T>
    using ImageMat = core::mat::ImageMat<T>;

    TilePlanes(std::vector<char>& buffer, int height, int width)
        : base_(buffer.data()),
          h_(height),
          w_(width),
          n_(static_cast<std::size_t>(height) * static_cast<std::size_t>(width)),
          mask_arena_(plane_start(TilePlane::Arena), n_, std::pmr::get_default_resource()) {}
    TilePlanes(const TilePlanes&) = delete;
    TilePlanes& operator=(const TilePlanes&) = delete;

    ImageMat<float> work() { return view<float, PlaneUse::Work>(); }
    // N points of two int32, over the work and labels planes.
    Point* maxima_points() { return elements<Point, PlaneUse::MaximaPoints>(); }
    // N int32 entries, over the labels plane.
    std::int32_t* queue() { return elements<std::int32_t, PlaneUse::Queue>(); }
    ImageMat<std::int32_t> labels() { return view<std::int32_t, PlaneUse::Labels>(); }
    ImageMat<float> second() { return view<float, PlaneUse::Second>(); }
    ImageMat<float> measure() { return view<float, PlaneUse::Measure>(); }
    ImageMat<std::uint8_t> nucleus() { return view<std::uint8_t, PlaneUse::Nucleus>(); }
    ImageMat<std::uint8_t> scratch() { return view<std::uint8_t, PlaneUse::Scratch>(); }
    ImageMat<std::uint8_t> exclusion() { return view<std::uint8_t, PlaneUse::Exclusion>(); }
    ImageMat<std::uint8_t> positive_mask() { return view<std::uint8_t, PlaneUse::PositiveMask>(); }
    ImageMat<std::uint8_t> fine_mask() { return view<std::uint8_t, PlaneUse::FineMask>(); }
    Arena* mask_arena() {
        borrow(PlaneUse::MaskArena);
        return &mask_arena_;
    }
    // N bytes, over the arena plane.
    std::uint8_t* maxima_types() { return elements<std::uint8_t, PlaneUse::MaximaTypes>(); }

    // Ends a use: its planes may be borrowed under another name. Releasing the mask arena also
    // takes it back to its first block; nothing allocated from it may be used afterwards.
    void release(PlaneUse use) {
        if (use == PlaneUse::MaskArena) mask_arena_.release();
#ifndef NDEBUG
        const PlaneSpan span = span_of(use);
        for (auto p = index(span.first); p <= index(span.last) && p < kTilePlaneCount; ++p)
            if (holder_[p] == use) holder_[p] = PlaneUse::None;
#endif
    }

    std::size_t pixels() const { return n_; }

private:
    static constexpr std::size_t index(TilePlane plane) { return static_cast<std::size_t>(plane); }

    char* plane_start(TilePlane plane) const { return base_ + tile_plane_offset(plane) * n_; }

    void borrow(PlaneUse use) {
#ifndef NDEBUG
        const PlaneSpan span = span_of(use);
        for (auto p = index(span.first); p <= index(span.last) && p < kTilePlaneCount; ++p) {
            assert((holder_[p] == PlaneUse::None || holder_[p] == use) &&
                   "a tile plane is borrowed before its previous holder released it");
            holder_[p] = use;
        }
#else
        (void)use;
#endif
    }

    template <typename T, PlaneUse U>
    T* elements() {
        static_assert(sizeof(T) == span_bytes(U), "a view's element must fill its planes");
        static_assert(tile_plane_offset(span_of(U).first) % alignof(T) == 0,
                      "a view must start aligned for its element");
        borrow(U);
        return reinterpret_cast<T*>(plane_start(span_of(U).first));
    }

    template <typename T, PlaneUse U>
    ImageMat<T> view() {
        return ImageMat<T>(h_, w_, 1, elements<T, U>(), core::mat::LayoutRight, false);
    }

    char* base_;
    int h_;
    int w_;
    std::size_t n_;
    Arena mask_arena_;
#ifndef NDEBUG
    std::array<PlaneUse, kTilePlaneCount> holder_{};
#endif
};

}  // namespace telv::segmentation::parallel_watershed_cell_detection
