#pragma once

#include <cstdint>

// Every status code as X(name, value), listed once: the enumeration and its Python binding
// are both generated from this list.
#define TELV_FOR_EACH_ERROR_CODE(X)                                                                \
    X(Ok, 0)                                                                                       \
    X(InvalidMatDimension, 1)                                                                      \
    X(InvalidMatIndex, 2)                                                                          \
    X(InvalidGuassianParam, 3)                                                                     \
    X(InvalidMatShape, 4)                                                                          \
    X(MatShapeMismatch, 5)                                                                         \
    X(MatLayoutMismatch, 6)                                                                        \
    X(InvalidConvKernel, 7)                                                                        \
    X(InvalidRankFilterRandius, 8)                                                                 \
    X(UnsupportedRankFilterType, 9)                                                                \
    X(UnsupportedNeightborFiltertype, 10)                                                          \
    X(UnsupportedValueOp, 11)                                                                      \
    X(InvalidMatChannel, 12)                                                                       \
    X(UnsupportedInvokeInplace, 13)                                                                \
    X(WatershedSegmentationError, 14)                                                              \
    X(Unknown, 15)                                                                                 \
    X(UnexpectedMatLayout, 16)                                                                     \
    X(NullMemoryPool, 17)                                                                          \
    X(ExceedMaxSupportedSize, 18)                                                                  \
    X(EmptyImage, 19)                                                                              \
    X(InvalidbufferSize, 20)                                                                       \
    X(ExcludeDABMaskError, 21)                                                                     \
    X(UnknwonPolygonCategory, 22)                                                                  \
    X(BufferMismatchResourceHandler, 23)                                                           \
    X(IndxOutofRange, 24)                                                                          \
    X(UninitializedResource, 25)                                                                   \
    X(FilterFlagsMismatchPolygons, 26)                                                             \
    X(NotSupportedColorTransformType, 27)                                                          \
    X(NonePositiveValueError, 28)                                                                  \
    X(NotSupportedColorSpace, 29)                                                                  \
    X(TaskEarlyStopping, 30)                                                                       \
    X(NotSupportedStainType, 31)                                                                   \
    X(TaskIsCancelled, 32)                                                                         \
    X(ConvertNumpyError, 33)                                                                       \
    X(InvalidDtype, 34)                                                                            \
    X(InvalidTileError, 35)                                                                        \
    X(InitializeChunkResourceError, 36)                                                            \
    X(RuntimeError, 37)

namespace telv::core::base {

// Result of every image and geometry operation. 0 is success; any other value names the first
// failure an operation found. The enumerator names are also the Python names, typos included.
class Status {
public:
    enum class [[nodiscard]] ErrorCode : std::uint32_t {
#define TELV_DECLARE_ERROR_CODE(name, value) name = value,
        TELV_FOR_EACH_ERROR_CODE(TELV_DECLARE_ERROR_CODE)
#undef TELV_DECLARE_ERROR_CODE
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
