/*
 * Registers the module's enumerations as Python enum types, one function per enumeration, and the
 * module entry calls them in its own order between the constants and the parameter classes. Each
 * function wraps an existing native enumeration, except WrapDataType, which is declared here with
 * fixed numbers and exists only for callers to name. The Python names come from the string given
 * to py::enum_ and may differ from the native type names. ErrorCode takes its members from the
 * shared error-code list instead of writing them out.
 */
#include <cstdint>

#include "bindings.h"
#include "core/status.h"
#include "segmentation/color_transform.h"
#include "segmentation/polygon_types.h"
#include "segmentation/stain.h"

namespace telv::segmentation::python {

namespace py = pybind11;
using core::base::Status;

// Element types a caller may name; the module itself takes and returns none of them.
enum class WrapDataType : std::int32_t {
    // Explicit values keep each member's number fixed whatever order the members are listed in.
    KINT8 = 0,
    KINT16 = 1,
    KINT32 = 2,
    KINT64 = 3,
    KUINT8 = 4,
    KUINT16 = 5,
    KUINT32 = 6,
    KUINT64 = 7,
    KHALF = 8,
    KFLOAT = 9,
    KDOUBLE = 10,
    KOTHER = 11,
};

// Every enumeration is scoped on the Python side too: no arithmetic, and members are reached
// through their enumeration only (no export_values), so equal names never collide.

void bind_stain_type(py::module_& m) {
    using T = stain::StainType;
    // No docstring is given for the type itself; pybind11 gathers the per-member strings into the
    // type's documentation.
    py::enum_<T>(m, "StainType")
        .value("Hematoxylin", T::Hematoxylin, "using H&E stain...")
        .value("Eosin", T::Eosin, "using esoin stain...")
        .value("DAB", T::DAB, "using DAB stain...");
}

// Converts both ways: a Python ColorDeconvolutionStainsType argument arrives as the native value,
// and a native return value comes back as the matching member.
void bind_color_deconvolution_stains_type(py::module_& m) {
    using T = stain::ColorDeconvolutionStainsType;
    py::enum_<T>(m, "ColorDeconvolutionStainsType")
        .value("HAndE", T::HAndE, "H&E color transform!")
        .value("HAndDAB", T::HAndDAB, "H And DAB color transform!");
}

void bind_color_transform_type(py::module_& m) {
    using T = color_transform::ColorTransformType;
    // The two further transforms (values 20 and 21) have no Python member.
    py::enum_<T>(m, "ColorTransformType", "transform op kind for color image")
        .value("Original", T::Original)
        .value("Red", T::Red)
        .value("Green", T::Green)
        .value("Blue", T::Blue)
        .value("RedOD", T::RedOD)
        .value("GreenOD", T::GreenOD)
        .value("BlueOD", T::BlueOD)
        .value("RGBMean", T::RGBMean)
        .value("Hue", T::Hue)
        .value("Santuration", T::Santuration)
        .value("Brightness", T::Brightness)
        .value("Stain1", T::Stain1)
        .value("Stain2", T::Stain2)
        .value("Stain3", T::Stain3)
        .value("OpticalDensitySum", T::OpticalDensitySum)
        .value("HematoxyinHE", T::HematoxyinHE)
        .value("EosinHE", T::EosinHE)
        .value("HematoxylinHDAB", T::HematoxylinHDAB)
        .value("DABHDAB", T::DABHDAB)
        .value("HematoxylinHE8bit", T::HematoxylinHE8bit)
        .value("DABHDAB8bit", T::DABHDAB8bit)
        .value("RedChromaticity", T::RedChromaticity)
        .value("GreenChromaticity", T::GreenChromaticity)
        .value("BlueChromaticity", T::BlueChromaticity)
        .value("GreenDividenByBlue", T::GreenDividenByBlue)
        .value("ODNormaized", T::ODNormaized)
        .value("Brown", T::Brown)
        .value("White", T::White)
        .value("Black", T::Black);
}

void bind_color_image_type(py::module_& m) {
    using T = color_transform::ColorImageType;
    py::enum_<T>(m, "ColorImageType", "the color image types....")
        .value("BrightfieldHAndE", T::BrightfieldHAndE, "stain with H & E")
        .value("BrightfieldHAndDAB", T::BrightfieldHAndDAB, "stain with H & DAB")
        .value("BrightFieldOther", T::BrightFieldOther, "stain with H & other")
        .value("Fluorescence", T::Fluorescence, "florescence....sorry,I don't know what is it!")
        .value("Other", T::Other, "other stains....")
        .value("Unspecified", T::Unspecified, "means that not speicfy any type of color image!");
}

void bind_stain_choice_type(py::module_& m) {
    using T = color_transform::StainChoiceType;
    py::enum_<T>(m, "StainChoiceType", "the stain choice type...")
        .value("ImageOPticalDensity", T::ImageOPticalDensity, "means use density transform")
        .value("ImageHematoxylin", T::ImageHematoxylin, "means use hematoxylin doc...")
        .value("Others", T::Others, "other stain...");
}

// The Python name is FloatPolygonRoundPolicy, not the native type's spelling. Signatures shown to
// Python, such as the runner's RoundNearest default, use this name.
void bind_float_polygon_round_policy(py::module_& m) {
    using T = watershed_cell_detection::FloatPolygonRounPolicy;
    py::enum_<T>(m, "FloatPolygonRoundPolicy", "the round policy for float value...")
        .value("RoundUpper", T::RoundUpper, "round the value always use ceil,example 4.1 -> 5")
        .value("RoundLower", T::RoundLower, "round the value always use floor,example 4.7 -> 4")
        .value("RoundNearest", T::RoundNearest,
               "round the value to the nearest int value,example 4.1->4 4.7->5")
        .value("Unknown", T::Unknown, "invalid round policy!");
}

void bind_polygon_category(py::module_& m) {
    using T = watershed_cell_detection::PolygonCategory;
    py::enum_<T>(m, "PolygonCategory", "the category of polygon,example,nuclei or cell")
        .value("Nuclei", T::Nuclei, "means current polygon from nuclei!")
        .value("Cell", T::Cell, "means current polygon from cell!")
        .value("Unknown", T::Unknown, "invalid polygon category!");
}

// Registered as ImageColorSpace, without the Type suffix of the native enumeration, while the
// other color enumerations keep their native names.
void bind_image_color_space(py::module_& m) {
    using T = color_transform::ImageColorSpaceType;
    py::enum_<T>(m, "ImageColorSpace")
        .value("RGB", T::RGB, "color image with rgb channel order which used usually!")
        .value("BGR", T::BGR, "color image with bgr channel order,maybe decode with opencv!")
        .value("HSV", T::HSV, "HSV color space!")
        .value("GrayScale", T::GrayScale, "grayscale...")
        .value("Other", T::Other, "not supported other color space...");
}

// Member names equal the native enumerator names, and int(WrapDataType.KFLOAT) gives 9, as
// declared above.
void bind_wrap_data_type(py::module_& m) {
    using T = WrapDataType;
    py::enum_<T>(m, "WrapDataType")
        .value("KINT8", T::KINT8, "int8...")
        .value("KINT16", T::KINT16, "int16")
        .value("KINT32", T::KINT32, "int32")
        .value("KINT64", T::KINT64, "int64")
        .value("KUINT8", T::KUINT8, "uint8")
        .value("KUINT16", T::KUINT16, "uint16")
        .value("KUINT32", T::KUINT32, "uint32")
        .value("KUINT64", T::KUINT64, "uint64")
        .value("KHALF", T::KHALF, "half")
        .value("KFLOAT", T::KFLOAT, "float")
        .value("KDOUBLE", T::KDOUBLE, "double")
        .value("KOTHER", T::KOTHER, "other dtype,like int128,etc...we not process now!");
}

void bind_error_code(py::module_& m) {
    // The enum object is kept in a local so that the macro below can add one member per statement
    // to it.
    py::enum_<Status::ErrorCode> codes(m, "ErrorCode", "the error code mostly function return");
// Each list entry supplies a name, a number and a text, and only the name is used, both as the
// Python member name and as the native enumerator. An entry named Ok becomes codes.value("Ok",
// Status::ErrorCode::Ok). The member's integer is the native value, and the text is left to
// get_error_msg.
#define TELV_BIND_ERROR_CODE(name, number, text) codes.value(#name, Status::ErrorCode::name);
    // Expands to one statement per entry of the error-code list, in list order, so a code added to
    // that list appears in Python with no change here.
    TELV_FOR_EACH_ERROR_CODE(TELV_BIND_ERROR_CODE)
#undef TELV_BIND_ERROR_CODE
}

}  // namespace telv::segmentation::python
