/*
 * Implements the numpy helpers the bindings share. borrow_image_array runs its checks in a fixed
 * order, each returning its own error code with a log record at the caller's site, and only then
 * points the matrix at the array's pixels. new_array and is_writable_block are thin calls on the
 * pybind11 array.
 */
#include "numpy_helpers.h"

#include <utility>

#include "utils/logger.h"

namespace telv::segmentation::python {

namespace py = pybind11;
using core::base::Status;

Status::ErrorCode borrow_image_array(py::array& array, core::mat::ImageMat<std::uint8_t>& image,
                                     utils::log::LogSite site) {
    const auto& log = utils::log::module_logger;
    constexpr auto kInfo = spdlog::level::info;
    constexpr auto kError = spdlog::level::err;
    // ensure() views the object as a base-class ndarray over the same data, or clears the
    // Python error and gives no array.
    array = py::array::ensure(array);
    if (!array) {
        log.log(site, kInfo,
                "Could not convert NumPy array to image,Is it using a data type support?");
        return Status::ErrorCode::ConvertNumpyError;
    }
    if ((array.flags() & py::array::c_style) == 0) {
        log.log(site, kInfo,
                "Could not convert non-contiguous Numpy Array.Please use "
                "numpy.ascontiguousarray to avoid this!");
        return Status::ErrorCode::UnexpectedMatLayout;
    }
    if (array.ndim() != 2 && array.ndim() != 3) {
        log.log(site, kInfo, "only support 2d/3d array!");
        return Status::ErrorCode::InvalidMatDimension;
    }
    // Matrix extents are int32: a larger dimension would wrap before anything is borrowed.
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        if (array.shape(d) > core::mat::kInt32Max) {
            log.log(site, kError, "the dimension {} of the array is {},larger than {}", d,
                    array.shape(d), core::mat::kInt32Max);
            return Status::ErrorCode::ExceedMaxSupportedSize;
        }
    }
    // These casts cannot wrap, because the loop above caps every dimension at kInt32Max. A zero
    // extent still gets through, for example shape (0, 640), and is refused just below.
    const auto height = static_cast<std::int32_t>(array.shape(0));
    const auto width = static_cast<std::int32_t>(array.shape(1));
    // A 3-D array with zero channels, such as shape (4, 4, 0), passes the check below and reaches
    // set_shared_buffer unchecked.
    const auto channels = array.ndim() == 3 ? static_cast<std::int32_t>(array.shape(2)) : 1;
    if (height <= 0 || width <= 0) {
        log.log(site, kError, "not support none positive dimensions...");
        return Status::ErrorCode::InvalidMatShape;
    }
    if (!array.dtype().is(py::dtype("u1"))) {
        log.log(site, kInfo, "the dtype only accept uint8,but give others?");
        return Status::ErrorCode::InvalidDtype;
    }
    const py::buffer_info buffer = array.request();
    auto* pixels = static_cast<std::uint8_t*>(buffer.ptr);
    log.log(site, kInfo,
            "we will borrow the array's pointer 0x{:x} from numpy,make sure it is always in "
            "lifetime before we finish!",
            reinterpret_cast<std::uintptr_t>(pixels));
    // Only the pointer and the extents are passed, with no strides, so the matrix assumes packed
    // rows; the C-contiguity check above is what makes that hold.
    if (!image.set_shared_buffer(height, width, channels, pixels, core::mat::LayoutRight)) {
        log.log(site, kError, "fail to binding the numpy array's ptr to our image!");
        return Status::ErrorCode::ConvertNumpyError;
    }
    return Status::ErrorCode::Ok;
}

py::array new_array(const char* dtype, std::vector<py::ssize_t> shape) {
    return py::array(py::dtype(dtype), std::move(shape));
}

bool is_writable_block(const py::array& array, std::size_t bytes) {
    // nbytes covers the whole array: a (2, 3) uint8 array holds 6 bytes, so bytes = 6 passes and 7
    // fails. A read-only or non-C-contiguous array fails whatever its size.
    return array.writeable() && (array.flags() & py::array::c_style) != 0 &&
           static_cast<std::size_t>(array.nbytes()) >= bytes;
}

}  // namespace telv::segmentation::python
