#pragma once

#include <cstdint>
#include <type_traits>

#include "core/mat.h"
#include "image_proc/polygon.h"

namespace telv::image_proc {

// Scan-line flood fill over an explicit stack of points, for one-channel uint8, int16, int32
// and float images. One filler serves any number of fills: the stack block it grew for one
// region stays for the next.
//
// The stack is a heap block of its own (malloc/free), doubled when full. When a block cannot be
// allocated the filler logs and throws std::bad_alloc; it never ends the process.
class FloodFiller {
public:
    // The value a fill writes: an int for the integer images (stored in the pixel type, so
    // uint8 and int16 keep its low 8 or 16 bits), a float for float images.
    template <typename T>
    using FillValue = std::conditional_t<std::is_same_v<T, float>, float, int>;

    // Points on the stack.
    std::uint64_t size = 0;
    // Points the stack block holds.
    std::uint64_t capacity = 0;
    IntPoint* stack = nullptr;

    // A stack of 500 points.
    FloodFiller();
    // A stack of `initial_capacity` points; 0 is raised to 1.
    explicit FloodFiller(std::uint64_t initial_capacity);
    ~FloodFiller();
    FloodFiller(const FloodFiller&) = delete;
    FloodFiller& operator=(const FloodFiller&) = delete;

    // Appends (x, y), doubling the block first when it is full.
    void push(int x, int y);

    // Sets the 4- or 8-connected region of pixels equal to the seed's value (exact equality;
    // float ordered, so a NaN seed fills nothing) to `new_value`, run by run, reading and
    // writing channel 0 through the image's steps. False, with nothing changed, when the seed
    // already holds the new value or lies outside the image; true otherwise.
    template <typename T>
    bool fill_4_connected(core::mat::ImageMat<T>& image, int x, int y, FillValue<T> new_value);
    template <typename T>
    bool fill_8_connected(core::mat::ImageMat<T>& image, int x, int y, FillValue<T> new_value);

private:
    template <bool EightConnected, typename T>
    bool fill(core::mat::ImageMat<T>& image, int x, int y, T new_value);
};

}  // namespace telv::image_proc
