#pragma once

#include <cstdint>

// Every status code as X(name, value, text), listed once: the enumeration, the texts, the count
// and the Python binding are all generated from this list. Values run from 0 without a gap
// (status.cpp checks it at compile time). The texts differ from the names in places (leading
// blanks, spellings): callers compare against these exact strings.
#define TELV_FOR_EACH_ERROR_CODE(X)                                                                \
    X(Ok, 0, "Ok")                                                                                 \
    X(InvalidMatDimension, 1, "InvalidMatDimension")                                               \
    X(InvalidMatIndex, 2, "InvalidMatIndex")                                                       \
    X(InvalidGuassianParam, 3, "InvalidGuassianParam")                                             \
    X(InvalidMatShape, 4, "InvalidMatShape")                                                       \
    X(MatShapeMismatch, 5, "MatShapeMismatch")                                                     \
    X(MatLayoutMismatch, 6, "MatLayoutMismatch")                                                   \
    X(InvalidConvKernel, 7, "InvalidConvKernel")                                                   \
    X(InvalidRankFilterRandius, 8, "InvalidRankFilterRadius")                                      \
    X(UnsupportedRankFilterType, 9, "UnsupportedRankFilterType")                                   \
    X(UnsupportedNeightborFiltertype, 10, " UnsupportedNeighborFilterType")                        \
    X(UnsupportedValueOp, 11, " UnsupportedValueOp")                                               \
    X(InvalidMatChannel, 12, "InvalidMatChannle")                                                  \
    X(UnsupportedInvokeInplace, 13, "InvokeInplace")                                               \
    X(WatershedSegmentationError, 14, "WatershedSegmentationError")                                \
    X(Unknown, 15, "Unknown")                                                                      \
    X(UnexpectedMatLayout, 16, "UnexpectedMatLayout")                                              \
    X(NullMemoryPool, 17, "NullMemoryPool")                                                        \
    X(ExceedMaxSupportedSize, 18, "ExceedMaxSupportedSize")                                        \
    X(EmptyImage, 19, "EmptyImage")                                                                \
    X(InvalidbufferSize, 20, "InvalidBufferSize")                                                  \
    X(ExcludeDABMaskError, 21, "ExcludeDABMaskError")                                              \
    X(UnknwonPolygonCategory, 22, "UnknownPolygonCategory")                                        \
    X(BufferMismatchResourceHandler, 23, "BufferMismatchResourceHandler")                          \
    X(IndxOutofRange, 24, "IndexOutofRange")                                                       \
    X(UninitializedResource, 25, "UninitializedResource")                                          \
    X(FilterFlagsMismatchPolygons, 26, "FilterFlagsMismatchPolygons")                              \
    X(NotSupportedColorTransformType, 27, "NotSupportedColorTransformType")                        \
    X(NonePositiveValueError, 28, "NonePositiveValueError")                                        \
    X(NotSupportedColorSpace, 29, "NotSupportedColorSpace")                                        \
    X(TaskEarlyStopping, 30, "TaskEarlyStopping")                                                  \
    X(NotSupportedStainType, 31, "NotSupportedStainType")                                          \
    X(TaskIsCancelled, 32, "TaskIsCancled")                                                        \
    X(ConvertNumpyError, 33, "ConvertNumpyError")                                                  \
    X(InvalidDtype, 34, "nvalidDtype")                                                             \
    X(InvalidTileError, 35, "InvalidTileErro")                                                     \
    X(InitializeChunkResourceError, 36, "InitializeChunkResourceError")                            \
    X(RuntimeError, 37, "RuntimeError")

namespace telv::core::base {

// Result of every image and geometry operation. 0 is success; any other value names the first
// failure an operation found. The enumerator names are also the Python names, typos included.
class Status {
public:
    // clang-format off: it takes the attribute for the start of an initialiser.
    enum class [[nodiscard]] ErrorCode : std::uint32_t{
#define TELV_DECLARE_ERROR_CODE(name, value, text) name = value,
        TELV_FOR_EACH_ERROR_CODE(TELV_DECLARE_ERROR_CODE)
#undef TELV_DECLARE_ERROR_CODE
    };
    // clang-format on

    // One past the largest code; the message table has exactly this many entries.
#define TELV_COUNT_ERROR_CODE(name, value, text) +1
    static constexpr std::uint32_t kCodeCount = 0 TELV_FOR_EACH_ERROR_CODE(TELV_COUNT_ERROR_CODE);
#undef TELV_COUNT_ERROR_CODE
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
        if (telv_status_ != ::telv::core::base::Status::ErrorCode::Ok) return telv_status_;        \
    } while (0)
