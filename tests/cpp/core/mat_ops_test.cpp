/*
 * Tests copy_image_mat, which combines each source element into the destination according to a
 * ValueOp, on uint8, uint16, uint32 and float data. run_cases fills two 1 x 37 rows with one
 * case's constants, applies the operation and checks every element, so the row is long enough to
 * cross whole vectors and a tail. Further tests cover one matrix used as both source and
 * destination, and the refusals, which must log as specified and leave the destination unchanged.
 */
#include "core/mat_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/images.h"
#include "support/log_capture.h"

namespace {

using namespace telv::testing;
using telv::core::mat::copy_image_mat;
using telv::core::mat::ValueOp;

// One operation with the starting destination and source values and the value the destination must
// hold afterwards; dst is both operand and result, as in copy_image_mat(src, dst, op).
template <typename T>
struct Case {
    ValueOp op;
    T dst;
    T src;
    T expected;
};

// Applies each case to a 1 x n row (n = cases, so whole vectors and tails are both crossed)
// and compares element by element.
template <typename T>
void run_cases(const std::vector<Case<T>>& cases) {
    for (const Case<T>& c : cases) {
        // 37 elements: two 16-byte vectors of uint8 plus a tail; more vectors for wider types.
        constexpr int kWidth = 37;
        // Both rows are built anew for each case, so no earlier result carries over.
        ImageMat<T> dst(1, kWidth, 1, LayoutRight);
        ImageMat<T> src(1, kWidth, 1, LayoutRight);
        for (int i = 0; i < kWidth; ++i) {
            dst.data[i] = c.dst;
            src.data[i] = c.src;
        }
        // ASSERT returns from run_cases on a refusal, since the element checks would then mean
        // nothing.
        ASSERT_EQ(copy_image_mat(src, dst, c.op), Status::ErrorCode::Ok);
        for (int i = 0; i < kWidth; ++i) {
            // For floats NaN is matched by class because NaN never equals itself, and the sign bit
            // is compared because -0.0 == 0.0 would otherwise hide a wrong sign, as in COPY of
            // -0.0.
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(c.expected)) {
                    EXPECT_TRUE(std::isnan(dst.data[i]));
                    continue;
                }
                EXPECT_EQ(std::signbit(dst.data[i]), std::signbit(c.expected))
                    << "op " << static_cast<int>(c.op);
            }
            // Unary plus promotes uint8 to int, so the values print as numbers rather than
            // characters.
            ASSERT_EQ(dst.data[i], c.expected) << "op " << static_cast<int>(c.op) << " dst "
                                               << +c.dst << " src " << +c.src << " at " << i;
        }
    }
}

TEST(CopyImageMatTest, Uint8Rules) {
    // ADD and SUBTRACT wrap (200 + 100 = 300 - 256 = 44, 5 - 7 = 254); MULTIPLY saturates (16 * 16
    // = 256 gives 255); DIVIDE rounds half up (7 / 2 = 3.5 gives 4) and gives 0 for a zero
    // divisor; AVERAGE truncates (254.5 gives 254, 1.5 gives 1); DIFFERENCE is absolute;
    // COPY_NON_ZERO keeps the destination where the source is 0.
    run_cases<std::uint8_t>({
        // op, dst, src, expected
        {ValueOp::COPY, 1, 9, 9},           {ValueOp::ADD, 200, 100, 44},
        {ValueOp::SUBTRACT, 5, 7, 254},     {ValueOp::MULTIPLY, 16, 16, 255},
        {ValueOp::MULTIPLY, 10, 12, 120},   {ValueOp::MULTIPLY, 0, 200, 0},
        {ValueOp::DIVIDE, 7, 2, 4},         {ValueOp::DIVIDE, 5, 0, 0},
        {ValueOp::DIVIDE, 0, 3, 0},         {ValueOp::AVERAGE, 255, 254, 254},
        {ValueOp::AVERAGE, 1, 2, 1},        {ValueOp::AVERAGE, 3, 4, 3},
        {ValueOp::DIFFERENCE, 3, 250, 247}, {ValueOp::DIFFERENCE, 250, 3, 247},
        {ValueOp::AND, 0xF0, 0x3C, 0x30},   {ValueOp::OR, 0xF0, 0x0C, 0xFC},
        {ValueOp::XOR, 0xFF, 0x0F, 0xF0},   {ValueOp::MIN, 200, 100, 100},
        {ValueOp::MAX, 200, 100, 200},      {ValueOp::COPY_NON_ZERO, 8, 0, 8},
        {ValueOp::COPY_NON_ZERO, 8, 3, 3},
    });
}

TEST(CopyImageMatTest, WiderIntegerRules) {
    // The same rules at 16 bits: 300 * 300 = 90000 saturates to 65535, 65535 / 2 = 32767.5 rounds
    // up to 32768, and the average of two maxima does not overflow.
    run_cases<std::uint16_t>({
        {ValueOp::SUBTRACT, 1, 2, 65535},
        {ValueOp::ADD, 65535, 2, 1},
        {ValueOp::MULTIPLY, 300, 300, 65535},
        {ValueOp::DIVIDE, 65535, 2, 32768},
        {ValueOp::AVERAGE, 65535, 65535, 65535},
    });
    constexpr std::uint32_t kMax = 4294967295u;
    // 65536 * 65536 = 2^32 saturates to kMax, and MIN of 0x80000000 and 1 gives 1, which only an
    // unsigned comparison yields.
    run_cases<std::uint32_t>({
        {ValueOp::MULTIPLY, 65536, 65536, kMax},
        {ValueOp::MULTIPLY, 3, 5, 15},
        // Near the maximum the single-precision mean is 2^32: it clamps instead of wrapping.
        {ValueOp::AVERAGE, kMax, kMax, kMax},
        {ValueOp::AVERAGE, kMax - 1, kMax, kMax},
        {ValueOp::MIN, 0x80000000u, 1, 1},
        {ValueOp::DIFFERENCE, 0, kMax, kMax},
        {ValueOp::SUBTRACT, 0, 1, kMax},
    });
}

