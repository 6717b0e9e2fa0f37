#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "parallel_watershed_cell_detection_planes_detail.h"
#include "segmentation/parallel_watershed_cell_detection.h"

namespace {

using namespace telv::segmentation::parallel_watershed_cell_detection;

constexpr int kHeight = 3;
constexpr int kWidth = 5;  // N = 15: odd, so a plane placed by a wrong multiple shows
constexpr std::size_t kPixels = kHeight * kWidth;

std::vector<char> scratch_buffer() {
    return std::vector<char>(ParallelWatershedCellRunnerBase::kRuntimeBytesPerPixel * kPixels);
}

// Byte offset of a view's first element in the buffer.
template <typename T>
std::ptrdiff_t at(const std::vector<char>& buffer, const T* p) {
    return reinterpret_cast<const char*>(p) - buffer.data();
}

TEST(TilePlanesTest, PlanesTileTheBufferAndSharedViewsStartOnTheirPlane) {
    std::vector<char> buffer = scratch_buffer();
    TilePlanes planes(buffer, kHeight, kWidth);
    EXPECT_EQ(planes.pixels(), kPixels);

    // The arena's first block is the arena plane, N bytes: the first allocation lands on it and
    // the one past N bytes goes elsewhere.
    TilePlanes::Arena* arena = planes.mask_arena();
    const char* first = static_cast<const char*>(arena->allocate(1, 1));
    const char* last = static_cast<const char*>(arena->allocate(kPixels - 1, 1));
    const char* beyond = static_cast<const char*>(arena->allocate(1, 1));
    EXPECT_EQ(last, first + 1);
    EXPECT_FALSE(beyond >= buffer.data() && beyond < buffer.data() + buffer.size());

    // The eight planes, with their sizes, follow one another and fill the buffer exactly.
    std::vector<std::pair<std::ptrdiff_t, std::size_t>> ranges = {
        {at(buffer, planes.work().data), 4 * kPixels},
        {at(buffer, planes.labels().data), 4 * kPixels},
        {at(buffer, planes.second().data), 4 * kPixels},
        {at(buffer, planes.measure().data), 4 * kPixels},
        {at(buffer, planes.nucleus().data), kPixels},
        {at(buffer, planes.scratch().data), kPixels},
        {at(buffer, planes.exclusion().data), kPixels},
        {at(buffer, first), kPixels},
    };
    std::sort(ranges.begin(), ranges.end());
    std::ptrdiff_t end = 0;
    for (const auto& [start, bytes] : ranges) {
        EXPECT_EQ(start, end);
        end = start + static_cast<std::ptrdiff_t>(bytes);
    }
    EXPECT_EQ(end, static_cast<std::ptrdiff_t>(buffer.size()));

    // Each view that shares a plane starts on it once the plane's holder has let it go.
    const auto work = at(buffer, planes.work().data);
    const auto labels = at(buffer, planes.labels().data);
    const auto exclusion = at(buffer, planes.exclusion().data);
    const auto types_plane = at(buffer, first);
    planes.release(PlaneUse::Labels);
    EXPECT_EQ(at(buffer, planes.queue()), labels);
    planes.release(PlaneUse::Queue);
    planes.release(PlaneUse::Work);
    // The points are 8 bytes each: the work plane and the labels plane after it.
    EXPECT_EQ(at(buffer, planes.maxima_points()), work);
    EXPECT_EQ(labels, work + static_cast<std::ptrdiff_t>(4 * kPixels));
    planes.release(PlaneUse::MaximaPoints);
    planes.release(PlaneUse::Exclusion);
    EXPECT_EQ(at(buffer, planes.positive_mask().data), exclusion);
    planes.release(PlaneUse::PositiveMask);
    EXPECT_EQ(at(buffer, planes.fine_mask().data), exclusion);
    planes.release(PlaneUse::MaskArena);
    EXPECT_EQ(at(buffer, planes.maxima_types()), types_plane);

    // Views are tile-shaped and borrow the buffer.
    const auto view = planes.second();
    EXPECT_TRUE(view.same_shape(kHeight, kWidth, 1));
    EXPECT_FALSE(view.owns_data);
}

// Borrows the planes of `use` through its named view (for the debug-build check only).
[[maybe_unused]] void take(TilePlanes& planes, PlaneUse use) {
    switch (use) {
        case PlaneUse::Work: (void)planes.work(); break;
        case PlaneUse::MaximaPoints: (void)planes.maxima_points(); break;
        case PlaneUse::Queue: (void)planes.queue(); break;
        case PlaneUse::Labels: (void)planes.labels(); break;
        case PlaneUse::Exclusion: (void)planes.exclusion(); break;
        case PlaneUse::PositiveMask: (void)planes.positive_mask(); break;
        case PlaneUse::FineMask: (void)planes.fine_mask(); break;
        case PlaneUse::MaskArena: (void)planes.mask_arena(); break;
        case PlaneUse::MaximaTypes: (void)planes.maxima_types(); break;
        case PlaneUse::Nucleus: (void)planes.nucleus(); break;
        default: FAIL() << "no view for use " << static_cast<int>(use);
    }
}

TEST(TilePlanesDeathTest, APlaneWaitsUntilItsHolderReleasesIt) {
#ifdef NDEBUG
    GTEST_SKIP() << "the holder check is compiled into debug builds only";
#else
    using U = PlaneUse;
    struct Case {
        const char* name;
        U holder;
        U next;
        bool released;  // the holder released before the next borrow
        bool fails;
    };
    const Case cases[] = {
        {"queue while the seed labels are held", U::Labels, U::Queue, false, true},
        {"labels while the queue is held", U::Queue, U::Labels, false, true},
        {"points over the held work plane", U::Work, U::MaximaPoints, false, true},
        {"points over the held queue", U::Queue, U::MaximaPoints, false, true},
        {"work over the held points", U::MaximaPoints, U::Work, false, true},
        {"positive mask over the held exclusion", U::Exclusion, U::PositiveMask, false, true},
        {"fine mask over the held positive mask", U::PositiveMask, U::FineMask, false, true},
        {"types over the held mask arena", U::MaskArena, U::MaximaTypes, false, true},
        {"mask arena over the held types", U::MaximaTypes, U::MaskArena, false, true},
        {"queue after the labels were released", U::Labels, U::Queue, true, false},
        {"points after the work was released", U::Work, U::MaximaPoints, true, false},
        {"types after the mask arena was released", U::MaskArena, U::MaximaTypes, true, false},
        {"the same use again", U::Labels, U::Labels, false, false},
        {"another plane", U::Labels, U::Nucleus, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto borrow_twice = [&] {
            std::vector<char> buffer = scratch_buffer();
            TilePlanes planes(buffer, kHeight, kWidth);
            take(planes, c.holder);
            if (c.released) planes.release(c.holder);
            take(planes, c.next);
        };
        if (c.fails) {
            EXPECT_DEATH(borrow_twice(), "borrowed before its previous holder released it");
        } else {
            borrow_twice();
        }
    }
#endif
}

}  // namespace
