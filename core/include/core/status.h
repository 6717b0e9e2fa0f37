#pragma once

#include <cstdint>

namespace telv::core::base {

// Result of every image and geometry operation. 0 is success; any other value names the first
// failure an operation found. The enumerator names are also the Python names, typos included.
class Status {
public:
    enum class [[nodiscard]] ErrorCode : std::uint32_t {
        Ok = 0,
        InvalidMatDimension = 1,
        InvalidMatIndex = 2,
        InvalidGuassianParam = 3,
        InvalidMatShape = 4,
        MatShapeMismatch = 5,
        MatLayoutMismatch = 6,
        InvalidConvKernel = 7,
        InvalidRankFilterRandius = 8,
        UnsupportedRankFilterType = 9,
        UnsupportedNeightborFiltertype = 10,
        UnsupportedValueOp = 11,
        InvalidMatChannel = 12,
        UnsupportedInvokeInplace = 13,
        WatershedSegmentationError = 14,
        Unknown = 15,
        UnexpectedMatLayout = 16,
        NullMemoryPool = 17,
        ExceedMaxSupportedSize = 18,
        EmptyImage = 19,
        InvalidbufferSize = 20,
        ExcludeDABMaskError = 21,
        UnknwonPolygonCategory = 22,
        BufferMismatchResourceHandler = 23,
        IndxOutofRange = 24,
        UninitializedResource = 25,
        FilterFlagsMismatchPolygons = 26,
        NotSupportedColorTransformType = 27,
        NonePositiveValueError = 28,
        NotSupportedColorSpace = 29,
        TaskEarlyStopping = 30,
        NotSupportedStainType = 31,
        TaskIsCancelled = 32,
        ConvertNumpyError = 33,
        InvalidDtype = 34,
        InvalidTileError = 35,
        InitializeChunkResourceError = 36,
        RuntimeError = 37,
    };

    // One past the largest code; the message table has exactly this many entries.
    static constexpr std::uint32_t kCodeCount = 38;
};

using ErrorCode = Status::ErrorCode;

// The short text of a code: a static string the caller never frees; "InvalidErrorCode" for a
// value that names no code. Never null, never fails, safe on any thread.
const char* get_error_msg(Status::ErrorCode code) noexcept;

// The same answer as get_error_msg, through a second, range-checked lookup of the same table.
const char* get_error_msg_checked(Status::ErrorCode code) noexcept;

}  // namespace telv::core::base

// Returns the code of `expr` from the enclosing function unless it is Ok.
#define TELV_RETURN_IF_ERROR(expr)                                                                 \
    do {                                                                                           \
        const ::telv::core::base::Status::ErrorCode telv_status_ = (expr);                         \
        if (telv_status_ != ::telv::core::base::Status::ErrorCode::Ok) return telv_status_;       \
    } while (0)
