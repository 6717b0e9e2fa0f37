#pragma once

#include <cstdint>

// The pixel types the system instantiates its matrices for, listed once. Each X-macro applies
// `X(type)` to every type of its list.
#define TELV_FOR_EACH_IMAGE_MAT_TYPE(X)                                                            \
    X(std::uint8_t)                                                                                \
    X(std::uint16_t)                                                                               \
    X(std::int16_t)                                                                                \
    X(std::int32_t)                                                                                \
    X(std::uint32_t)                                                                               \
    X(float)

// Pixel types of the element-wise operations.
#define TELV_FOR_EACH_VALUE_OP_TYPE(X)                                                             \
    X(std::uint8_t)                                                                                \
    X(std::uint16_t)                                                                               \
    X(std::uint32_t)                                                                               \
    X(float)

// Pixel types of the image filters.
#define TELV_FOR_EACH_FILTER_TYPE(X)                                                               \
    X(std::uint8_t)                                                                                \
    X(std::uint16_t)                                                                               \
    X(float)

// Label types of the marker watershed.
#define TELV_FOR_EACH_WATERSHED_LABEL_TYPE(X)                                                      \
    X(std::int32_t)                                                                                \
    X(std::int16_t)                                                                                \
    X(std::uint8_t)                                                                                \
    X(float)
