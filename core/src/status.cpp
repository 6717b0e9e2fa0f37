#include "core/status.h"

#include <array>

namespace telv::core::base {
namespace {

// Texts by code value. They differ from the enumerator names in places (leading blanks,
// spellings): callers compare against these exact strings.
constexpr std::array<const char*, Status::kCodeCount> kMessages = {
    "Ok",
    "InvalidMatDimension",
    "InvalidMatIndex",
    "InvalidGuassianParam",
    "InvalidMatShape",
    "MatShapeMismatch",
    "MatLayoutMismatch",
    "InvalidConvKernel",
    "InvalidRankFilterRadius",
    "UnsupportedRankFilterType",
    " UnsupportedNeighborFilterType",
    " UnsupportedValueOp",
    "InvalidMatChannle",
    "InvokeInplace",
    "WatershedSegmentationError",
    "Unknown",
    "UnexpectedMatLayout",
    "NullMemoryPool",
    "ExceedMaxSupportedSize",
    "EmptyImage",
    "InvalidBufferSize",
    "ExcludeDABMaskError",
    "UnknownPolygonCategory",
    "BufferMismatchResourceHandler",
    "IndexOutofRange",
    "UninitializedResource",
    "FilterFlagsMismatchPolygons",
    "NotSupportedColorTransformType",
    "NonePositiveValueError",
    "NotSupportedColorSpace",
    "TaskEarlyStopping",
    "NotSupportedStainType",
    "TaskIsCancled",
    "ConvertNumpyError",
    "nvalidDtype",
    "InvalidTileErro",
    "InitializeChunkResourceError",
    "RuntimeError",
};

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
