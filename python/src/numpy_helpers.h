#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/mat.h"
#include "core/status.h"
#include "utils/log_site.h"

// The binding's numpy helpers: the input image check, which lets a matrix borrow the array's
// pixels without converting or copying them, and the one place the interpreter lock is released
// around native work.
namespace telv::segmentation::python {

// Makes `image` borrow the pixels of `array`, an 8-bit image of shape (height, width) or
// (height, width, channels), in LayoutRight (numpy's C order), without converting or copying
// them. Checks, in this order, each refusing with an info record of the caller (error for
// InvalidMatShape and the final refusal):
//   ConvertNumpyError    numpy cannot view the object as an array (the Python error is cleared);
//   UnexpectedMatLayout  the array is not C-contiguous;
//   InvalidMatDimension  it has neither 2 nor 3 dimensions;
//   ExceedMaxSupportedSize  a dimension is larger than int32 (error record);
//   InvalidMatShape      its height or width is not positive;
//   InvalidDtype         its dtype is not uint8 (the very descriptor numpy has for "u1");
//   ConvertNumpyError    the matrix refuses the buffer (no channels).
// `array` is replaced by the array numpy made of it. The buffer is requested read-only and
// never written; the caller keeps the array alive and unchanged while `image` is in use. Call
// with the interpreter lock held.
core::base::Status::ErrorCode borrow_image_array(
    pybind11::array& array, core::mat::ImageMat<std::uint8_t>& image,
    utils::log::LogSite site = utils::log::LogSite::here());

// A new C-order array of `dtype` (made from its numpy type string, such as "u1") and `shape`,
// not initialised.
pybind11::array new_array(const char* dtype, std::vector<pybind11::ssize_t> shape);

// True when `bytes` bytes can be written from the array's data pointer without leaving its
// memory: the array is writeable, C-contiguous and holds at least that many bytes.
bool is_writable_block(const pybind11::array& array, std::size_t bytes);

// Runs `work` with the interpreter lock released and returns its result; the lock is taken back
// when `work` returns or throws. `work` must not touch Python objects.
template <typename Work>
decltype(auto) without_gil(Work&& work) {
    pybind11::gil_scoped_release release;
    return std::forward<Work>(work)();
}

}  // namespace telv::segmentation::python