TEST(CopyImageMatTest, FloatRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = 3e9f;
    // Division by zero of either sign gives +0 while a NaN divisor still gives NaN. The bitwise
    // operations truncate both operands to int32 first (7.9 & 3.2 is 7 & 3 = 3, and -1.5 becomes
    // -1, whose bits keep 3). A NaN on either side makes MIN and MAX return the source.
    // COPY_NON_ZERO treats -0.0 as zero but copies NaN.
    run_cases<float>({
        {ValueOp::ADD, 1.5f, 2.25f, 3.75f},
        {ValueOp::SUBTRACT, 1.0f, 3.0f, -2.0f},
        {ValueOp::MULTIPLY, -2.0f, 0.5f, -1.0f},
        {ValueOp::DIVIDE, 1.0f, 0.0f, 0.0f},
        {ValueOp::DIVIDE, 1.0f, -0.0f, 0.0f},
        {ValueOp::DIVIDE, 1.0f, 4.0f, 0.25f},
        {ValueOp::DIVIDE, 1.0f, nan, nan},
        {ValueOp::AVERAGE, 1.0f, 2.0f, 1.5f},
        {ValueOp::DIFFERENCE, 1.0f, 3.5f, 2.5f},
        {ValueOp::AND, 7.9f, 3.2f, 3.0f},
        {ValueOp::AND, -1.5f, 3.0f, 3.0f},
        {ValueOp::OR, 4.0f, 1.9f, 5.0f},
        {ValueOp::XOR, 6.0f, 3.0f, 5.0f},
        // Out of the int32 range the conversion saturates; NaN counts as 0.
        {ValueOp::AND, big, big, 2147483647.0f},
        {ValueOp::OR, nan, 2.0f, 2.0f},
        {ValueOp::MIN, 1.0f, 2.0f, 1.0f},
        {ValueOp::MIN, nan, 2.0f, 2.0f},
        {ValueOp::MIN, 1.0f, nan, nan},
        {ValueOp::MAX, 1.0f, 2.0f, 2.0f},
        {ValueOp::MAX, nan, 2.0f, 2.0f},
        {ValueOp::COPY_NON_ZERO, 5.0f, 0.0f, 5.0f},
        {ValueOp::COPY_NON_ZERO, 5.0f, -0.0f, 5.0f},
        {ValueOp::COPY_NON_ZERO, 5.0f, nan, nan},
        {ValueOp::COPY, 5.0f, -0.0f, -0.0f},
    });
}

// Source and destination share one buffer, so each element must be read before it is written: ADD
// must give twice the old value modulo 256.
TEST(CopyImageMatTest, SameMatrixAsSourceAndDestination) {
    ImageMat<std::uint8_t> m(3, 5, 2, LayoutRight);
    for (std::ptrdiff_t i = 0; i < m.element_count(); ++i)
        m.data[i] = static_cast<std::uint8_t>(i * 9);
    // The old values are copied out first because m is overwritten by the call.
    std::vector<std::uint8_t> before(m.data, m.data + m.element_count());
    ASSERT_EQ(copy_image_mat(m, m, ValueOp::ADD), Status::ErrorCode::Ok);
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(m.data[i], static_cast<std::uint8_t>(before[i] * 2));
    }
}

TEST(CopyImageMatTest, RefusalsLeaveDestinationUntouched) {
    LogCapture log;
    ImageMat<float> src(2, 3, 1, LayoutRight);
    ImageMat<float> dst(2, 3, 1, LayoutRight);
    for (int i = 0; i < 6; ++i) src.data[i] = dst.data[i] = 1.0f;

    ImageMat<float> empty;
    // An empty source is refused before any other check and logged under copy_image_mat.
    EXPECT_EQ(copy_image_mat(empty, dst, ValueOp::ADD), Status::ErrorCode::InvalidMatShape);
    EXPECT_TRUE(log.contains("error|copy_image_mat|input mat is empty which is invalid...."));

    log.clear();
    ImageMat<float> other(3, 2, 1, LayoutRight);
    // A 3 x 2 destination against a 2 x 3 source is refused with no log record at all.
    EXPECT_EQ(copy_image_mat(src, other, ValueOp::ADD), Status::ErrorCode::MatShapeMismatch);
    EXPECT_EQ(log.text(), "");

    ImageMat<float> left(2, 3, 1, LayoutLeft);
    EXPECT_EQ(copy_image_mat(src, left, ValueOp::ADD), Status::ErrorCode::MatLayoutMismatch);
    EXPECT_TRUE(log.contains("sorry...we expecte two mat have same layout!"));

    // Raw values that name no operation must be refused with UnsupportedValueOp.
    for (std::uint32_t unnamed : {1u, 2u, 15u, 1000u}) {
        EXPECT_EQ(copy_image_mat(src, dst, static_cast<ValueOp>(unnamed)),
                  Status::ErrorCode::UnsupportedValueOp);
    }
    // None of the refused calls wrote to dst, so every element still holds 1.0.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(dst.data[i], 1.0f);
}

}  // namespace
