/*
 * Tests that get_error_msg and get_error_msg_checked give the same text for each Status::ErrorCode
 * and keep the existing texts exactly. Values outside the named codes, such as 38, 1000 and
 * 0xFFFFFFFF, must fall back to "InvalidErrorCode".
 */
#include "core/status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using telv::core::base::get_error_msg;
using telv::core::base::get_error_msg_checked;
using telv::core::base::Status;

// The cast accepts any raw value, including ones with no enumerator, so lookups outside the named
// codes can be tested.
Status::ErrorCode code(std::uint32_t value) { return static_cast<Status::ErrorCode>(value); }

// The texts are compared literally, so changing one, even its leading space or spelling, fails
// this test.
TEST(StatusTest, MessagesKeepTheirExactTexts) {
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {0, "Ok"},
        {3, "InvalidGuassianParam"},
        {8, "InvalidRankFilterRadius"},
        {10, " UnsupportedNeighborFilterType"},
        {11, " UnsupportedValueOp"},
        {12, "InvalidMatChannle"},
        {13, "InvokeInplace"},
        {20, "InvalidBufferSize"},
        {24, "IndexOutofRange"},
        {32, "TaskIsCancled"},
        {33, "ConvertNumpyError"},
        {34, "nvalidDtype"},
        {35, "InvalidTileErro"},
        {37, "RuntimeError"},
        {38, "InvalidErrorCode"},
        {1000, "InvalidErrorCode"},
        {0xFFFFFFFFu, "InvalidErrorCode"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(get_error_msg(code(c.value))), c.text) << c.value;
        EXPECT_EQ(std::string(get_error_msg_checked(code(c.value))), c.text) << c.value;
    }
}

TEST(StatusTest, EveryCodeHasAText) {
    // Each value below kCodeCount must have a text of its own rather than the fallback, and both
    // lookups must return equal strings.
    for (std::uint32_t v = 0; v < Status::kCodeCount; ++v) {
        const char* text = get_error_msg(code(v));
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, "InvalidErrorCode") << v;
        EXPECT_STREQ(text, get_error_msg_checked(code(v)));
    }
}

}  // namespace
