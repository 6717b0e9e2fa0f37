// The shared walk of the 3 x 3 filters: the order and classes of its runs, and the edge
// replicated rows of a window.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/mat.h"
#include "filter_window_3x3_detail.h"
#include "support/images.h"

namespace {

using namespace telv::testing;
namespace window_3x3 = telv::image_proc::detail::window_3x3;

// The walk as "y:row_class x+n:column_class" entries, F/M/L for the classes.
std::string walk(int height, int width) {
    const char* names = "FML";
    std::string out;
    window_3x3::for_each_row(height, [&](int y, int row) {
        window_3x3::for_each_run(width, [&](int x, int n, int column) {
            out += std::to_string(y) + names[row] + " " + std::to_string(x) + "+" +
                   std::to_string(n) + names[column] + ";";
        });
    });
    return out;
}

TEST(Window3x3Test, RunsFollowTheNineRegionsInOrder) {
    const struct {
        int h, w;
        const char* runs;
    } cases[] = {
        {1, 1, "0F 0+1F;"},
        {1, 4, "0F 0+1F;0F 1+2M;0F 3+1L;"},
        {3, 1, "0F 0+1F;1M 0+1F;2L 0+1F;"},
        {2, 2, "0F 0+1F;0F 1+1L;1L 0+1F;1L 1+1L;"},
        {2, 5, "0F 0+1F;0F 1+3M;0F 4+1L;1L 0+1F;1L 1+3M;1L 4+1L;"},
        {4, 3,
         "0F 0+1F;0F 1+1M;0F 2+1L;1M 0+1F;1M 1+1M;1M 2+1L;2M 0+1F;2M 1+1M;2M 2+1L;"
         "3L 0+1F;3L 1+1M;3L 2+1L;"},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(c.h, c.w), c.runs) << c.h << "x" << c.w;
}

TEST(Window3x3Test, RowsReplicateTheEdges) {
    // LayoutLeft, two channels: the rows are read through the steps of the channel asked for.
    ImageMat<std::uint16_t> image(3, 2, 2, LayoutLeft);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x)
            for (int k = 0; k < 2; ++k)
                image.at(y, x, k) = static_cast<std::uint16_t>(100 * k + 10 * y + x);
    const struct {
        int y;
        int above, centre, below;
    } cases[] = {{0, 0, 0, 1}, {1, 0, 1, 2}, {2, 1, 2, 2}};
    for (const auto& c : cases) {
        const auto rows = window_3x3::rows_at(image, c.y, 1);
        for (int x = 0; x < 2; ++x) {
            EXPECT_EQ(rows.above[x * rows.col_step], 100 + 10 * c.above + x) << c.y;
            EXPECT_EQ(rows.centre[x * rows.col_step], 100 + 10 * c.centre + x) << c.y;
            EXPECT_EQ(rows.below[x * rows.col_step], 100 + 10 * c.below + x) << c.y;
        }
    }
    ImageMat<float> single(1, 3, 1, LayoutRight);
    const auto rows = window_3x3::rows_at(single, 0, 0);
    EXPECT_EQ(rows.above, single.data);
    EXPECT_EQ(rows.below, single.data);
}

}  // namespace
