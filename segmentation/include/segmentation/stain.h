#pragma once

#include <cstdint>
#include <string>

namespace telv::segmentation::stain {

// The dyes of a brightfield slide. No operation takes one; callers name stains with it.
enum class StainType : std::int32_t {
    Hematoxylin = 0,
    Eosin = 1,
    DAB = 2,
};

// Which default stain set make_default_stains builds.
enum class ColorDeconvolutionStainsType : std::int32_t {
    HAndE = 0,    // haematoxylin and eosin
    HAndDAB = 1,  // haematoxylin and DAB
};

// One stain: its direction in the optical-density space of red, green and blue.
struct StainVector {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    bool is_residual = false;  // computed from the other two stains of its set
    std::string name;
};

// A stain set: three stains, the inverse of the 3 x 3 matrix whose rows are (r, g, b) of
// stain1, stain2 and stain3 (row by row), and the channel values of full transmission.
//
// The concentration of stain k (0, 1, 2) of a pixel with optical densities (odR, odG, odB) is
// odR * matrix_inverse[k] + odG * matrix_inverse[3 + k] + odB * matrix_inverse[6 + k].
struct ColorDeconvolutionStains {
    std::string name;
    StainVector stain1;
    StainVector stain2;
    StainVector stain3;
    double matrix_inverse[9] = {};
    double max_red = 0.0;
    double max_green = 0.0;
    double max_blue = 0.0;

    // True when stain3 is a residual, stain1 is named as haematoxylin and stain2 as eosin.
    // Names compare case-insensitively (ASCII) and in full: "haematoxylin", "hematoxylin",
    // "haem", "h"; "eosin", "eos", "e".
    bool is_valid_he_stains() const;

    // True when stain1 is named as haematoxylin and stain2 as DAB ("dab", "d"); stain3 is not
    // looked at.
    bool is_valid_hdab_stains() const;
};

// True when `name`, lower-cased (ASCII letters only), is one of the haematoxylin names above.
bool is_hematoxylin_name(const std::string& name);

// The default set of `kind`: stain1 "Hematoxylin" (0.65, 0.7, 0.29); stain2 "Eosin" (0.2159,
// 0.8012, 0.5581) for HAndE, "DAB" (0.27, 0.57, 0.78) for HAndDAB, both as given (not scaled to
// unit length); stain3 "Residual", the unit cross product stain1 x stain2; the inverse matrix
// by the adjugate over the determinant, in double; full transmission 255 for every channel.
// Set names "H&E default" and "H-DAB default". Another kind gives a set with empty names and
// every number 0.
ColorDeconvolutionStains make_default_stains(ColorDeconvolutionStainsType kind);

// The optical density of channel value `value` against the full-transmission value
// `max_value`: -log10(max(value, 1) / max_value) in double when that is positive, else 0 (also
// for a max_value of 0, a negative one or NaN).
double optical_density(int value, double max_value);

// Fills table[i] = optical_density(i, max_value) for i = 0..255, so that per-pixel work is a
// lookup. Returns `table`, which must hold 256 values.
double* build_optical_density_table(double* table, double max_value);

}  // namespace telv::segmentation::stain
