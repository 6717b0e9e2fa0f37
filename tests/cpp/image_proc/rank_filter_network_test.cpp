// The median selection networks behind MEDIAN, at both vector widths. rank_filter runs the
// widest the processor has, so the library's 16-byte baseline rows are checked here directly:
// every compiled size and two run-time networks, against a sort, on a one-line kernel of n
// cells.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "core/simd.h"
#include "rank_filter_median_rows_detail.h"

namespace {

using namespace telv::image_proc::detail;

template <typename T>
std::vector<T> random_line(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<T> v(static_cast<std::size_t>(count));
    if constexpr (std::is_floating_point_v<T>) {
        std::uniform_real_distribution<float> uniform(-5.0f, 5.0f);
        for (auto& x : v) x = uniform(rng);
    } else {
        std::uniform_int_distribution<int> uniform(0, 40);  // plenty of ties
        for (auto& x : v) x = static_cast<T>(uniform(rng));
    }
    return v;
}

// Medians of the windows cells[x .. x + n - 1] of a line, by the given row function.
template <typename T>
void expect_row_medians(int n, MedianRowFunction<T> row_function, const char* what) {
    SCOPED_TRACE(::testing::Message() << what << " n " << n);
    const int width = 37;  // not a multiple of any vector width
    const int pointers[] = {0, n - 1};
    std::vector<T> line = random_line<T>(width + n + 64, static_cast<unsigned>(n));
    std::vector<T> row(width + 64);
    std::vector<CompareExchange> ops(static_cast<std::size_t>(batcher_pair_count(n)));
    std::vector<bool> live(static_cast<std::size_t>(n));
    ops.resize(static_cast<std::size_t>(build_median_network(n, ops, live)));
    std::vector<int> cells(static_cast<std::size_t>(n));
    std::vector<T> lanes(static_cast<std::size_t>(n) * (32 / sizeof(T)));
    const MedianRowArgs<T> args{line.data(),
                                pointers,
                                2,
                                width,
                                row.data(),
                                ops.data(),
                                static_cast<int>(ops.size()),
                                n,
                                cells.data(),
                                lanes.data()};
    row_function(args);
    for (int x = 0; x < width; ++x) {
        std::vector<T> window(line.begin() + x, line.begin() + x + n);
        std::nth_element(window.begin(), window.begin() + n / 2, window.end());
        ASSERT_EQ(row[static_cast<std::size_t>(x)], window[static_cast<std::size_t>(n / 2)])
            << "x " << x;
    }
}

template <typename T>
void check_all_sizes() {
    const int compiled[] = {5, 9, 13, 21, 29, 37, 45, 49, 57, 61, 69, 81};
    const bool avx2 = telv::core::simd::cpu_has_avx2();
    for (int n : compiled) {
        const MedianRowFunction<T> baseline = baseline_median_row<T>(n, MedianNetwork::Compiled);
        ASSERT_NE(baseline, nullptr);
        expect_row_medians<T>(n, baseline, "baseline compiled");
        if (avx2) expect_row_medians<T>(n, avx2_median_row<T>(n, MedianNetwork::Compiled), "avx2");
    }
    EXPECT_EQ((baseline_median_row<T>(89, MedianNetwork::Compiled)), nullptr);
    for (int n : {89, 121}) {
        expect_row_medians<T>(n, baseline_median_row<T>(n, MedianNetwork::BuiltAtRunTime),
                              "baseline run-time");
        if (avx2) {
            expect_row_medians<T>(n, avx2_median_row<T>(n, MedianNetwork::BuiltAtRunTime), "avx2");
        }
    }
}

TEST(RankMedianNetworkTest, RowsOfEveryWidthGiveTheMiddleValue) {
    check_all_sizes<std::uint8_t>();
    check_all_sizes<std::uint16_t>();
    check_all_sizes<float>();
}

}  // namespace
