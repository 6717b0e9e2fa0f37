/*
 * Tests the image matrix type and its helpers, mainly by their observable fields and their log
 * records. Constructors, resize and set_shared_buffer all pass through a shape check; on refusal
 * they must leave the matrix fully empty and write one record, which LogCapture collects as
 * "level|function|text" lines. The remaining tests pin down step arithmetic per layout, borrowed
 * versus owned storage, moves, overlap detection, copies, type conversion with rounding and
 * clamping, and the kernel Mat.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/mat.h"
#include "support/images.h"
#include "support/log_capture.h"

namespace {

using namespace telv::testing;
using telv::core::mat::convert_image;
using telv::core::mat::unshared_input;

// Tail of the record the shape check writes; the count below matches the whole record text
// verbatim, so this must equal the logged wording exactly.
constexpr const char* kDimensionMessage = "maybe have invalid value";

// Checks every field of the empty state, not just data: a refusal that nulls the pointer but keeps
// a stale height or step would still fail here.
template <typename M>
void expect_empty(const M& m) {
    EXPECT_EQ(m.height, 0);
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(m.channels, 0);
    EXPECT_EQ(m.row_step, 0);
    EXPECT_EQ(m.col_step, 0);
    EXPECT_EQ(m.channel_step, 0);
    EXPECT_EQ(m.data, nullptr);
}

// Owned storage is expected on a 16-byte boundary, which the allocation tests below check through
// this.
bool aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

TEST(ImageMatTest, DefaultIsEmptyAndReadyToOwn) {
    ImageMat<float, float> m;
    expect_empty(m);
    EXPECT_EQ(m.layout, LayoutRight);
    EXPECT_TRUE(m.owns_data);

    // For 3x4x2 in LayoutRight the channel step is 1, the column step is the channel count 2, and
    // the row step is width times channels, 4 * 2 = 8.
    ASSERT_TRUE(m.resize(3, 4, 2, true));
    EXPECT_EQ(m.row_step, 8);
    EXPECT_EQ(m.col_step, 2);
    EXPECT_EQ(m.channel_step, 1);
    EXPECT_TRUE(m.owns_data);
    EXPECT_TRUE(aligned16(m.data));
}

TEST(ImageMatTest, StepsFollowTheLayout) {
    std::vector<std::uint8_t> buffer(18);
    ImageMat<std::uint8_t> right(2, 3, 3, buffer.data(), LayoutRight, false);
    // LayoutRight with 3 columns of 3 channels gives row step 9, column step 3, channel step 1, so
    // element (1, 2, 1) sits at 9 + 6 + 1 = 16.
    EXPECT_EQ(&right.at(1, 2, 1), buffer.data() + 9 * 1 + 3 * 2 + 1);

    ImageMat<std::uint8_t> left;
    // LayoutLeft reverses the order: row step 1, column step the height 2, channel step height
    // times width, 2 * 3 = 6.
    ASSERT_TRUE(left.set_shared_buffer(2, 3, 1, buffer.data(), LayoutLeft));
    EXPECT_EQ(left.row_step, 1);
    EXPECT_EQ(left.col_step, 2);
    EXPECT_EQ(left.channel_step, 6);
    EXPECT_FALSE(left.owns_data);
}

TEST(ImageMatTest, ResizeKeepsOrReplacesStorage) {
    ImageMat<std::int32_t> m(4, 4, 1, LayoutRight);
    std::int32_t* const original = m.data;
    m.data[0] = 42;

    // Same shape: nothing changes, not even the contents.
    ASSERT_TRUE(m.resize(4, 4, 1, true));
    EXPECT_EQ(m.data, original);
    EXPECT_EQ(m.data[0], 42);

    // Smaller without force keeps the storage.
    ASSERT_TRUE(m.resize(2, 2, 1, false));
    EXPECT_EQ(m.data, original);
    EXPECT_EQ(m.row_step, 2);
    EXPECT_EQ(m.col_step, 1);

    // Larger without force, or any change with force, reallocates.
    ASSERT_TRUE(m.resize(5, 5, 1, false));
    EXPECT_EQ(m.element_count(), 25);
    EXPECT_TRUE(m.owns_data);
    EXPECT_TRUE(aligned16(m.data));
}

TEST(ImageMatTest, ResizeOfBorrowedMatrixLeavesTheBufferAlone) {
    std::vector<float> buffer(6, 7.0f);
    ImageMat<float> m(2, 3, 1, buffer.data(), LayoutRight, false);

    // Force with an unchanged shape still keeps the borrowed buffer; only a real shape change
    // makes the matrix allocate its own.
    ASSERT_TRUE(m.resize(2, 3, 1, true));  // unchanged shape: still borrowing
    EXPECT_EQ(m.data, buffer.data());
    EXPECT_FALSE(m.owns_data);

    ASSERT_TRUE(m.resize(3, 3, 1, true));
    EXPECT_NE(m.data, buffer.data());
    EXPECT_TRUE(m.owns_data);
    // The new storage is separate, so the caller's buffer keeps every 7.0.
    for (float v : buffer) EXPECT_EQ(v, 7.0f);
}

TEST(ImageMatTest, InvalidShapesGiveEmptyMatricesAndOneRecordEach) {
    const struct {
        int h, w, c;
    } shapes[] = {{0, 5, 1}, {5, 0, 1}, {5, 5, 0}, {-1, 5, 1}, {5, 5, -3}};
    for (const auto& s : shapes) {
        LogCapture log;
        ImageMat<float> resized(2, 2, 1, LayoutRight);
        EXPECT_FALSE(resized.resize(s.h, s.w, s.c, true));
        expect_empty(resized);

        ImageMat<float> allocated(s.h, s.w, s.c, LayoutLeft);
        expect_empty(allocated);
        // The allocating constructor keeps the requested layout even when it refuses the shape.
        EXPECT_EQ(allocated.layout, LayoutLeft);

        float value = 0.0f;
        ImageMat<float> borrowed(s.h, s.w, s.c, &value, LayoutRight, false);
        expect_empty(borrowed);

        // Three records, one per refusal, each naming the shape check.
        const std::string record = "error|check_dimension|the height:" + std::to_string(s.h) +
                                   " widht:" + std::to_string(s.w) +
                                   " channels:" + std::to_string(s.c) + " " + kDimensionMessage;
        std::string text = log.text();
        int count = 0;
        // Searching again from one past each hit counts every occurrence, so a duplicate record
        // from one refusal would raise the count above 3.
        for (auto at = text.find(record); at != std::string::npos; at = text.find(record, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 3) << text;
    }
}

TEST(ImageMatTest, AllocationFailureLeavesAnEmptyMatrix) {
    // Steps fit in int32, but the byte count is beyond any machine.
    LogCapture log;
    ImageMat<float> m(2, 2, 1, LayoutRight);
    // 2^30 x 2^30 floats is 2^60 elements, 2^62 bytes, while the row step 2^30 still fits in
    // int32, so the failure comes from allocation, not the step check.
    EXPECT_FALSE(m.resize(1 << 30, 1 << 30, 1, true));
    expect_empty(m);
    EXPECT_TRUE(log.contains("error|resize|fail to re allocate memory with bytes"));

    ImageMat<float> big(1 << 30, 1 << 30, 1, LayoutRight);
    expect_empty(big);
    EXPECT_TRUE(log.contains("error|ImageMat|allocate byte"));
}

TEST(ImageMatTest, BufferConstructorBorrowsOrCopies) {
    std::vector<std::uint16_t> buffer(12);
    std::iota(buffer.begin(), buffer.end(), 1);

    ImageMat<std::uint16_t> view(3, 4, 1, buffer.data(), LayoutRight, false);
    EXPECT_EQ(view.data, buffer.data());
    EXPECT_FALSE(view.owns_data);

    ImageMat<std::uint16_t> copy(3, 4, 1, buffer.data(), LayoutRight, true);
    ASSERT_NE(copy.data, nullptr);
    EXPECT_NE(copy.data, buffer.data());
    EXPECT_TRUE(copy.owns_data);
    EXPECT_TRUE(aligned16(copy.data));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), copy.data));

    LogCapture log;
    // A null buffer is refused even when only borrowing, so a view can never hold a null pointer
    // with a nonzero shape.
    ImageMat<std::uint16_t> null_view(3, 4, 1, nullptr, LayoutRight, false);
    expect_empty(null_view);
    EXPECT_TRUE(log.contains(
        "error|ImageMat|the given buf is an invalid pointer,so we just return an empty Mat!"));
}

TEST(ImageMatTest, SetSharedBufferReleasesOwnedStorageFirst) {
    LogCapture log;
    ImageMat<std::uint8_t> m(4, 4, 3, LayoutRight);
    ASSERT_NE(m.data, nullptr);
    // Owned storage is released and logged before the null buffer is refused, so the matrix ends
    // empty rather than keeping its old block.
    EXPECT_FALSE(m.set_shared_buffer(4, 4, 3, nullptr, LayoutRight));
    expect_empty(m);
    EXPECT_TRUE(log.contains("info|set_shared_buffer|release the previous buffer "));
    EXPECT_TRUE(log.contains(
        "warning|set_shared_buffer|the shared buffer is nullptr,so we will set mat to empty!..."));

    std::uint8_t pixel = 0;
    EXPECT_FALSE(m.set_shared_buffer(0, 4, 1, &pixel, LayoutRight));
    EXPECT_TRUE(log.contains("error|set_shared_buffer|the matrix got invalid data shape (0,4,1)"));
    expect_empty(m);
}

TEST(ImageMatTest, WholeSlideOffsetsDoNotOverflow) {
    // 50000 x 50000 x 3 elements pass 2^31; only the address arithmetic is exercised.
    std::uint8_t pixel = 0;
    ImageMat<std::uint8_t> m;
    // 50000 * 50000 * 3 = 7.5e9 elements, past 2^31; the one-byte buffer is never read, so only
    // offset and count arithmetic are checked.
    ASSERT_TRUE(m.set_shared_buffer(50000, 50000, 3, &pixel, LayoutRight));
    EXPECT_EQ(m.element_count(), 7500000000LL);
    // 49999 * 150000 + 49999 * 3 + 2 = 7499999999, the last element, which needs 64-bit offsets.
    EXPECT_EQ(m.offset(49999, 49999, 2), 7500000000LL - 1);
    m.release();  // borrowed: nothing is freed
}

TEST(ImageMatTest, MoveHandsOverStorage) {
    ImageMat<float> a(2, 2, 1, LayoutRight);
    float* storage = a.data;
    ImageMat<float> b(std::move(a));
    EXPECT_EQ(b.data, storage);
    // A moved-from matrix is fully empty, so its destructor has nothing to free.
    expect_empty(a);
    ImageMat<float> c;
    c = std::move(b);
    EXPECT_EQ(c.data, storage);
    expect_empty(b);
}

TEST(ImageMatTest, StandardStepsAreQueriedAndRestored) {
    for (const std::uint8_t layout : {LayoutRight, LayoutLeft}) {
        SCOPED_TRACE(int{layout});
        ImageMat<float> m(3, 4, 2, layout);
        EXPECT_TRUE(m.has_standard_steps());
        const std::int32_t steps[3] = {m.row_step, m.col_step, m.channel_step};
        // Padding the row step makes the steps nonstandard; set_standard_steps must then restore
        // the exact values computed for the layout.
        ++m.row_step;  // a view with padding between rows
        EXPECT_FALSE(m.has_standard_steps());
        ASSERT_TRUE(m.set_standard_steps());
        EXPECT_EQ(m.row_step, steps[0]);
        EXPECT_EQ(m.col_step, steps[1]);
        EXPECT_EQ(m.channel_step, steps[2]);
    }
    // Steps that would not fit in int32 are refused and left alone.
    std::uint8_t byte = 0;
    ImageMat<std::uint8_t> huge(1, 1, 1, &byte, LayoutRight, false);
    // With width and channels both 2^16 the row step would be 2^32, beyond int32, so the call
    // fails and the old row step 1 stays.
    huge.width = 1 << 16;
    huge.channels = 1 << 16;
    EXPECT_FALSE(huge.set_standard_steps());
    EXPECT_EQ(huge.row_step, 1);
}

TEST(ImageMatTest, StorageSharingIsOverlapOfTheElementRanges) {
    std::vector<float> buffer(5 * 4);
    // The cases compare byte ranges: upper covers floats 0..7 and lower starts at float 8, so they
    // only touch; shifted starts at float 7, inside upper.
    const ImageMat<float> whole(5, 4, 1, buffer.data(), LayoutRight, false);
    const ImageMat<float> upper(2, 4, 1, buffer.data(), LayoutRight, false);
    const ImageMat<float> lower(3, 4, 1, buffer.data() + 8, LayoutRight, false);
    const ImageMat<float> shifted(2, 4, 1, buffer.data() + 7, LayoutRight, false);
    // A single-byte matrix at the last byte of float 7 still overlaps upper, so the test is by
    // bytes, not by element type.
    const ImageMat<std::uint8_t> bytes(1, 4, 1, reinterpret_cast<std::uint8_t*>(&buffer[7]) + 3,
                                       LayoutRight, false);
    const ImageMat<float> empty;
    const struct {
        const char* name;
        bool shared;
        bool answer;
    } cases[] = {
        {"itself", true, upper.shares_storage_with(upper)},
        {"inside", true, whole.shares_storage_with(lower)},
        {"adjacent", false, upper.shares_storage_with(lower)},
        {"one element", true, upper.shares_storage_with(shifted)},
        {"last byte of another type", true, upper.shares_storage_with(bytes)},
        {"empty", false, whole.shares_storage_with(empty)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.answer, c.shared) << c.name;
}

TEST(ImageMatTest, CopyFromTakesTheShapeAndKeepsTheLayout) {
    std::vector<std::uint16_t> values(3 * 4 * 2);
    std::iota(values.begin(), values.end(), 1);
    const ImageMat<std::uint16_t> src(3, 4, 2, values.data(), LayoutRight, false);
    for (const std::uint8_t layout : {LayoutRight, LayoutLeft}) {
        ImageMat<std::uint16_t> dst;
        dst.layout = layout;
        ASSERT_TRUE(dst.copy_from(src));
        ASSERT_TRUE(dst.same_shape(src));
        EXPECT_EQ(dst.layout, layout);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
                for (int k = 0; k < 2; ++k) EXPECT_EQ(dst.at(y, x, k), src.at(y, x, k));
    }
    // The operations' rule: read the input itself unless the output shares its storage.
    ImageMat<std::uint16_t> separate(3, 4, 2, LayoutRight);
    ImageMat<std::uint16_t> copy;
    EXPECT_EQ(unshared_input(src, separate, copy), &src);
    EXPECT_TRUE(copy.empty());
    ImageMat<std::uint16_t> alias(3, 4, 2, values.data(), LayoutRight, false);
    ASSERT_EQ(unshared_input(src, alias, copy), &copy);
    EXPECT_NE(copy.data, values.data());
    EXPECT_TRUE(std::equal(values.begin(), values.end(), copy.data));
}

TEST(ConvertImageTest, RoundsClampsAndSkipsNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> src_values = {-3.2f, 0.0f, 0.49f, 0.5f, 254.5f, 255.0f, 1000.0f, nan};
    // Rounding is half up (0.49 to 0 and 0.5 to 1), values are clamped to 0..255, and the NaN
    // leaves the preset 77 untouched.
    const std::vector<std::uint8_t> expected = {0, 0, 0, 1, 255, 255, 255, 77};
    ImageMat<float> src(1, 8, 1, src_values.data(), LayoutRight, false);
    ImageMat<std::uint8_t> out(1, 8, 1, LayoutRight);
    for (int i = 0; i < 8; ++i) out.data[i] = 77;
    ASSERT_EQ(convert_image(src, out), Status::ErrorCode::Ok);
    EXPECT_EQ(std::vector<std::uint8_t>(out.data, out.data + 8), expected);

    std::vector<float> wide = {65534.6f, 70000.0f, 1.49f};
    ImageMat<float> src16(1, 3, 1, wide.data(), LayoutRight, false);
    ImageMat<std::uint16_t> out16(1, 3, 1, LayoutRight);
    ASSERT_EQ(convert_image(src16, out16), Status::ErrorCode::Ok);
    // 65534.6 rounds to 65535 and 70000 clamps to 65535, the uint16 ceiling.
    EXPECT_EQ(out16.data[0], 65535);
    EXPECT_EQ(out16.data[1], 65535);
    EXPECT_EQ(out16.data[2], 1);
}

TEST(ConvertImageTest, RefusesOtherShapesAndLayouts) {
    LogCapture log;
    ImageMat<float> src(2, 3, 1, LayoutRight);
    ImageMat<std::uint8_t> transposed(3, 2, 1, LayoutRight);
    transposed.data[0] = 9;
    // 2x3 against 3x2 holds the same six elements, but the shapes differ, so the call is refused
    // and the destination's 9 survives.
    EXPECT_EQ(convert_image(src, transposed), Status::ErrorCode::MatShapeMismatch);
    EXPECT_EQ(transposed.data[0], 9);
    EXPECT_TRUE(log.contains("sorry,we only convert the type with same shape"));

    ImageMat<std::uint8_t> left(2, 3, 1, LayoutLeft);
    EXPECT_EQ(convert_image(src, left), Status::ErrorCode::MatLayoutMismatch);
    EXPECT_TRUE(log.contains("sorry,the layout of two mats mismatch...."));
}

TEST(KernelMatTest, ViewsCopiesAndRefusals) {
    float weights[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The kernel Mat is two-dimensional: a 3x3 row-major view has row step 3 and column step 1.
    Mat view(3, 3, weights, LayoutRight, false);
    EXPECT_EQ(view.data, weights);
    EXPECT_EQ(view.row_step, 3);
    EXPECT_EQ(view.col_step, 1);
    EXPECT_FALSE(view.owns_data);

    Mat owned(3, 3, weights, LayoutRight, true);
    ASSERT_NE(owned.data, nullptr);
    EXPECT_NE(owned.data, weights);
    EXPECT_TRUE(owned.owns_data);
    // at(2, 1) reads weights[2 * 3 + 1] = weights[7] = 8 from the copy.
    EXPECT_EQ(owned.at(2, 1), 8.0f);

    Mat deep(view);
    ASSERT_NE(deep.data, nullptr);
    EXPECT_NE(deep.data, weights);
    EXPECT_TRUE(aligned16(deep.data));
    // The copy constructor copies deeply: writing the copy leaves weights[0] at 1, and at(1, 2)
    // still reads weights[5] = 6.
    deep.at(0, 0) = -1.0f;
    EXPECT_EQ(weights[0], 1.0f);
    EXPECT_EQ(deep.at(1, 2), 6.0f);

    LogCapture log;
    Mat zero(0, 3, weights, LayoutRight, false);
    EXPECT_EQ(zero.data, nullptr);
    EXPECT_EQ(zero.height, 0);
    Mat null_buffer(3, 3, nullptr, LayoutRight, false);
    EXPECT_EQ(null_buffer.data, nullptr);
    EXPECT_TRUE(log.contains("error|Mat|invalid shape(0,3),so construct an empty mat..."));
    EXPECT_TRUE(log.contains("error|Mat|buf is an invalid pointer!"));
}

}  // namespace
