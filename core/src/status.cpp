#include "core/status.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace telv::core::base {
namespace {

// Texts by code value, from the one list of codes.
constexpr std::array<const char*, Status::kCodeCount> kMessages = {
#define TELV_ERROR_CODE_TEXT(name, value, text) text,
    TELV_FOR_EACH_ERROR_CODE(TELV_ERROR_CODE_TEXT)
#undef TELV_ERROR_CODE_TEXT
};

// The table is indexed by value: entry i must be the text of the code whose value is i.
constexpr std::array<std::uint32_t, Status::kCodeCount> kValues = {
#define TELV_ERROR_CODE_VALUE(name, value, text) value,
    TELV_FOR_EACH_ERROR_CODE(TELV_ERROR_CODE_VALUE)
#undef TELV_ERROR_CODE_VALUE
};

constexpr bool every_code_has_its_text() {
    for (std::size_t i = 0; i < kValues.size(); ++i) {
        if (kValues[i] != i || kMessages[i] == nullptr || kMessages[i][0] == '\0') return false;
    }
    return true;
}
static_assert(every_code_has_its_text(),
              "codes must run from 0 without a gap, each with a non-empty text");

constexpr const char* kInvalidCode = "InvalidErrorCode";

}  // namespace

const char* get_error_msg(Status::ErrorCode code) noexcept {
    const auto value = static_cast<std::uint32_t>(code);
    return value < kMessages.size() ? kMessages[value] : kInvalidCode;
}

const char* get_error_msg_checked(Status::ErrorCode code) noexcept {
    const auto value = static_cast<std::uint32_t>(code);
    if (value >= kMessages.size()) return kInvalidCode;
    const char* text = kMessages.at(value);
    return text != nullptr ? text : kInvalidCode;
}

}  // namespace telv::core::base
